// ZOO archives: the reader follows the entry chain and unpacks methods 0, 1
// and 2; the writer lays out header, entries and data as zoo 2.10 does, with
// method 2 members.
#include <algorithm>
#include <set>
#include <string_view>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"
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

ReadResult ReadZoo(ByteView archive) {
  ReadResult result;
  auto fail = [&result](std::string message) {
    if (result.error.empty()) result.error = std::move(message);
  };
  if (archive.size() < kOldHeaderSize || *Get32(archive, 20) != kTag) {
    result.error = "not a ZOO archive";
    return result;
  }
  // A start + minus that do not cancel only makes zoo warn; start is used.
  const std::uint32_t start = *Get32(archive, 24);
  std::uint8_t generations = 0;
  if (start != kOldHeaderSize && archive.size() >= kHeaderSize && archive[34] >= 1 && archive[34] <= 5)
    generations = archive[41];
  const bool generations_on = (generations & 0x80) != 0;

  // The header, the comments and every entry of the chain with its leader
  // and data: entries and data need not lie in file order.
  Coverage covered;
  const std::size_t header_size = start == kOldHeaderSize ? kOldHeaderSize : kHeaderSize;
  covered.Cover(0, std::min<std::size_t>(header_size, archive.size()));
  auto cover_comment = [&](ByteView fields, std::size_t at) {
    const std::uint32_t offset = *Get32(fields, at), length = *Get16(fields, at + 4);
    if (offset != 0 && offset <= archive.size() && archive.size() - offset >= length) covered.Cover(offset, length);
  };
  if (start != kOldHeaderSize && archive.size() >= kHeaderSize) cover_comment(archive, 35);

  std::set<std::uint32_t> visited;
  for (std::uint32_t pos = start;;) {
    if (!visited.insert(pos).second) {
      fail("loop in entry chain");
      break;
    }
    if (pos > archive.size() || archive.size() - pos < kOldEntrySize) {
      fail("entry chain runs past the end");
      break;
    }
    const ByteView entry = archive.subspan(pos);
    if (*Get32(entry, 0) != kTag) {
      fail("bad entry tag");
      break;
    }
    const std::uint32_t next = *Get32(entry, 6);
    const std::size_t entry_size =
        entry[4] == 2 && entry.size() >= kEntrySize ? std::min(entry.size(), kEntrySize + *Get16(entry, 51)) : kOldEntrySize;
    covered.Cover(pos, entry_size);
    if (next == 0) {  // the end entry
      if (result.error.empty()) result.error = UncoveredBytes(archive, covered);
      return result;
    }

    // Everything but 2 is the old entry without the fields from 51 on.
    VariablePart variable;
    if (entry[4] == 2) {
      if (entry.size() < kEntrySize) {
        fail("entry runs past the end");
        break;
      }
      const std::size_t length = *Get16(entry, 51);
      if (length > kMaxVariable || entry.size() - kEntrySize < length) {
        fail("entry runs past the end");
        break;
      }
      // A wrong directory CRC only makes zoo mark the entry; the file CRC
      // decides whether the member is good.
      variable = ParseVariable(entry.subspan(kEntrySize, length));
    }
    const std::uint8_t method = entry[5];
    const std::uint32_t offset = *Get32(entry, 10);
    const std::uint16_t date = *Get16(entry, 14), time = *Get16(entry, 16);
    const std::uint16_t crc = *Get16(entry, 18);
    const std::uint32_t size = *Get32(entry, 20), packed_size = *Get32(entry, 24);
    const bool deleted = entry[30] != 0;
    // While generations are on, an older generation of a file is data as
    // much as the newest: it comes out as NAME;N with its own generation
    // number, the newest under the plain name. Deleted entries were deleted.
    const bool older = generations_on && (variable.version_flag & 0xC0) == 0x80;
    pos = next;
    cover_comment(entry, 32);
    if (offset <= archive.size() && archive.size() - offset >= packed_size) {
      covered.Cover(offset, packed_size);
      if (offset >= sizeof kLeader && std::equal(kLeader, kLeader + sizeof kLeader, &archive[offset - sizeof kLeader]))
        covered.Cover(offset - sizeof kLeader, sizeof kLeader);
    }
    if (deleted) continue;

    std::string_view name = Bounded(entry.subspan(38, 13));
    if (!variable.names_fit) {
      fail("name lengths larger than the entry");
      continue;
    }
    if (variable.system <= 2 && !variable.long_name.empty()) name = variable.long_name;
    if (name.empty()) {
      fail("entry without a name");
      continue;
    }
    std::string path = Slashed(variable.directory);
    if (!path.empty() && path.back() != '/') path += '/';
    path += Slashed(name);
    if (older) path += ";" + std::to_string(variable.version);

    if (method > 2) {
      fail("unsupported method " + std::to_string(method) + " for " + Quoted(path));
      continue;
    }
    if (offset > archive.size() || archive.size() - offset < packed_size) {
      fail("data of " + Quoted(path) + " runs past the end");
      continue;
    }
    const ByteView packed = archive.subspan(offset, packed_size);
    Member member;
    member.name = path;
    member.dos_time = date == 0 ? 0 : static_cast<std::uint32_t>(date) << 16 | time;
    if ((variable.attributes >> 22) == 1) member.unix_mode = variable.attributes & 0777;
    std::string error;
    if (method == 0) {
      if (packed_size != size) {
        error = "stored size differs from the original size";
      } else {
        member.data.assign(packed.begin(), packed.end());
      }
    } else if (method == 1) {
      error = zoo::DecodeLzw(packed, size, member.data);
    } else {
      error = zoo::DecodeLzh(packed, size, member.data);
    }
    if (error.empty() && member.data.size() != size) error = "size mismatch";
    if (error.empty() && Crc16(member.data) != crc) error = "CRC error";
    if (!error.empty()) {
      fail(error + " in " + Quoted(path));
      continue;
    }
    result.members.push_back(std::move(member));
  }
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

}  // namespace

WriteResult WriteZoo(const std::vector<Member>& members) {
  WriteResult result;
  auto refuse = [&result](std::string message) {
    result.error = std::move(message);
    result.bytes.clear();
    return result;
  };
  Bytes& out = result.bytes;
  PutBytes(out, std::string_view("ZOO 2.10 Archive.\x1a\0\0", 20));
  Put32(out, kTag);
  Put32(out, kHeaderSize);
  Put32(out, static_cast<std::uint32_t>(0u - kHeaderSize));
  out.insert(out.end(), {2, 0, 1, 0, 0, 0, 0, 0, 0, 3});

  for (const Member& m : members) {
    // ZOO has no directory entries: directories come back through the
    // directory names of their files, and an empty one cannot be kept.
    if (m.kind == Kind::kDirectory) continue;
    if (m.kind != Kind::kFile) return refuse("ZOO cannot hold links: " + Quoted(m.name));
    const std::string_view name = m.name;
    const std::size_t slash = name.rfind('/');
    const std::string_view directory = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
    bool plain = !file.empty() && file != "." && file != ".." && name.front() != '/' &&
                 name.find('\0') == std::string_view::npos && name.find('\\') == std::string_view::npos;
    for (std::size_t from = 0; plain && !directory.empty() && from <= directory.size();) {
      std::size_t to = directory.find('/', from);
      if (to == std::string_view::npos) to = directory.size();
      const std::string_view part = directory.substr(from, to - from);
      plain = !part.empty() && part != "." && part != "..";
      from = to + 1;
    }
    if (!plain) return refuse("name not storable in ZOO: " + Quoted(name));
    if (file.size() > 254 || directory.size() > 254) return refuse("name too long for ZOO: " + Quoted(name));
    if (m.data.size() > 0xFFFFFFFFu) return refuse("file too large for ZOO: " + Quoted(name));

    const std::string short_name = ShortName(file);
    // Like zoo, keep the long name only where the short one differs.
    const std::string_view long_name = short_name == file ? std::string_view() : file;
    const std::size_t l = long_name.empty() ? 0 : long_name.size() + 1;
    const std::size_t d = directory.empty() ? 0 : directory.size() + 1;
    const std::size_t variable = l + d + 10;

    // Method 2, as zoo's "h" option; stored where that would not be smaller.
    Bytes packed = lh::Encode(m.data, {.dictionary_bits = 13, .end_marker = true});
    const bool lzh = packed.size() < m.data.size();
    const ByteView data = lzh ? ByteView(packed) : ByteView(m.data);
    const std::size_t pos = out.size();
    const std::size_t offset = pos + kEntrySize + variable + sizeof kLeader;
    const std::size_t next = offset + data.size();
    if (next + kEntrySize > 0xFFFFFFFFu) return refuse("archive too large for ZOO");

    std::uint16_t date = static_cast<std::uint16_t>(m.dos_time >> 16), time = static_cast<std::uint16_t>(m.dos_time);
    if (date == 0) date = 0x0021, time = 0;  // 1980-01-01, the earliest DOS date
    Put32(out, kTag);
    out.push_back(2);
    out.push_back(lzh ? 2 : 0);
    Put32(out, static_cast<std::uint32_t>(next));
    Put32(out, static_cast<std::uint32_t>(offset));
    Put16(out, date);
    Put16(out, time);
    Put16(out, Crc16(m.data));
    Put32(out, static_cast<std::uint32_t>(m.data.size()));
    Put32(out, static_cast<std::uint32_t>(data.size()));
    // Version 2.1 is needed to extract method 2, 1.0 for stored data; not
    // deleted, structure 0.
    out.insert(out.end(), {static_cast<std::uint8_t>(lzh ? 2 : 1), static_cast<std::uint8_t>(lzh ? 1 : 0), 0, 0});
    Put32(out, 0);                        // no comment
    Put16(out, 0);
    PutBytes(out, short_name);
    out.resize(pos + 51, 0);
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
    const std::uint16_t entry_crc = Crc16(ByteView(out).subspan(pos, kEntrySize + variable));
    out[pos + 54] = static_cast<std::uint8_t>(entry_crc);
    out[pos + 55] = static_cast<std::uint8_t>(entry_crc >> 8);
    out.insert(out.end(), std::begin(kLeader), std::end(kLeader));
    out.insert(out.end(), data.begin(), data.end());
  }

  const std::size_t end = out.size();
  Put32(out, kTag);
  out.push_back(2);
  out.resize(end + kEntrySize, 0);
  const std::uint16_t end_crc = Crc16(ByteView(out).subspan(end, kEntrySize));
  out[end + 54] = static_cast<std::uint8_t>(end_crc);
  out[end + 55] = static_cast<std::uint8_t>(end_crc >> 8);
  return result;
}

}  // namespace codec
