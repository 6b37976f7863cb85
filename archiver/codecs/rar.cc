// The RAR writer: a RAR 1.5-4.x archive of stored members, one file header
// per file and per directory, which every RAR reader since 1.5 extracts.
#include "archiver/codecs/rar.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/crc.h"

namespace codec {
namespace {

// The marker block and an archive header with no flags set: no volume,
// comment, lock, solid, recovery record or encryption.
constexpr std::uint8_t kMarkerAndArchiveHeader[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00,
                                                    0xCF, 0x90, 0x73, 0x00, 0x00, 0x0D, 0x00,
                                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::uint8_t kEndOfArchive[] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};

constexpr std::uint8_t kFileHeader = 0x74;
constexpr std::uint16_t kFlagHasData = 0x8000;  // PACK_SIZE data bytes follow the header
constexpr std::uint16_t kFlagUnicodeName = 0x0200;
constexpr std::uint16_t kFlagLargeSizes = 0x0100;   // HIGH_PACK_SIZE and HIGH_UNP_SIZE present
constexpr std::uint16_t kFlagDirectory = 0x00E0;    // dictionary bits all set
constexpr std::uint8_t kHostUnix = 3;               // ATTR is st_mode
// 1.5: RAR 1.53 refuses every member that asks for 2.0 ("unknown method"),
// and it writes directory entries with 1.5 itself.
constexpr std::uint8_t kVersionNeeded = 15;
constexpr std::uint8_t kMethodStored = 0x30;
constexpr std::size_t kFixedHeaderSize = 32;
constexpr std::size_t kMaxHeaderSize = 0xFFFF;
constexpr std::uint32_t kFirstDosTime = 0x00210000;  // 1980-01-01 00:00:00

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    std::uint32_t point;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and points past U+10FFFF decode to
    // nothing a reader would turn back into the same bytes.
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
        (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
      return false;
    i += length;
  }
  return true;
}

// Why a member's name cannot be stored, or nothing: it must be a plain
// relative path in UTF-8 (a trailing "/" on a directory aside).
std::string NameProblem(std::string_view name) {
  if (name.empty()) return "empty member name";
  if (name.find('\0') != std::string_view::npos) return "zero byte in name";
  if (!IsValidUtf8(name)) return "name is not UTF-8";
  const char first = static_cast<char>(name[0] | 0x20);
  if (name.size() >= 2 && name[1] == ':' && first >= 'a' && first <= 'z') return "drive letter in name";
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == name.npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return "name is not a plain relative path";
    if (slash == name.npos) return "";
    start = slash + 1;
  }
}

// The name as the archive stores it, "\" between the parts. A "\" inside a
// part would split it on extraction, so it becomes "_".
std::string StoredName(std::string_view name) {
  std::string stored;
  for (char c : name) stored.push_back(c == '/' ? '\\' : c == '\\' ? '_' : c);
  return stored;
}

// The name for an error line: control bytes would break the line, and a
// name too long for a header would flood it.
std::string Printable(std::string_view name) {
  std::string text;
  for (char c : name.substr(0, 200)) text.push_back(static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F ? '?' : c);
  if (name.size() > 200) text += "...";
  return text;
}

std::size_t HeaderSize(std::uint64_t size, const std::string& stored_name) {
  return kFixedHeaderSize + (size > 0xFFFFFFFFu ? 8 : 0) + stored_name.size();
}

std::string_view PlainName(const Member& member) {
  std::string_view name = member.name;
  if (member.kind == Kind::kDirectory && name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  return name;
}

// ATTR for a Unix host: the file type bits and the permissions, from the
// member's mode when it has one, else from its DOS read-only bit.
std::uint32_t UnixAttributes(const Member& member) {
  const bool directory = member.kind == Kind::kDirectory;
  std::uint32_t permissions = member.unix_mode & 07777;
  if (permissions == 0) {
    permissions = directory ? 0755 : 0644;
    if (!directory && (member.attributes & 0x01)) permissions &= ~0222u;
  }
  return (directory ? 0040000u : 0100000u) | permissions;
}

// FTIME: the member's DOS time as it is; an unknown or impossible date (day
// or month 0) becomes the first one DOS can hold.
std::uint32_t FileTime(std::uint32_t dos_time) {
  const std::uint32_t date = dos_time >> 16;
  if ((date & 0x1F) == 0 || (date >> 5 & 0x0F) == 0) return kFirstDosTime;
  return dos_time;
}

// A file header with its HEAD_CRC; FILE_CRC is the data's, known only once
// the data went out.
Bytes FileHeader(const Member& member, std::uint64_t size, const std::string& name, std::uint32_t file_crc) {
  const bool directory = member.kind == Kind::kDirectory;
  std::uint16_t flags = kFlagHasData;
  if (directory) flags |= kFlagDirectory;
  for (char c : name)
    if (static_cast<std::uint8_t>(c) >= 0x80) flags |= kFlagUnicodeName;
  if (size > 0xFFFFFFFFu) flags |= kFlagLargeSizes;
  const std::size_t header_size = HeaderSize(size, name);

  Bytes header;
  header.reserve(header_size);
  Put16(header, 0);  // HEAD_CRC, filled in below
  header.push_back(kFileHeader);
  Put16(header, flags);
  Put16(header, static_cast<std::uint16_t>(header_size));
  Put32(header, static_cast<std::uint32_t>(size));  // PACK_SIZE: stored, so the file size
  Put32(header, static_cast<std::uint32_t>(size));  // UNP_SIZE
  header.push_back(kHostUnix);
  Put32(header, file_crc);
  Put32(header, FileTime(member.dos_time));
  header.push_back(kVersionNeeded);
  header.push_back(kMethodStored);
  Put16(header, static_cast<std::uint16_t>(name.size()));
  Put32(header, UnixAttributes(member));
  if (flags & kFlagLargeSizes) {
    Put32(header, static_cast<std::uint32_t>(size >> 32));
    Put32(header, static_cast<std::uint32_t>(size >> 32));
  }
  header.insert(header.end(), name.begin(), name.end());
  const std::uint32_t crc = Crc32(ByteView(header).subspan(2));
  header[0] = static_cast<std::uint8_t>(crc);
  header[1] = static_cast<std::uint8_t>(crc >> 8);
  return header;
}

// One member's header and its data, pulled a piece at a time; the header
// is patched with the data's CRC-32 behind it. Empty, or the error.
std::string AppendMember(ArchiveOut& out, const SourceMember& source, const std::string& name) {
  const Member& member = source.member;
  const std::uint64_t header_at = out.at();
  if (!out.Append(FileHeader(member, source.size, name, 0))) return "";
  if (member.kind != Kind::kFile) return "";
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  Bytes buffer(1 << 16);
  const Pull pull = source.open();
  for (;;) {
    const std::size_t got = pull(buffer.data(), buffer.size());
    if (got == 0) break;
    const ByteView piece(buffer.data(), got);
    size += got;
    // More than the header's sizes say would be taken for the next header.
    if (size > source.size) break;
    crc = Crc32(piece, crc);
    if (!out.Append(piece)) return "";
  }
  if (size != source.size) return Printable(member.name) + " changed while it was packed";
  out.Patch(header_at, FileHeader(member, source.size, name, crc));
  return "";
}

StreamedWrite Refused(std::string error) {
  StreamedWrite result;
  result.error = std::move(error);
  return result;
}

}  // namespace

StreamedWrite WriteRarStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& output) {
  if (!archive_comment.empty()) return Refused("RAR cannot hold the archive comment");
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const SourceMember& source : members) {
    const Member& member = source.member;
    if (member.kind == Kind::kLink) return Refused("RAR cannot hold links: " + Printable(member.name));
    if (member.kind == Kind::kDirectory && source.size != 0)
      return Refused("directory with data: " + Printable(member.name));
    if (!member.comment.empty()) return Refused("RAR cannot hold the comment of " + Printable(member.name));
    const std::string_view name = PlainName(member);
    if (std::string problem = NameProblem(name); !problem.empty())
      return Refused(member.name.empty() ? problem : problem + ": " + Printable(member.name));
    names.push_back(StoredName(name));
    if (HeaderSize(source.size, names.back()) > kMaxHeaderSize)
      return Refused("name too long for a RAR header: " + Printable(member.name));
    // Two members under one name would overwrite each other on extraction.
    if (!seen.insert(names.back()).second) return Refused("name stored twice: " + Printable(member.name));
  }

  ArchiveOut out(output);
  const std::string failed = "cannot write the RAR archive";
  if (!out.Append(kMarkerAndArchiveHeader)) return Refused(failed);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].member.kind != Kind::kFile) continue;
    if (std::string why = AppendMember(out, members[i], names[i]); !why.empty()) return Refused(why);
    if (!out.ok()) return Refused(failed);
  }
  // Directories after all files, deepest first, so that readers which set a
  // directory's time when they meet its header keep it.
  for (std::size_t i = members.size(); i-- > 0;) {
    if (members[i].member.kind == Kind::kDirectory) AppendMember(out, members[i], names[i]);
  }
  if (!out.Append(kEndOfArchive)) return Refused(failed);
  return {};
}

WriteResult WriteRar(const std::vector<Member>& members) {
  std::vector<SourceMember> sources;
  for (const Member& m : members) {
    sources.push_back(SourceFromMember(m));
    // A directory's data is refused by the writer, which sees only a size.
    if (m.kind == Kind::kDirectory) sources.back().size = m.data.size();
  }
  WriteResult result;
  const StreamedWrite written = WriteRarStreamed(sources, "", OutputToBytes(&result.bytes));
  if (!written.ok()) {
    result.bytes.clear();
    result.error = written.error;
  }
  return result;
}

}  // namespace codec
