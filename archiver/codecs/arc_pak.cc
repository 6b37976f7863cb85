// ARC and PAK archives: one reader for both (a PAK archive is an ARC archive
// with more methods and records after the end marker) and their writers, all
// working a buffer at a time.
#include "archiver/codecs/arc_pak.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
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
constexpr std::uint8_t kRemark = 1;
constexpr std::uint8_t kPath = 2;
constexpr std::size_t kNameField = 13;
constexpr std::size_t kHeader = 29;
constexpr std::size_t kResyncLimit = 64 * 1024;
// A path or a remark is read into memory. PAK's own remarks are a screen,
// but a path grows with the depth of the tree: the bound is that of the
// comments konvat2 exchanges with the commands.
constexpr std::uint32_t kRecordLimit = 16 * 1024 * 1024;
constexpr int kMaxDepth = 16;
constexpr std::uint64_t kNowhere = std::numeric_limits<std::uint64_t>::max();

// Methods a header may carry: files 1..11, ARC 6 items 20..22, ARC 6
// subdirectory 30 and its end 31, and 0 the end marker.
bool KnownMethod(std::uint8_t method) {
  return method <= 11 || (method >= 20 && method <= 22) || method == 30 || method == 31;
}

// A member as its header gives it, with where its data lies.
struct Entry {
  Member member;
  std::uint64_t size = 0;  // the original size, 0 for a directory
  int method = 0;
  std::uint64_t header_at = 0, data_at = 0, packed = 0;
  std::uint16_t crc = 0;
};

struct Directory {
  std::vector<Entry> entries;
  std::string comment;
  std::string error;
  // Where the damage lies, so that it can be told in file order with the
  // damage decoding finds; kNowhere for bytes outside the structure, which
  // count only when nothing else is wrong.
  std::uint64_t error_at = kNowhere;
};

// Walks the member headers and the trailer through the read-at callback;
// the data is not touched.
class DirectoryReader {
 public:
  DirectoryReader(const ReadAt& read, std::uint64_t size) : read_(read), size_(size) {}

  Directory Run() {
    if (size_ == 0) {
      Damage(0, "empty archive");
      return std::move(dir_);
    }
    std::uint64_t pos = 0;
    std::uint8_t first = 0;
    if (!Read(0, &first, 1)) return std::move(dir_);
    // A self-extracting .COM puts a jump of up to 3 bytes in front.
    for (std::uint64_t i = 1; first != kMarker && i <= 3; ++i) {
      if (Plausible(i)) {
        pos = i;
        break;
      }
    }
    const std::uint64_t end = Walk(pos, size_, "", 0);
    if (end != kNowhere && dir_.error.empty()) ReadTrailer(end);
    if (dir_.error.empty()) {
      dir_.error = Uncovered();
      dir_.error_at = kNowhere;
    }
    return std::move(dir_);
  }

 private:
  // n bytes at offset, which the caller knows to lie inside the file; a
  // short read is a failing file, not damage of the archive.
  bool Read(std::uint64_t offset, std::uint8_t* to, std::size_t n) {
    if (read_(offset, to, n) == n) return true;
    Damage(offset, "cannot read the archive at offset " + GroupedNumber(static_cast<std::size_t>(offset)));
    return false;
  }

  void Damage(std::uint64_t at, const std::string& what) {
    if (!dir_.error.empty()) return;
    dir_.error = what;
    dir_.error_at = at;
  }

  static std::string Offset(std::uint64_t at) { return std::to_string(at); }

  bool Plausible(std::uint64_t pos) {
    if (pos + kHeader > size_) return false;
    std::uint8_t h[kHeader];
    if (read_(pos, h, kHeader) != kHeader) return false;
    const std::uint8_t method = h[1];
    if (h[0] != kMarker || method < 1 || method > 11 || h[2] < 0x20) return false;
    const std::uint64_t header = method == 1 ? 25 : kHeader;
    return *Get32(ByteView(h, kHeader), 15) <= size_ - pos - header;
  }

  // Where a header should start at pos in [pos, end) but does not: the
  // first marker with a known method within reach.
  std::uint64_t Resync(std::uint64_t pos, std::uint64_t end) {
    const std::uint64_t limit = std::min(end, pos + kResyncLimit);
    Bytes window(static_cast<std::size_t>(limit - pos));
    if (!Read(pos, window.data(), window.size())) return kNowhere;
    for (std::size_t i = 1; i + 1 < window.size(); ++i) {
      if (window[i] == kMarker && KnownMethod(window[i + 1])) {
        Damage(pos, std::to_string(i) + " stray bytes at offset " + Offset(pos));
        return pos + i;
      }
    }
    Damage(pos, "no member header at offset " + Offset(pos));
    return kNowhere;
  }

  // Walks a member sequence (the archive, or the data of an ARC 6
  // subdirectory) in [pos, end). Gives the position after its end marker, or
  // kNowhere when the data ended without one or the walk stopped on damage.
  std::uint64_t Walk(std::uint64_t pos, std::uint64_t end, const std::string& prefix, int depth) {
    const bool top = depth == 0;
    for (;;) {
      // Without an end marker the end of the data ends the archive.
      if (pos >= end) return kNowhere;
      std::uint8_t h[kHeader] = {};
      std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(kHeader, end - pos));
      if (!Read(pos, h, have)) return kNowhere;
      if (h[0] != kMarker) {
        pos = Resync(pos, end);
        if (pos == kNowhere) return kNowhere;
        have = static_cast<std::size_t>(std::min<std::uint64_t>(kHeader, end - pos));
        if (!Read(pos, h, have)) return kNowhere;
      }
      if (pos + 1 >= end) return kNowhere;
      const std::uint8_t method = h[1];
      if (method == 0 || method == 31) covered_.Cover(pos, 2);
      if (method == 0) return pos + 2;
      if (method == 31) {
        // The end of an ARC 6 subdirectory; out of place at the top, where
        // it is passed over.
        if (!top) return pos + 2;
        pos += 2;
        continue;
      }
      if (method & 0x80) {
        Damage(pos, "unsupported (Spark archive)");
        return kNowhere;
      }
      const std::size_t header = method == 1 ? 25 : kHeader;
      if (have < header) {
        Damage(pos, "truncated member header at offset " + Offset(pos));
        return kNowhere;
      }
      const ByteView head(h, header);
      const std::string_view raw(reinterpret_cast<const char*>(&h[2]), kNameField);
      const std::size_t zero = raw.find('\0');
      std::string name(raw.substr(0, zero == std::string_view::npos ? kNameField - 1 : zero));
      const std::uint32_t packed = *Get32(head, 15);
      const std::uint32_t dos_time = static_cast<std::uint32_t>(*Get16(head, 19)) << 16 | *Get16(head, 21);
      const std::uint16_t crc = *Get16(head, 23);
      const std::uint32_t original = method == 1 ? packed : *Get32(head, 25);
      const std::uint64_t at = pos;
      const std::uint64_t start = pos + header;
      if (packed > end - start) {
        Damage(at, "member cut off at offset " + Offset(at));
        return kNowhere;
      }
      // A subdirectory's data is a member sequence of its own, covered by
      // what its walk finds there.
      covered_.Cover(at, method == 30 ? header : header + packed);
      pos = start + packed;
      // PAK's path records count the top-level members, whatever they are.
      if (top) numbered_.push_back(-1);

      if (zero == std::string_view::npos) Damage(at, "member name without end at offset " + Offset(at));
      if (name.empty()) {
        Damage(at, "member without a name at offset " + Offset(at));
        continue;
      }
      bool control = false;
      for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20) control = true;
        if (c == '\\') c = '/';
      }
      if (control) {
        Damage(at, "control byte in member name at offset " + Offset(at));
        continue;
      }
      const std::string path = prefix + name;

      if (method >= 20 && method <= 22) {
        saw_arc6_ = true;  // archive, file and OS information: nothing to unpack
      } else if (method == 30) {
        saw_arc6_ = true;
        if (depth + 1 >= kMaxDepth) {
          Damage(at, path + ": subdirectories nested too deep");
          continue;
        }
        Entry dir;
        dir.member.name = path;
        dir.member.kind = Kind::kDirectory;
        dir.member.dos_time = dos_time;
        dir.member.attributes = 0x10;
        dir.header_at = at;
        dir_.entries.push_back(std::move(dir));
        Walk(start, start + packed, path + "/", depth + 1);
      } else if (method == 10 && saw_arc6_) {
        // Next to ARC 6 items, method 10 is ARC 7's trimmed, not crushed.
        Damage(at, path + ": unsupported method 10 (trimmed)");
      } else if (method >= 1 && method <= 11) {
        Entry file;
        file.member.name = path;
        file.member.dos_time = dos_time;
        file.size = original;
        file.method = method;
        file.header_at = at;
        file.data_at = start;
        file.packed = packed;
        file.crc = crc;
        if (top) numbered_.back() = static_cast<std::ptrdiff_t>(dir_.entries.size());
        dir_.entries.push_back(std::move(file));
      } else {
        Damage(at, path + ": unsupported method " + std::to_string(method));
      }
    }
  }

  // PKPAK's comment block: 32-byte text records after the end marker, then
  // a signature and the offset of its descriptor record, at the file's end.
  bool PkpakComments(std::uint64_t pos) {
    if (size_ - pos < 8) return false;
    std::uint8_t tail[8];
    if (read_(size_ - 8, tail, 8) != 8) return false;
    const ByteView t(tail, 8);
    if (*Get32(t, 0) != 0x55AA4B50u) return false;
    const std::uint32_t descriptor = *Get32(t, 4);
    return descriptor >= pos && size_ >= 8 + 32 && descriptor <= size_ - 8 - 32;
  }

  // PAK's records after the end marker, or PKPAK's comment block. Other bytes
  // there are left uncovered: only transfer padding may follow an archive.
  void ReadTrailer(std::uint64_t pos) {
    if (PkpakComments(pos)) {
      covered_.CoverUpTo(pos, size_);
      return;
    }
    std::uint8_t r[8];
    if (size_ - pos < 2 || !Read(pos, r, 2) || r[0] != kRecord || r[1] > 3) return;
    std::vector<bool> placed(numbered_.size(), false), remarked(numbered_.size(), false);
    bool archive_remark = false;
    for (;;) {
      if (size_ - pos < 2 || !Read(pos, r, 2) || r[0] != kRecord) return;
      if (r[1] == 0) break;
      const std::uint8_t type = r[1];
      if (size_ - pos < 8 || !Read(pos, r, 8)) {
        Damage(pos, "truncated PAK trailer");
        return;
      }
      const std::uint16_t number = *Get16(ByteView(r, 8), 2);
      const std::uint32_t length = *Get32(ByteView(r, 8), 4);
      if (length > size_ - pos - 8) {
        Damage(pos, "truncated PAK trailer");
        return;
      }
      const bool member = number >= 1 && number <= numbered_.size() && numbered_[number - 1] >= 0;
      // The first path and the first remark of each member count; the
      // security envelope and unknown records are passed over.
      const bool wanted = (type == kPath && member && !placed[number - 1]) ||
                          (type == kRemark && number == 0 && !archive_remark) ||
                          (type == kRemark && member && !remarked[number - 1]);
      if (wanted) {
        if (length > kRecordLimit) {
          Damage(pos, "PAK record of " + ByteCount(length) + " at offset " + Offset(pos) + " is too long");
          return;
        }
        std::string text(length, '\0');
        if (!Read(pos + 8, reinterpret_cast<std::uint8_t*>(text.data()), length)) return;
        if (type == kPath) {
          placed[number - 1] = true;
          std::string dir = text.substr(0, text.find('\0'));
          for (char& c : dir) {
            if (c == '\\') c = '/';
          }
          if (!dir.empty() && dir.back() != '/') dir += '/';
          std::string& name = dir_.entries[static_cast<std::size_t>(numbered_[number - 1])].member.name;
          name = dir + name;
        } else if (number == 0) {
          archive_remark = true;
          dir_.comment = std::move(text);
        } else {
          remarked[number - 1] = true;
          dir_.entries[static_cast<std::size_t>(numbered_[number - 1])].member.comment = std::move(text);
        }
      }
      covered_.Cover(pos, 8 + static_cast<std::size_t>(length));
      pos += 8 + length;
    }
    covered_.Cover(pos, 2);
  }

  // "" when the structure covers the file but for transfer padding at its
  // end, else the line about the first run it does not.
  std::string Uncovered() {
    std::vector<std::pair<std::size_t, std::size_t>> ranges = covered_.ranges();
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t reached = 0;
    for (const auto& [offset, length] : ranges) {
      if (offset >= size_) break;
      if (offset > reached) return UncoveredRun(reached, offset - reached);
      reached = std::max<std::uint64_t>(reached, offset + std::min<std::uint64_t>(length, size_ - offset));
    }
    if (reached >= size_) return "";
    if (size_ - reached < kPaddingLimit) {
      Bytes tail(static_cast<std::size_t>(size_ - reached));
      if (read_(reached, tail.data(), tail.size()) == tail.size() && IsTransferPadding(tail)) return "";
    }
    return UncoveredRun(reached, size_ - reached);
  }

  const ReadAt& read_;
  std::uint64_t size_;
  Directory dir_;
  // For the n-th top-level member (from 1), its index in the entries, or -1
  // when it is none.
  std::vector<std::ptrdiff_t> numbered_;
  bool saw_arc6_ = false;
  Coverage covered_;
};

// Decodes one file's data into sink, checked against its header.
std::string ExtractEntry(const ReadAt& read, const Entry& e, const DataSink& sink) {
  if (e.member.kind != Kind::kFile) return "";
  if (e.packed != e.size && e.method <= 2) return "size mismatch";
  const arc::Unpacked out = arc::UnpackStreamed(e.method, read, e.data_at, e.packed, e.size, sink);
  if (!out.error.empty()) return out.error;
  if (out.size != e.size) return "size mismatch";
  if (out.crc != e.crc) return "CRC error (damaged or encrypted)";
  return "";
}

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

constexpr std::size_t kPiece = 1 << 16;

Bytes MemberHeader(const std::string& name, std::uint8_t method, std::uint32_t stored, std::uint32_t dos_time,
                   std::uint16_t crc, std::uint32_t original) {
  Bytes out;
  out.reserve(kHeader);
  out.push_back(kMarker);
  out.push_back(method);
  for (std::size_t i = 0; i < kNameField; ++i) out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
  Put32(out, stored);
  Put16(out, static_cast<std::uint16_t>(dos_time >> 16));
  Put16(out, static_cast<std::uint16_t>(dos_time));
  Put16(out, crc);
  Put32(out, original);
  return out;
}

// What one pass over a member's data saw: how much and its CRC-16.
struct Pass {
  std::uint64_t size = 0;
  std::uint16_t crc = 0;
};

// One member's header and data: crunched (method 8) where that is smaller
// than the file, else stored. The crunched stream that restarts a full table
// is written as it comes, as it is the smaller one for most large files; the
// one that keeps the table is only counted beside it, and written in a
// second pass where it wins. Stored data is written in a pass of its own,
// after what was tried is cut off again.
class MemberWriter {
 public:
  MemberWriter(ArchiveOut& out, const SourceMember& source, const std::string& name)
      : out_(out), source_(source), name_(name), buffer_(kPiece) {}

  std::string Run() {
    const std::uint64_t header_at = out_.at();
    // DOS times cannot go before 1980-01-01, which also stands for unknown.
    const std::uint32_t dos_time = source_.member.dos_time != 0 ? source_.member.dos_time : 0x00210000;
    if (!out_.Append(MemberHeader(name_, 2, 0, dos_time, 0, 0))) return "";
    const std::uint64_t data_at = out_.at();
    const std::uint64_t size = source_.size;
    std::uint8_t method = 2;
    Pass seen;
    bool complete = false;
    if (size > 0) {
      const Bytes width = {12};  // the maximum code width, which readers check
      if (!out_.Append(width)) return "";
      arc::LzwEncoder restarted(12, true), kept(12, false);
      complete = Crunch(restarted, &kept, size, &seen);
      if (!out_.ok()) return "";
      if (complete) {
        if (seen.size != size) return Changed();
        // The smaller stream wins; on a tie the one without CLEAR codes,
        // which is the one written where no CLEAR was needed.
        const bool keep = kept.written() <= restarted.written();
        const std::uint64_t crunched = 1 + std::min(kept.written(), restarted.written());
        if (crunched < size) {
          method = 8;
          if (keep && restarted.cleared()) {
            if (!out_.Truncate(data_at + 1)) return "";
            arc::LzwEncoder again(12, false);
            Pass second;
            Crunch(again, nullptr, size, &second);
            if (!out_.ok()) return "";
            if (second.size != seen.size || second.crc != seen.crc) return Changed();
          }
        }
      }
      if (method == 2 && !out_.Truncate(data_at)) return "";
    }
    if (method == 2) {
      Pass stored;
      Store(&stored);
      if (!out_.ok()) return "";
      if (stored.size != size || (complete && stored.crc != seen.crc)) return Changed();
      seen = stored;
    }
    const std::uint64_t packed = out_.at() - data_at;
    out_.Patch(header_at, MemberHeader(name_, method, static_cast<std::uint32_t>(packed), dos_time, seen.crc,
                                       static_cast<std::uint32_t>(seen.size)));
    return "";
  }

 private:
  std::string Changed() const { return source_.member.name + " changed while it was packed"; }

  // Pulls the data through RLE90 into lzw, whose stream goes to the
  // archive, and into counted, whose stream is only counted. Stops early,
  // giving false, once neither stream can come out smaller than the file.
  bool Crunch(arc::LzwEncoder& lzw, arc::LzwEncoder* counted, std::uint64_t size, Pass* pass) {
    const Pull pull = source_.open();
    arc::Rle90Encoder rle;
    Bytes runs, stream, ignored;
    auto drain = [&](bool last) {
      if (stream.size() >= kPiece || (last && !stream.empty())) {
        out_.Append(stream);
        stream.clear();
      }
    };
    for (;;) {
      const std::size_t got = pull(buffer_.data(), buffer_.size());
      if (got == 0) break;
      const ByteView piece(buffer_.data(), got);
      pass->size += got;
      pass->crc = Crc16(piece, pass->crc);
      runs.clear();
      rle.Put(piece, runs);
      lzw.Put(runs, stream);
      if (counted) {
        counted->Put(runs, ignored);
        ignored.clear();
      }
      drain(false);
      if (!out_.ok()) return false;
      if (counted && 1 + lzw.written() >= size && 1 + counted->written() >= size) return false;
    }
    runs.clear();
    rle.Finish(runs);
    lzw.Put(runs, stream);
    lzw.Finish(stream);
    if (counted) {
      counted->Put(runs, ignored);
      counted->Finish(ignored);
    }
    drain(true);
    return true;
  }

  void Store(Pass* pass) {
    const Pull pull = source_.open();
    for (;;) {
      const std::size_t got = pull(buffer_.data(), buffer_.size());
      if (got == 0) break;
      const ByteView piece(buffer_.data(), got);
      pass->size += got;
      pass->crc = Crc16(piece, pass->crc);
      if (!out_.Append(piece)) return;
      // More than the size given would not fit the header's fields.
      if (pass->size > source_.size) return;
    }
  }

  ArchiveOut& out_;
  const SourceMember& source_;
  const std::string& name_;
  Bytes buffer_;
};

StreamedWrite WriteArchive(const std::vector<SourceMember>& sources, const std::string& archive_comment,
                           const Output& output, bool pak) {
  StreamedWrite result;
  const std::string format = pak ? "PAK" : "ARC";
  auto refuse = [&](const std::string& why) {
    result.error = why;
    return result;
  };
  if (!pak && !archive_comment.empty()) return refuse("ARC cannot hold the archive comment");
  // The folders that files lie in, "A/B/": ARC cannot keep those files
  // where they belong, while a directory that holds none has nothing to
  // lose. One entry a file, not one a level, as trees may be deep.
  std::set<std::string> parents;
  for (const SourceMember& s : sources) {
    if (pak || s.member.kind != Kind::kFile) continue;
    const std::vector<std::string> parts = PathParts(s.member.name);
    if (parts.size() > 1) parents.insert(JoinParts(parts, parts.size() - 1));
  }
  auto filled = [&parents](const std::string& dir) {
    const auto at = parents.lower_bound(dir);
    return at != parents.end() && at->compare(0, dir.size(), dir) == 0;
  };
  std::set<std::string> stored;
  std::vector<std::string> dirs;
  std::vector<const SourceMember*> files;
  for (const SourceMember& s : sources) {
    const Member& m = s.member;
    const std::vector<std::string> parts = PathParts(m.name);
    if (parts.empty()) return refuse(format + " member without a name");
    if (m.kind == Kind::kLink) return refuse(format + " cannot hold links: " + m.name);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string why = UnstorablePart(parts[i], m.kind == Kind::kFile && i + 1 == parts.size());
      if (!why.empty()) return refuse(format + " cannot hold a name with " + why + ": " + m.name);
    }
    // PAK keeps a file's comment in a remark record; a directory has no
    // record of its own to keep one in.
    if (!m.comment.empty() && (!pak || m.kind != Kind::kFile)) {
      return refuse(format + " cannot hold the comment of " + m.name);
    }
    if (m.kind == Kind::kDirectory) {
      // Neither format has directory entries: PAK keeps a directory in the
      // paths of its files, and an empty one is left out, as it loses no file.
      if (!pak && filled(JoinParts(parts, parts.size()))) {
        return refuse("ARC cannot hold directories: " + m.name);
      }
      continue;
    }
    if (!pak && parts.size() > 1) return refuse("ARC cannot hold subdirectories: " + m.name);
    if (s.size > 0xFFFFFFFFu) return refuse(format + " cannot hold files of 4 GiB: " + m.name);
    if (pak && dirs.size() == 0xFFFF) return refuse("PAK holds at most 65535 members");
    if (!stored.insert(JoinParts(parts, parts.size())).second) {
      return refuse(format + " member named twice: " + m.name);
    }
    std::string dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir += parts[i] + "\\";
    dirs.push_back(dir);
    files.push_back(&s);
  }
  ArchiveOut out(output);
  auto failed = [&]() { return refuse("cannot write the " + format + " archive"); };
  for (const SourceMember* s : files) {
    const std::string name = PathParts(s->member.name).back();
    if (std::string why = MemberWriter(out, *s, name).Run(); !why.empty()) return refuse(why);
    if (!out.ok()) return failed();
  }
  Bytes tail = {kMarker, 0};
  if (pak) {
    auto record = [&tail](std::uint8_t type, std::size_t number, const std::string& text) {
      tail.push_back(kRecord);
      tail.push_back(type);
      Put16(tail, static_cast<std::uint16_t>(number));
      Put32(tail, static_cast<std::uint32_t>(text.size()));
      tail.insert(tail.end(), text.begin(), text.end());
    };
    if (!archive_comment.empty()) record(kRemark, 0, archive_comment);
    // One path record per member, empty for the top level, and a remark
    // where the file has a comment; then the end record.
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      record(kPath, i + 1, dirs[i]);
      if (!files[i]->member.comment.empty()) record(kRemark, i + 1, files[i]->member.comment);
    }
    tail.push_back(kRecord);
    tail.push_back(0);
  }
  if (!out.Append(tail)) return failed();
  return result;
}

ReadResult ReadWhole(ByteView archive) {
  const ReadAt read = ReadAtBytes(archive);
  Directory dir = DirectoryReader(read, archive.size()).Run();
  ReadResult result;
  result.comment = std::move(dir.comment);
  std::string error = std::move(dir.error);
  std::uint64_t error_at = dir.error_at;
  for (Entry& e : dir.entries) {
    Bytes data;
    const std::string why = ExtractEntry(read, e, [&data](ByteView piece) {
      data.insert(data.end(), piece.begin(), piece.end());
      return true;
    });
    if (!why.empty()) {
      // The first damage in the file's order, as a walk that decodes as it
      // goes would meet it.
      if (error.empty() || e.header_at < error_at) {
        error = e.member.name + ": " + why;
        error_at = e.header_at;
      }
      continue;
    }
    e.member.data = std::move(data);
    result.members.push_back(std::move(e.member));
  }
  result.error = std::move(error);
  return result;
}

WriteResult WriteWhole(const std::vector<Member>& members, bool pak) {
  std::vector<SourceMember> sources;
  for (const Member& m : members) sources.push_back(SourceFromMember(m));
  WriteResult result;
  const StreamedWrite written = WriteArchive(sources, "", OutputToBytes(&result.bytes), pak);
  if (!written.ok()) {
    result.bytes.clear();
    result.error = written.error;
  }
  return result;
}

}  // namespace

StreamedRead ReadArcPakStreamed(const ReadAt& read, std::uint64_t size) {
  auto dir = std::make_shared<Directory>(DirectoryReader(read, size).Run());
  StreamedRead result;
  for (const Entry& e : dir->entries) {
    result.members.push_back(e.member);
    result.sizes.push_back(e.size);
  }
  result.comment = dir->comment;
  result.error = dir->error;
  result.data = [read, dir](std::size_t index, const DataSink& sink) -> std::string {
    if (index >= dir->entries.size()) return "no such member";
    return ExtractEntry(read, dir->entries[index], sink);
  };
  return result;
}

StreamedWrite WriteArcStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out) {
  return WriteArchive(members, archive_comment, out, false);
}

StreamedWrite WritePakStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out) {
  return WriteArchive(members, archive_comment, out, true);
}

ReadResult ReadArcPak(ByteView archive) { return ReadWhole(archive); }

WriteResult WriteArc(const std::vector<Member>& members) { return WriteWhole(members, false); }

WriteResult WritePak(const std::vector<Member>& members) { return WriteWhole(members, true); }

}  // namespace codec
