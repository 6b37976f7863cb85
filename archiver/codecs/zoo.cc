// ZOO archives: the reader follows the entry chain and unpacks methods 0, 1
// and 2 a buffer at a time; the writer lays out header, entries and data as
// zoo 2.10 does, with method 2 members, and puts comments where zoo puts
// the ones it adds.
#include "archiver/codecs/zoo.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/coverage_at.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/lh_encoder.h"
#include "archiver/codecs/zoo_methods.h"

namespace codec {
namespace {

constexpr std::uint32_t kTag = 0xFDC4A7DC;
constexpr std::size_t kOldHeaderSize = 34;
constexpr std::size_t kHeaderSize = 42;
constexpr std::size_t kOldEntrySize = 51;   // type 1 entries end after the short name
constexpr std::size_t kEntrySize = 56;      // type 2, before the variable part
constexpr std::size_t kMaxVariable = 1024;  // zoo itself reads at most 527 bytes of it
constexpr std::uint8_t kLeader[] = {0x40, 0x29, 0x23, 0x28, 0x00};
constexpr std::size_t kCopyBuffer = 64 * 1024;

std::string_view Bounded(ByteView field) {
  std::size_t n = 0;
  while (n < field.size() && field[n] != 0) ++n;
  return {reinterpret_cast<const char*>(field.data()), n};
}

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The name fields of a type-2 entry's variable part; fields the part is too
// short to hold stay at their defaults.
struct VariablePart {
  std::string_view long_name, directory;
  std::uint16_t system = 0;
  std::uint32_t attributes = 0;
  std::uint8_t version_flag = 0;
  std::uint16_t version = 0;
  bool names_fit = true;
};

VariablePart ParseVariable(ByteView part) {
  VariablePart v;
  if (part.size() < 2) return v;
  const std::size_t l = part[0], d = part[1];
  if ((l != 0 || d != 0) && 2 + l + d > part.size()) {
    v.names_fit = false;
    return v;
  }
  v.long_name = Bounded(part.subspan(2, l));
  v.directory = Bounded(part.subspan(2 + l, d));
  std::size_t at = 2 + l + d;
  if (part.size() >= at + 2) v.system = *Get16(part, at);
  at += 2;
  if (part.size() >= at + 3) v.attributes = part[at] | part[at + 1] << 8 | part[at + 2] << 16;
  at += 3;
  if (part.size() >= at + 1) v.version_flag = part[at];
  at += 1;
  if (part.size() >= at + 2) v.version = *Get16(part, at);
  return v;
}

std::string Slashed(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

namespace {

// An entry of the chain that is not deleted: the member it gives, where its
// data lies, or why it cannot be extracted.
struct ZooEntry {
  Member member;
  std::uint8_t method = 0;
  std::uint32_t offset = 0, size = 0, packed_size = 0;
  std::uint16_t crc = 0;
  std::string problem;
};

struct ZooDirectory {
  std::vector<ZooEntry> entries;  // in chain order
  std::string comment;
  std::string error;      // damage that ended the chain, after the entries
  bool complete = false;  // the end entry was reached
  std::string uncovered;  // bytes of the file the archive does not account for
};

// Reads what lies at offset, up to n bytes, bounded by the file.
Bytes ReadUpTo(const ReadAt& read, std::uint64_t size, std::uint64_t offset, std::size_t n) {
  if (offset >= size) return {};
  Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset)));
  bytes.resize(read(offset, bytes.data(), bytes.size()));
  return bytes;
}

ZooDirectory WalkZoo(const ReadAt& read, std::uint64_t size) {
  ZooDirectory dir;
  const Bytes header = ReadUpTo(read, size, 0, kHeaderSize);
  if (header.size() < kOldHeaderSize || *Get32(header, 20) != kTag) {
    dir.error = "not a ZOO archive";
    return dir;
  }
  // A start + minus that do not cancel only makes zoo warn; start is used.
  const std::uint32_t start = *Get32(header, 24);
  const bool extended = start != kOldHeaderSize && header.size() >= kHeaderSize && header[34] >= 1 && header[34] <= 5;
  const std::uint8_t generations = extended ? header[41] : 0;
  const bool generations_on = (generations & 0x80) != 0;

  // The header, the comments and every entry of the chain with its leader
  // and data: entries and data need not lie in file order.
  Coverage covered;
  const std::size_t header_size = start == kOldHeaderSize ? kOldHeaderSize : kHeaderSize;
  covered.Cover(0, std::min<std::size_t>(header_size, header.size()));
  // A comment is read whole: its length field bounds it to 64 KiB.
  auto comment_at = [&](ByteView fields, std::size_t at, std::string* text) {
    const std::uint32_t offset = *Get32(fields, at), length = *Get16(fields, at + 4);
    if (offset == 0 || length == 0) return true;
    if (offset > size || size - offset < length) return false;
    covered.Cover(offset, length);
    if (text == nullptr) return true;
    const Bytes bytes = ReadUpTo(read, size, offset, length);
    text->assign(bytes.begin(), bytes.end());
    return bytes.size() == length;
  };
  if (extended && !comment_at(header, 35, &dir.comment)) {
    dir.error = "archive comment runs past the end";
    return dir;
  }

  std::set<std::uint32_t> visited;
  for (std::uint32_t pos = start;;) {
    if (!visited.insert(pos).second) {
      dir.error = "loop in entry chain";
      return dir;
    }
    if (pos > size || size - pos < kOldEntrySize) {
      dir.error = "entry chain runs past the end";
      return dir;
    }
    const Bytes bytes = ReadUpTo(read, size, pos, kEntrySize + kMaxVariable);
    const ByteView entry = bytes;
    if (entry.size() < kOldEntrySize || *Get32(entry, 0) != kTag) {
      dir.error = entry.size() < kOldEntrySize ? "cannot read the archive" : "bad entry tag";
      return dir;
    }
    const std::uint32_t next = *Get32(entry, 6);
    const std::uint64_t entry_size = entry[4] == 2 && entry.size() >= kEntrySize
                                         ? std::min<std::uint64_t>(size - pos, kEntrySize + *Get16(entry, 51))
                                         : kOldEntrySize;
    covered.Cover(pos, static_cast<std::size_t>(entry_size));
    if (next == 0) {  // the end entry
      dir.complete = true;
      dir.uncovered = UncoveredBytesAt(read, size, covered);
      return dir;
    }

    // Everything but 2 is the old entry without the fields from 51 on.
    VariablePart variable;
    if (entry[4] == 2) {
      if (entry.size() < kEntrySize) {
        dir.error = "entry runs past the end";
        return dir;
      }
      const std::size_t length = *Get16(entry, 51);
      if (length > kMaxVariable || entry.size() - kEntrySize < length) {
        dir.error = "entry runs past the end";
        return dir;
      }
      // A wrong directory CRC only makes zoo mark the entry; the file CRC
      // decides whether the member is good.
      variable = ParseVariable(entry.subspan(kEntrySize, length));
    }
    ZooEntry e;
    e.method = entry[5];
    e.offset = *Get32(entry, 10);
    const std::uint16_t date = *Get16(entry, 14), time = *Get16(entry, 16);
    e.crc = *Get16(entry, 18);
    e.size = *Get32(entry, 20);
    e.packed_size = *Get32(entry, 24);
    const bool deleted = entry[30] != 0;
    // While generations are on, an older generation of a file is data as
    // much as the newest: it comes out as NAME;N with its own generation
    // number, the newest under the plain name. Deleted entries were deleted.
    const bool older = generations_on && (variable.version_flag & 0xC0) == 0x80;
    pos = next;
    const bool comment_fits = comment_at(entry, 32, deleted ? nullptr : &e.member.comment);
    const bool data_fits = e.offset <= size && size - e.offset >= e.packed_size;
    if (data_fits) {
      covered.Cover(e.offset, e.packed_size);
      std::uint8_t leader[sizeof kLeader] = {};
      if (e.offset >= sizeof kLeader && read(e.offset - sizeof kLeader, leader, sizeof leader) == sizeof leader &&
          std::equal(kLeader, kLeader + sizeof kLeader, leader))
        covered.Cover(e.offset - sizeof kLeader, sizeof kLeader);
    }
    if (deleted) continue;

    std::string_view name = Bounded(entry.subspan(38, 13));
    if (!variable.names_fit) {
      e.problem = "name lengths larger than the entry";
    } else {
      if (variable.system <= 2 && !variable.long_name.empty()) name = variable.long_name;
      if (name.empty()) e.problem = "entry without a name";
    }
    if (e.problem.empty()) {
      std::string path = Slashed(variable.directory);
      if (!path.empty() && path.back() != '/') path += '/';
      path += Slashed(name);
      if (older) path += ";" + std::to_string(variable.version);
      if (e.method > 2) {
        e.problem = "unsupported method " + std::to_string(e.method) + " for " + Quoted(path);
      } else if (!data_fits) {
        e.problem = "data of " + Quoted(path) + " runs past the end";
      } else if (!comment_fits) {
        e.problem = "comment of " + Quoted(path) + " runs past the end";
      }
      e.member.name = std::move(path);
    }
    e.member.dos_time = date == 0 ? 0 : static_cast<std::uint32_t>(date) << 16 | time;
    if ((variable.attributes >> 22) == 1) e.member.unix_mode = variable.attributes & 0777;
    dir.entries.push_back(std::move(e));
  }
}

// Gives the member's data to sink, checked against the entry's size and CRC;
// the error does not name the member, which the caller knows.
std::string ExtractEntry(const ReadAt& read, const ZooEntry& e, const DataSink& sink) {
  std::uint16_t crc = 0;
  std::uint64_t count = 0;
  const DataSink counted = [&](ByteView piece) {
    crc = Crc16(piece, crc);
    count += piece.size();
    return sink(piece);
  };
  zoo::PackedInput packed(read, e.offset, e.packed_size);
  std::string error;
  if (e.method == 0) {
    if (e.packed_size != e.size) {
      error = "stored size differs from the original size";
    } else {
      Bytes buffer(std::min<std::size_t>(e.size, kCopyBuffer));
      for (std::uint64_t at = 0; at < e.size && error.empty();) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), e.size - at));
        if (read(e.offset + at, buffer.data(), n) != n) {
          error = "cannot read the archive";
        } else if (!counted(ByteView(buffer).first(n))) {
          error = "stopped";
        }
        at += n;
      }
    }
  } else {
    error = e.method == 1 ? zoo::DecodeLzw(packed, e.size, counted) : zoo::DecodeLzh(packed, e.size, counted);
    if (packed.failed()) error = "cannot read the archive";
  }
  if (error == "stopped") return error;
  if (error.empty() && count != e.size) error = "size mismatch";
  if (error.empty() && crc != e.crc) error = "CRC error";
  return error;
}

}  // namespace

StreamedRead ReadZooStreamed(const ReadAt& read, std::uint64_t size) {
  StreamedRead result;
  auto dir = std::make_shared<ZooDirectory>(WalkZoo(read, size));
  auto fail = [&result](const std::string& message) {
    if (result.error.empty()) result.error = message;
  };
  auto listed = std::make_shared<std::vector<std::size_t>>();
  for (std::size_t i = 0; i < dir->entries.size(); ++i) {
    const ZooEntry& e = dir->entries[i];
    if (!e.problem.empty()) {
      fail(e.problem);
      continue;
    }
    result.members.push_back(e.member);
    result.sizes.push_back(e.size);
    listed->push_back(i);
  }
  fail(dir->error);
  if (dir->complete) fail(dir->uncovered);
  result.comment = dir->comment;
  result.data = [read, dir, listed](std::size_t index, const DataSink& sink) -> std::string {
    if (index >= listed->size()) return "no such member";
    return ExtractEntry(read, dir->entries[(*listed)[index]], sink);
  };
  return result;
}

ReadResult ReadZoo(ByteView archive) {
  ReadResult result;
  auto fail = [&result](const std::string& message) {
    if (result.error.empty()) result.error = message;
  };
  const ReadAt read = ReadAtBytes(archive);
  ZooDirectory dir = WalkZoo(read, archive.size());
  for (ZooEntry& e : dir.entries) {
    if (!e.problem.empty()) {
      fail(e.problem);
      continue;
    }
    Bytes data;
    const std::string error = ExtractEntry(read, e, [&data](ByteView piece) {
      data.insert(data.end(), piece.begin(), piece.end());
      return true;
    });
    if (!error.empty()) {
      fail(error + " in " + Quoted(e.member.name));
      continue;
    }
    e.member.data = std::move(data);
    result.members.push_back(std::move(e.member));
  }
  fail(dir.error);
  if (dir.complete) fail(dir.uncovered);
  result.comment = dir.comment;
  return result;
}

namespace {

bool ShortNameByte(std::uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_^$~!#%&-{}()@'`").find(static_cast<char>(c)) != std::string_view::npos;
}

// The MS-DOS 8.3 name that DOS versions of zoo show.
std::string ShortName(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == 0) dot = std::string_view::npos;
  auto clean = [](std::string_view part, std::size_t keep) {
    std::string s;
    for (std::size_t i = 0; i < part.size() && s.size() < keep; ++i)
      s += ShortNameByte(static_cast<std::uint8_t>(part[i])) ? part[i] : '_';
    return s;
  };
  std::string base = clean(name.substr(0, dot), 8);
  if (base.empty()) base = "X";
  if (dot == std::string_view::npos) return base;
  return base + "." + clean(name.substr(dot + 1), 3);
}

void PutBytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Why a member's name cannot be stored, or "" when it can; splits it into
// the directory and the file name.
std::string NotStorable(std::string_view name, std::string_view& directory, std::string_view& file) {
  const std::size_t slash = name.rfind('/');
  directory = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  bool plain = !file.empty() && file != "." && file != ".." && name.front() != '/' &&
               name.find('\0') == std::string_view::npos && name.find('\\') == std::string_view::npos;
  for (std::size_t from = 0; plain && !directory.empty() && from <= directory.size();) {
    std::size_t to = directory.find('/', from);
    if (to == std::string_view::npos) to = directory.size();
    const std::string_view part = directory.substr(from, to - from);
    plain = !part.empty() && part != "." && part != "..";
    from = to + 1;
  }
  if (!plain) return "name not storable in ZOO: " + Quoted(name);
  if (file.size() > 254 || directory.size() > 254) return "name too long for ZOO: " + Quoted(name);
  return "";
}

// The entry of a member whose data, packed or stored, and comment are known.
Bytes MemberEntry(const Member& m, std::string_view directory, std::string_view file, std::uint64_t pos, bool lzh,
                  std::uint16_t crc, std::uint64_t size, std::uint64_t packed_size) {
  const std::string short_name = ShortName(file);
  // Like zoo, keep the long name only where the short one differs.
  const std::string_view long_name = short_name == file ? std::string_view() : file;
  const std::size_t l = long_name.empty() ? 0 : long_name.size() + 1;
  const std::size_t d = directory.empty() ? 0 : directory.size() + 1;
  const std::size_t variable = l + d + 10;
  const std::uint64_t offset = pos + kEntrySize + variable + sizeof kLeader;
  const std::uint64_t comment_at = offset + packed_size;
  const std::uint64_t next = comment_at + m.comment.size();

  std::uint16_t date = static_cast<std::uint16_t>(m.dos_time >> 16), time = static_cast<std::uint16_t>(m.dos_time);
  if (date == 0) date = 0x0021, time = 0;  // 1980-01-01, the earliest DOS date
  Bytes out;
  Put32(out, kTag);
  out.push_back(2);
  out.push_back(lzh ? 2 : 0);
  Put32(out, static_cast<std::uint32_t>(next));
  Put32(out, static_cast<std::uint32_t>(offset));
  Put16(out, date);
  Put16(out, time);
  Put16(out, crc);
  Put32(out, static_cast<std::uint32_t>(size));
  Put32(out, static_cast<std::uint32_t>(packed_size));
  // Version 2.1 is needed to extract method 2, 1.0 for stored data; not
  // deleted, structure 0.
  out.insert(out.end(), {static_cast<std::uint8_t>(lzh ? 2 : 1), static_cast<std::uint8_t>(lzh ? 1 : 0), 0, 0});
  Put32(out, m.comment.empty() ? 0 : static_cast<std::uint32_t>(comment_at));
  Put16(out, static_cast<std::uint16_t>(m.comment.size()));
  PutBytes(out, short_name);
  out.resize(51, 0);
  Put16(out, static_cast<std::uint16_t>(variable));
  out.push_back(127);  // time zone unknown: readers take the time as local
  Put16(out, 0);       // directory CRC, filled in below
  out.push_back(static_cast<std::uint8_t>(l));
  out.push_back(static_cast<std::uint8_t>(d));
  if (l) PutBytes(out, long_name), out.push_back(0);
  if (d) PutBytes(out, directory), out.push_back(0);
  Put16(out, 0);  // system id: Unix, which every zoo writes
  const std::uint32_t attributes = m.unix_mode != 0 ? 1u << 22 | (m.unix_mode & 0777) : 0;
  out.insert(out.end(), {static_cast<std::uint8_t>(attributes), static_cast<std::uint8_t>(attributes >> 8),
                         static_cast<std::uint8_t>(attributes >> 16)});
  out.insert(out.end(), {0, 0, 0});  // no generations
  const std::uint16_t entry_crc = Crc16(out);
  out[54] = static_cast<std::uint8_t>(entry_crc);
  out[55] = static_cast<std::uint8_t>(entry_crc >> 8);
  out.insert(out.end(), std::begin(kLeader), std::end(kLeader));
  return out;
}

}  // namespace

StreamedWrite WriteZooStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out) {
  StreamedWrite result;
  std::uint64_t written = 0;
  auto append = [&](ByteView piece) {
    if (!out.append(piece)) return false;
    written += piece.size();
    return true;
  };
  auto refuse = [&result](std::string message) {
    result.error = std::move(message);
    return result;
  };
  const std::string failed = "cannot write the archive";
  // Everything that ZOO cannot hold is refused before a byte is written.
  for (const SourceMember& source : members) {
    const Member& m = source.member;
    if (m.kind == Kind::kDirectory) {
      if (!m.comment.empty()) return refuse("ZOO cannot hold the comment of " + m.name);
      continue;
    }
    if (m.kind != Kind::kFile) return refuse("ZOO cannot hold links: " + Quoted(m.name));
    std::string_view directory, file;
    if (std::string why = NotStorable(m.name, directory, file); !why.empty()) return refuse(why);
    if (source.size > 0xFFFFFFFFu) return refuse("file too large for ZOO: " + Quoted(m.name));
    if (m.comment.size() > 0xFFFF) return refuse("ZOO cannot hold the comment of " + m.name + ": too long");
  }
  if (archive_comment.size() > 0xFFFF) return refuse("ZOO cannot hold the archive comment: too long");

  Bytes header;
  PutBytes(header, std::string_view("ZOO 2.10 Archive.\x1a\0\0", 20));
  Put32(header, kTag);
  Put32(header, kHeaderSize);
  Put32(header, static_cast<std::uint32_t>(0u - kHeaderSize));
  header.insert(header.end(), {2, 0, 1, 0, 0, 0, 0, 0, 0, 3});
  if (!append(header)) return refuse(failed);

  Bytes buffer(kCopyBuffer);
  for (const SourceMember& source : members) {
    const Member& m = source.member;
    // ZOO has no directory entries: directories come back through the
    // directory names of their files, and an empty one cannot be kept.
    if (m.kind == Kind::kDirectory) continue;
    std::string_view directory, file;
    NotStorable(m.name, directory, file);
    const std::uint64_t pos = written;
    // The entry goes first with what is not yet known left out, and is
    // patched once the data is written.
    const Bytes placeholder = MemberEntry(m, directory, file, pos, false, 0, source.size, 0);
    if (!append(placeholder)) return refuse(failed);
    const std::uint64_t data_at = written;

    // Method 2, as zoo's "h" option; stored where that would not be
    // smaller, which is decided as soon as the packed data is not.
    std::uint16_t crc = 0;
    std::uint64_t size = 0, packed = 0;
    bool lzh = source.size > 0, write_failed = false;
    if (lzh) {
      lh::Encoder encoder({.dictionary_bits = 13, .end_marker = true}, [&](ByteView piece) {
        if (!lzh) return;
        packed += piece.size();
        if (packed >= source.size) {
          lzh = false;
          return;
        }
        if (!append(piece)) write_failed = true;
      });
      const Pull pull = source.open();
      while (lzh && !write_failed) {
        const std::size_t n = pull(buffer.data(), buffer.size());
        if (n == 0) break;
        crc = Crc16(ByteView(buffer).first(n), crc);
        size += n;
        encoder.Write(ByteView(buffer).first(n));
      }
      if (lzh && !write_failed) encoder.Finish();
      if (write_failed) return refuse(failed);
      if (lzh && size != source.size) return refuse("file changed while being packed: " + Quoted(m.name));
    }
    if (!lzh) {
      if (!out.truncate(data_at)) return refuse(failed);
      written = data_at;
      crc = 0, size = 0;
      const Pull pull = source.open();
      for (;;) {
        const std::size_t n = pull(buffer.data(), buffer.size());
        if (n == 0) break;
        crc = Crc16(ByteView(buffer).first(n), crc);
        size += n;
        if (size > source.size) break;
        if (!append(ByteView(buffer).first(n))) return refuse(failed);
      }
      if (size != source.size) return refuse("file changed while being packed: " + Quoted(m.name));
      packed = size;
    }
    if (!append(ByteView(reinterpret_cast<const std::uint8_t*>(m.comment.data()), m.comment.size())))
      return refuse(failed);
    if (written + kEntrySize > 0xFFFFFFFFu) return refuse("archive too large for ZOO");
    const Bytes entry = MemberEntry(m, directory, file, pos, lzh, crc, size, packed);
    if (!out.patch(pos, entry)) return refuse(failed);
  }

  const std::uint64_t end = written;
  Bytes last;
  Put32(last, kTag);
  last.push_back(2);
  last.resize(kEntrySize, 0);
  const std::uint16_t end_crc = Crc16(last);
  last[54] = static_cast<std::uint8_t>(end_crc);
  last[55] = static_cast<std::uint8_t>(end_crc >> 8);
  if (!append(last)) return refuse(failed);
  // The archive comment follows the end entry, where zoo puts a comment it
  // adds, and the header points at it.
  if (!archive_comment.empty()) {
    if (end + kEntrySize + archive_comment.size() > 0xFFFFFFFFu) return refuse("archive too large for ZOO");
    if (!append(ByteView(reinterpret_cast<const std::uint8_t*>(archive_comment.data()), archive_comment.size())))
      return refuse(failed);
    Bytes fields;
    Put32(fields, static_cast<std::uint32_t>(end + kEntrySize));
    Put16(fields, static_cast<std::uint16_t>(archive_comment.size()));
    if (!out.patch(35, fields)) return refuse(failed);
  }
  return result;
}

WriteResult WriteZoo(const std::vector<Member>& members) {
  WriteResult result;
  std::vector<SourceMember> sources;
  sources.reserve(members.size());
  for (const Member& m : members) sources.push_back(SourceFromMember(m));
  const StreamedWrite w = WriteZooStreamed(sources, "", OutputToBytes(&result.bytes));
  if (!w.ok()) {
    result.error = w.error;
    result.bytes.clear();
  }
  return result;
}

}  // namespace codec
