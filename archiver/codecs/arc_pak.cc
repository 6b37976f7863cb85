// ARC and PAK archives: one reader for both (a PAK archive is an ARC archive
// with more methods and records after the end marker) and their writers.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archiver/codecs/arc_methods.h"
#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"

namespace codec {
namespace {

constexpr std::uint8_t kMarker = 0x1A;
constexpr std::uint8_t kRecord = 0xFE;
constexpr std::size_t kNameField = 13;
constexpr std::size_t kResyncLimit = 64 * 1024;
constexpr int kMaxDepth = 16;
constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

// Methods a header may carry: files 1..11, ARC 6 items 20..22, ARC 6
// subdirectory 30 and its end 31, and 0 the end marker.
bool KnownMethod(std::uint8_t method) {
  return method <= 11 || (method >= 20 && method <= 22) || method == 30 || method == 31;
}

class Reader {
 public:
  explicit Reader(ByteView archive) : archive_(archive) {}

  ReadResult Run() {
    ReadResult result;
    if (archive_.empty()) {
      result.error = "empty archive";
      return result;
    }
    std::size_t pos = 0;
    // A self-extracting .COM puts a jump of up to 3 bytes in front.
    for (std::size_t i = 1; archive_[0] != kMarker && i <= 3; ++i) {
      if (Plausible(i)) {
        pos = i;
        break;
      }
    }
    const std::size_t end = Walk(archive_, pos, "", 0);
    if (end != kNowhere) ReadTrailer(end);
    if (error_.empty()) error_ = UncoveredBytes(archive_, covered_);
    result.members = std::move(members_);
    result.error = std::move(error_);
    return result;
  }

 private:
  bool Plausible(std::size_t pos) const {
    if (pos + 29 > archive_.size() || archive_[pos] != kMarker) return false;
    const std::uint8_t method = archive_[pos + 1];
    if (method < 1 || method > 11 || archive_[pos + 2] < 0x20) return false;
    const std::size_t header = method == 1 ? 25 : 29;
    return *Get32(archive_, pos + 15) <= archive_.size() - pos - header;
  }

  void Damage(const std::string& what) {
    if (error_.empty()) error_ = what;
  }

  std::size_t Where(ByteView data, std::size_t pos) const {
    return static_cast<std::size_t>(data.data() - archive_.data()) + pos;
  }

  std::string Offset(ByteView data, std::size_t pos) const { return std::to_string(Where(data, pos)); }

  // Walks a member sequence (the archive, or the data of an ARC 6
  // subdirectory) from pos. Gives the position after its end marker, or
  // kNowhere when the data ended without one or the walk stopped on damage.
  std::size_t Walk(ByteView data, std::size_t pos, const std::string& prefix, int depth) {
    const bool top = depth == 0;
    for (;;) {
      // Without an end marker the end of the data ends the archive.
      if (pos >= data.size()) return kNowhere;
      if (data[pos] != kMarker) {
        const std::size_t limit = std::min(data.size(), pos + kResyncLimit);
        std::size_t found = kNowhere;
        for (std::size_t i = pos + 1; i + 1 < limit; ++i) {
          if (data[i] == kMarker && KnownMethod(data[i + 1])) {
            found = i;
            break;
          }
        }
        if (found == kNowhere) {
          Damage("no member header at offset " + Offset(data, pos));
          return kNowhere;
        }
        Damage(std::to_string(found - pos) + " stray bytes at offset " + Offset(data, pos));
        pos = found;
      }
      if (pos + 1 >= data.size()) return kNowhere;
      const std::uint8_t method = data[pos + 1];
      if (method == 0 || method == 31) covered_.Cover(Where(data, pos), 2);
      if (method == 0) return pos + 2;
      if (method == 31) {
        // The end of an ARC 6 subdirectory; out of place at the top, where
        // it is passed over.
        if (!top) return pos + 2;
        pos += 2;
        continue;
      }
      if (method & 0x80) {
        Damage("unsupported (Spark archive)");
        return kNowhere;
      }
      const std::size_t header = method == 1 ? 25 : 29;
      if (data.size() - pos < header) {
        Damage("truncated member header at offset " + Offset(data, pos));
        return kNowhere;
      }
      const char* field = reinterpret_cast<const char*>(&data[pos + 2]);
      const std::string_view raw(field, kNameField);
      const std::size_t zero = raw.find('\0');
      std::string name(raw.substr(0, zero == std::string_view::npos ? kNameField - 1 : zero));
      const std::uint32_t packed = *Get32(data, pos + 15);
      const std::uint32_t dos_time = static_cast<std::uint32_t>(*Get16(data, pos + 19)) << 16 | *Get16(data, pos + 21);
      const std::uint16_t crc = *Get16(data, pos + 23);
      const std::uint32_t original = method == 1 ? packed : *Get32(data, pos + 25);
      const std::size_t start = pos + header;
      if (packed > data.size() - start) {
        Damage("member cut off at offset " + Offset(data, pos));
        return kNowhere;
      }
      const ByteView body = data.subspan(start, packed);
      // A subdirectory's data is a member sequence of its own, covered by
      // what its walk finds there.
      covered_.Cover(Where(data, pos), method == 30 ? header : header + packed);
      pos = start + packed;
      // PAK's path records count the top-level members, whatever they are.
      if (top) numbered_.push_back(-1);

      const std::string at = Offset(data, start - header);
      if (zero == std::string_view::npos) Damage("member name without end at offset " + at);
      if (name.empty()) {
        Damage("member without a name at offset " + at);
        continue;
      }
      bool control = false;
      for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20) control = true;
        if (c == '\\') c = '/';
      }
      if (control) {
        Damage("control byte in member name at offset " + at);
        continue;
      }
      const std::string path = prefix + name;

      if (method >= 20 && method <= 22) {
        saw_arc6_ = true;  // archive, file and OS information: nothing to unpack
      } else if (method == 30) {
        saw_arc6_ = true;
        if (depth + 1 >= kMaxDepth) {
          Damage(path + ": subdirectories nested too deep");
          continue;
        }
        Member dir;
        dir.name = path;
        dir.kind = Kind::kDirectory;
        dir.dos_time = dos_time;
        dir.attributes = 0x10;
        members_.push_back(std::move(dir));
        Walk(body, 0, path + "/", depth + 1);
      } else if (method == 10 && saw_arc6_) {
        // Next to ARC 6 items, method 10 is ARC 7's trimmed, not crushed.
        Damage(path + ": unsupported method 10 (trimmed)");
      } else if (method >= 1 && method <= 11) {
        Member member;
        member.name = path;
        member.dos_time = dos_time;
        std::string error;
        if (method <= 2) {
          member.data.assign(body.begin(), body.end());
        } else {
          error = arc::Unpack(method, body, original, member.data);
        }
        if (!error.empty()) {
          Damage(path + ": " + error);
        } else if (member.data.size() != original) {
          Damage(path + ": size mismatch");
        } else if (Crc16(member.data) != crc) {
          Damage(path + ": CRC error (damaged or encrypted)");
        } else {
          if (top) numbered_.back() = static_cast<std::ptrdiff_t>(members_.size());
          members_.push_back(std::move(member));
        }
      } else {
        Damage(path + ": unsupported method " + std::to_string(method));
      }
    }
  }

  // PKPAK's comment block: 32-byte text records after the end marker, then
  // a signature and the offset of its descriptor record, at the file's end.
  bool PkpakComments(std::size_t pos) const {
    const std::size_t size = archive_.size();
    if (size - pos < 8 || Get32(archive_, size - 8) != 0x55AA4B50u) return false;
    const std::uint32_t descriptor = *Get32(archive_, size - 4);
    return descriptor >= pos && descriptor <= size - 8 - 32;
  }

  // PAK's records after the end marker, or PKPAK's comment block. Other bytes
  // there are left uncovered: only transfer padding may follow an archive.
  void ReadTrailer(std::size_t pos) {
    const std::size_t size = archive_.size();
    if (PkpakComments(pos)) {
      covered_.CoverUpTo(pos, size);
      return;
    }
    if (size - pos < 2 || archive_[pos] != kRecord || archive_[pos + 1] > 3) return;
    std::vector<bool> placed(numbered_.size(), false);
    while (size - pos >= 2 && archive_[pos] == kRecord && archive_[pos + 1] != 0) {
      const std::uint8_t type = archive_[pos + 1];
      if (size - pos < 8) {
        Damage("truncated PAK trailer");
        return;
      }
      const std::uint16_t number = *Get16(archive_, pos + 2);
      const std::uint32_t length = *Get32(archive_, pos + 4);
      if (length > size - pos - 8) {
        Damage("truncated PAK trailer");
        return;
      }
      if (type == 2 && number >= 1 && number <= numbered_.size() && numbered_[number - 1] >= 0 &&
          !placed[number - 1]) {
        placed[number - 1] = true;
        const std::string_view text(reinterpret_cast<const char*>(&archive_[pos + 8]), length);
        std::string dir(text.substr(0, text.find('\0')));
        for (char& c : dir) {
          if (c == '\\') c = '/';
        }
        if (!dir.empty() && dir.back() != '/') dir += '/';
        std::string& name = members_[numbered_[number - 1]].name;
        name = dir + name;
      }
      covered_.Cover(pos, 8 + length);
      pos += 8 + length;
    }
    if (size - pos >= 2 && archive_[pos] == kRecord) covered_.Cover(pos, 2);
  }

  ByteView archive_;
  std::vector<Member> members_;
  // For the n-th top-level member (from 1), its index in members_, or -1
  // when it was not passed on.
  std::vector<std::ptrdiff_t> numbered_;
  bool saw_arc6_ = false;
  Coverage covered_;
  std::string error_;
};

// A member's path parts, without empty and "." parts.
std::vector<std::string> PathParts(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

std::string JoinParts(const std::vector<std::string>& parts, std::size_t n) {
  std::string key;
  for (std::size_t i = 0; i < n; ++i) key += parts[i] + "/";
  return key;
}

// Why a path part cannot be stored as it is, or "": a name is kept byte for
// byte, so that what comes back is what went in; the name field holds 12
// bytes, and a "\\" or a control byte would read back as something else.
std::string UnstorablePart(const std::string& part, bool isFileName) {
  if (isFileName && part.size() > kNameField - 1) return "longer than 12 bytes";
  for (char c : part) {
    if (static_cast<unsigned char>(c) < 0x20) return "a control character";
    if (c == '\\') return "a backslash";
    // The field holds a DOS name, and DOS names hold no ';': an older
    // version of a file, NAME;N, has no place in it.
    if (c == ';') return "a ';'";
  }
  return "";
}

void AppendMember(Bytes& out, const std::string& name, const Member& member) {
  const ByteView data(member.data);
  std::uint8_t method = 2;
  Bytes crunched;
  if (!data.empty()) {
    // Keeping a full table suits uniform data, starting a new one data whose
    // content changes; the smaller stream wins.
    const Bytes rle = arc::PackRle90(data);
    Bytes lzw = arc::PackLzw(rle, 12, false);
    Bytes restarted = arc::PackLzw(rle, 12, true);
    if (restarted.size() < lzw.size()) lzw.swap(restarted);
    crunched.push_back(12);  // the maximum code width, which readers check
    crunched.insert(crunched.end(), lzw.begin(), lzw.end());
    if (crunched.size() < data.size()) method = 8;
  }
  const ByteView stored = method == 8 ? ByteView(crunched) : data;
  // DOS times cannot go before 1980-01-01, which also stands for unknown.
  const std::uint32_t dos_time = member.dos_time != 0 ? member.dos_time : 0x00210000;
  out.push_back(kMarker);
  out.push_back(method);
  for (std::size_t i = 0; i < kNameField; ++i) {
    out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
  }
  Put32(out, static_cast<std::uint32_t>(stored.size()));
  Put16(out, static_cast<std::uint16_t>(dos_time >> 16));
  Put16(out, static_cast<std::uint16_t>(dos_time));
  Put16(out, Crc16(data));
  Put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), stored.begin(), stored.end());
}

WriteResult WriteArchive(const std::vector<Member>& members, bool pak) {
  WriteResult result;
  const char* format = pak ? "PAK" : "ARC";
  auto refuse = [&](const std::string& why) {
    result.bytes.clear();
    result.error = why;
    return result;
  };
  // Every directory that holds a file: ARC cannot keep those files where
  // they belong, while empty ones hold nothing to lose.
  std::set<std::string> filled;
  for (const Member& m : members) {
    if (m.kind != Kind::kFile) continue;
    const std::vector<std::string> parts = PathParts(m.name);
    for (std::size_t n = 1; n < parts.size(); ++n) filled.insert(JoinParts(parts, n));
  }
  std::set<std::string> stored;
  std::vector<std::string> dirs;
  for (const Member& m : members) {
    const std::vector<std::string> parts = PathParts(m.name);
    if (parts.empty()) return refuse(std::string(format) + " member without a name");
    if (m.kind == Kind::kLink) return refuse(std::string(format) + " cannot hold links: " + m.name);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string why = UnstorablePart(parts[i], m.kind == Kind::kFile && i + 1 == parts.size());
      if (!why.empty()) return refuse(std::string(format) + " cannot hold a name with " + why + ": " + m.name);
    }
    if (m.kind == Kind::kDirectory) {
      // Neither format has directory entries: PAK keeps a directory in the
      // paths of its files, and an empty one is left out, as it loses no file.
      if (!pak && filled.count(JoinParts(parts, parts.size())) != 0) {
        return refuse("ARC cannot hold directories: " + m.name);
      }
      continue;
    }
    if (!pak && parts.size() > 1) return refuse("ARC cannot hold subdirectories: " + m.name);
    if (m.data.size() > 0xFFFFFFFFu) return refuse(std::string(format) + " cannot hold files of 4 GiB: " + m.name);
    if (pak && dirs.size() == 0xFFFF) return refuse("PAK holds at most 65535 members");
    if (!stored.insert(JoinParts(parts, parts.size())).second) {
      return refuse(std::string(format) + " member named twice: " + m.name);
    }
    std::string dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir += parts[i] + "\\";
    AppendMember(result.bytes, parts.back(), m);
    dirs.push_back(dir);
  }
  result.bytes.push_back(kMarker);
  result.bytes.push_back(0);
  if (!pak) return result;
  // One path record per member, empty for the top level, then the end record.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    result.bytes.push_back(kRecord);
    result.bytes.push_back(2);
    Put16(result.bytes, static_cast<std::uint16_t>(i + 1));
    Put32(result.bytes, static_cast<std::uint32_t>(dirs[i].size()));
    result.bytes.insert(result.bytes.end(), dirs[i].begin(), dirs[i].end());
  }
  result.bytes.push_back(kRecord);
  result.bytes.push_back(0);
  return result;
}

}  // namespace

ReadResult ReadArcPak(ByteView archive) { return Reader(archive).Run(); }

WriteResult WriteArc(const std::vector<Member>& members) { return WriteArchive(members, false); }

WriteResult WritePak(const std::vector<Member>& members) { return WriteArchive(members, true); }

}  // namespace codec
