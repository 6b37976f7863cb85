// The member headers of an LZH archive, levels 0 to 3, with their extended
// headers; the data between them is passed over, never decoded.
#include <cstring>

#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/listing_support.h"

namespace codec {
namespace {

// Extended header types.
constexpr std::uint8_t kHeaderCrc = 0x00, kFileName = 0x01, kDirName = 0x02, kDosAttributes = 0x40,
                       kWideSizes = 0x42, kUnixMode = 0x50;

// "-lh5-", "-lzs-", "-pm2-" and the like: the method field every level has
// at offset 2.
bool LooksLikeMethod(ByteView data, std::size_t at) {
  if (at > data.size() || data.size() - at < 7 || data[at + 2] != '-' || data[at + 6] != '-') return false;
  for (std::size_t i = 3; i < 6; ++i) {
    std::uint8_t c = data[at + i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

struct Header {
  std::size_t size = 0;      // the whole header, extended headers included
  std::uint64_t packed = 0;  // the data behind it
  ListedEntry entry;
};

std::uint32_t Wide(ByteView data, std::size_t at, unsigned width) {
  return width == 2 ? *Get16(data, at) : *Get32(data, at);
}

// What the extended headers say about an entry; the names point into the
// archive's bytes.
struct Extended {
  ByteView dir, file;
  bool has_file = false;
  std::optional<std::uint16_t> mode, attributes;
  std::optional<std::uint64_t> wide_size;
  std::optional<std::size_t> crc_at;  // where the header CRC sits, to check it
};

// The extended headers from offset at up to limit: each is a type, its data
// and the size of the next one (a 2- or, in level 3, 4-byte field). Gives
// their total size, or nothing on damage.
std::optional<std::size_t> ReadExtended(ByteView data, std::size_t at, std::size_t first, std::size_t limit,
                                        unsigned width, Extended& out) {
  std::size_t next = first, total = 0;
  while (next != 0) {
    if (next < 1 + width || limit - at < next) return std::nullopt;
    const std::uint8_t type = data[at];
    ByteView body = data.subspan(at + 1, next - 1 - width);
    switch (type) {
      case kHeaderCrc:
        if (body.size() >= 2) out.crc_at = at + 1;
        break;
      case kFileName:
        out.file = body;
        out.has_file = true;
        break;
      case kDirName:
        out.dir = body;
        break;
      case kDosAttributes:
        if (body.size() >= 2) out.attributes = *Get16(body, 0);
        break;
      case kWideSizes:
        if (body.size() >= 16) out.wide_size = Get64(body, 8);
        break;
      case kUnixMode:
        if (body.size() >= 2) out.mode = *Get16(body, 0);
        break;
      default:
        break;
    }
    total += next;
    std::size_t following = Wide(data, at + next - width, width);
    at += next;
    next = following;
  }
  return total;
}

// One header at offset at. Level 0 and 1 headers are checked by their
// checksum byte, levels 2 and 3 by the header CRC where they keep one.
std::optional<Header> ReadHeader(ByteView data, std::size_t at, const char*& error) {
  error = "damaged LZH header";
  if (!LooksLikeMethod(data, at) || data.size() - at < 22) return std::nullopt;
  const std::uint8_t level = data[at + 20];
  Header header;
  ListedEntry& entry = header.entry;
  Extended ext;
  std::uint8_t os = 0;
  std::size_t name_end = 0;
  if (level == 0 || level == 1) {
    const std::size_t size = data[at] + 2u;
    if (data.size() - at < size || size < 24) return std::nullopt;
    std::uint8_t sum = 0;
    for (std::size_t i = at + 2; i < at + size; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
    if (sum != data[at + 1]) {
      error = "LZH header checksum mismatch";
      return std::nullopt;
    }
    const std::size_t name_length = data[at + 21];
    if (22 + name_length + 2 > size) return std::nullopt;
    entry.name.assign(reinterpret_cast<const char*>(data.data() + at + 22), name_length);
    entry.crc16 = *Get16(data, at + 22 + name_length);
    entry.dos_time = *Get32(data, at + 15);
    entry.attributes = data[at + 19];
    header.size = size;
    header.packed = *Get32(data, at + 7);
    name_end = 22 + name_length + 2;
    if (level == 1) {
      if (size < name_end + 3) return std::nullopt;
      os = data[at + name_end];
      auto total = ReadExtended(data, at + size, *Get16(data, at + size - 2), data.size(), 2, ext);
      if (!total) return std::nullopt;
      // The skip size counts the extended headers as well as the data.
      if (*total > header.packed) return std::nullopt;
      header.size += *total;
      header.packed -= *total;
    }
  } else if (level == 2 || level == 3) {
    const unsigned width = level == 2 ? 2 : 4;
    const std::size_t base = level == 2 ? 26 : 32;
    if (data.size() - at < base) return std::nullopt;
    std::size_t size, first;
    if (level == 2) {
      size = *Get16(data, at);
      first = *Get16(data, at + 24);
    } else {
      if (*Get16(data, at) != 4) return std::nullopt;
      size = *Get32(data, at + 24);
      first = *Get32(data, at + 28);
    }
    if (size < base || data.size() - at < size) return std::nullopt;
    os = data[at + 23];
    auto total = ReadExtended(data, at + base, first, at + size, width, ext);
    if (!total || base + *total > size) return std::nullopt;
    if (ext.crc_at) {
      // The header CRC is taken over the whole header with its own field zero.
      const std::uint8_t zero[2] = {0, 0};
      std::uint16_t crc = Crc16(data.subspan(at, *ext.crc_at - at));
      crc = Crc16(ByteView(zero, 2), crc);
      crc = Crc16(data.subspan(*ext.crc_at + 2, at + size - *ext.crc_at - 2), crc);
      if (crc != *Get16(data, *ext.crc_at)) {
        error = "LZH header CRC mismatch";
        return std::nullopt;
      }
    }
    entry.crc16 = *Get16(data, at + 21);
    entry.dos_time = DosTimeFromUnix(*Get32(data, at + 15));
    header.size = size;
    header.packed = *Get32(data, at + 7);
  } else {
    error = "unknown LZH header level";
    return std::nullopt;
  }

  // The path: the directory name (0xFF between its parts) from its extended
  // header, then the file name from its own or else from the base header.
  if (ext.has_file) entry.name.assign(ext.file.begin(), ext.file.end());
  if (!ext.dir.empty()) entry.name.insert(entry.name.begin(), ext.dir.begin(), ext.dir.end());
  // Only DOS-like systems keep "\\" as their separator; elsewhere it may be
  // part of a name. Level 0 headers come from MS-DOS.
  const bool dos_like = level == 0 || os == 'M' || os == '2' || os == 'W' || os == 'w';
  for (char& c : entry.name) {
    if (c == '\xff' || (c == '\\' && dos_like)) c = '/';
  }
  if (ext.attributes) entry.attributes = static_cast<std::uint8_t>(*ext.attributes);
  entry.size = ext.wide_size ? *ext.wide_size : *Get32(data, at + 11);
  const bool directory_method = std::memcmp(data.data() + at + 2, "-lhd-", 5) == 0;
  const bool link_mode = ext.mode && (*ext.mode & 0xF000) == 0xA000;
  const std::size_t bar = entry.name.find('|');
  if ((link_mode || directory_method) && bar != std::string::npos) {
    // A symbolic link is stored as "name|target".
    entry.kind = Kind::kLink;
    entry.target = entry.name.substr(bar + 1);
    entry.name.resize(bar);
  } else if (directory_method || (ext.mode && (*ext.mode & 0xF000) == 0x4000)) {
    entry.kind = Kind::kDirectory;
    entry.attributes |= 0x10;
  }
  return header;
}

// Where the first header is: at the start, or behind the program (DOS or
// Linux) of a self-extracting archive (the first place where a whole header checks out).
// Anything else is searched no further, so that a damaged first header is an
// error and not a stub.
std::optional<std::size_t> FindFirstHeader(ByteView data, const char*& error) {
  const bool program = (data.size() >= 2 && data[0] == 'M' && data[1] == 'Z') ||
                       (data.size() >= 4 && std::memcmp(data.data(), "\x7f" "ELF", 4) == 0);
  if (!program) {
    if (ReadHeader(data, 0, error)) return 0;
    return std::nullopt;
  }
  for (std::size_t at = 0; at + 22 <= data.size(); ++at) {
    const void* dash = std::memchr(data.data() + at + 2, '-', data.size() - at - 2);
    if (!dash) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(dash) - data.data()) - 2;
    if (ReadHeader(data, at, error)) return at;
  }
  error = "no LZH header behind the program";
  return std::nullopt;
}

}  // namespace

std::string UncoveredLzhBytes(ByteView data, std::size_t first, std::size_t end) {
  // The end mark, a 0 byte, belongs to the archive.
  if (end < data.size() && data[end] == 0) ++end;
  Coverage covered;
  covered.CoverUpTo(first, end);
  return UncoveredBytes(data, covered);
}

Listing ListLzh(ByteView data) {
  const char* error = "no LZH header";
  auto first = FindFirstHeader(data, error);
  if (!first) return FailedListing(error);
  Listing listing;
  std::size_t at = *first;
  // The archive ends with a 0 byte where the next header would be, or at the
  // end of the file. A level-2 header whose size field is a multiple of 256
  // also starts with 0: its method and level tell it from the end mark.
  while (at < data.size() && !IsTransferPadding(data.subspan(at)) && !(data[at] == 0 && !(LooksLikeMethod(data, at) && data.size() - at > 20 &&
                                                  data[at + 20] == 2))) {
    auto header = ReadHeader(data, at, error);
    if (!header) return FailedListing(error);
    if (data.size() - at - header->size < header->packed) return FailedListing("truncated LZH member data");
    listing.entries.push_back(std::move(header->entry));
    at += header->size + static_cast<std::size_t>(header->packed);
  }
  if (std::string uncovered = UncoveredLzhBytes(data, *first, at); !uncovered.empty()) return FailedListing(uncovered);
  return listing;
}

}  // namespace codec
