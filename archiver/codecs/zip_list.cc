// The central directory of a ZIP archive, found through its end record and
// checked against the bytes that are really there.
#include <algorithm>

#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/listing_support.h"
#include "archiver/codecs/names.h"

namespace codec {
namespace {

constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kSpanMarker = 0x08074b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;

// Host systems ("version made by", high byte) whose external attributes keep
// the DOS attribute byte in their low byte, and those that keep a Unix mode
// in their high half.
bool KeepsDosAttributes(unsigned host) {
  return host == 0 || host == 3 || host == 6 || host == 10 || host == 14 || host == 19;
}
bool KeepsUnixMode(unsigned host) { return host == 3 || host == 19; }

// The end record: the last signature whose comment reaches exactly to the end
// of the file, or else the last one whose comment fits (bytes may follow an
// archive); never one inside a comment that merely holds the signature.
std::optional<std::size_t> FindEndRecord(ByteView data) {
  if (data.size() < kEndRecordSize) return std::nullopt;
  const std::size_t last = data.size() - kEndRecordSize;
  const std::size_t first = last > 0xFFFF ? last - 0xFFFF : 0;
  std::optional<std::size_t> fitting;
  for (std::size_t at = last + 1; at-- > first;) {
    if (data[at] != 'P' || Get32(data, at) != kEndRecord) continue;
    std::size_t comment = *Get16(data, at + 20);
    if (at + kEndRecordSize + comment == data.size()) return at;
    if (!fitting && at + kEndRecordSize + comment <= data.size()) fitting = at;
  }
  return fitting;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;   // as recorded, from the start of the ZIP data
  std::size_t end = 0;        // where the directory must end in this file
  std::uint32_t disk = 0;     // the number of this volume
  bool multi_volume = false;
};

// Reads the end record, and the ZIP64 end record where a field of the end
// record is saturated and a locator stands in front of it.
std::optional<Directory> ReadEnd(ByteView data, std::size_t at, std::string& error) {
  Directory dir;
  std::uint16_t disk = *Get16(data, at + 4), cd_disk = *Get16(data, at + 6);
  std::uint16_t here = *Get16(data, at + 8), total = *Get16(data, at + 10);
  std::uint32_t size = *Get32(data, at + 12), offset = *Get32(data, at + 16);
  dir.disk = disk;
  dir.entries = total;
  dir.size = size;
  dir.offset = offset;
  dir.end = at;
  dir.multi_volume = disk != 0 || cd_disk != 0 || here != total;
  bool saturated = disk == 0xFFFF || cd_disk == 0xFFFF || here == 0xFFFF || total == 0xFFFF ||
                   size == 0xFFFFFFFF || offset == 0xFFFFFFFF;
  if (!saturated || at < kZip64LocatorSize || Get32(data, at - kZip64LocatorSize) != kZip64Locator)
    return dir;
  const std::size_t locator = at - kZip64LocatorSize;
  std::uint64_t recorded = *Get64(data, locator + 8);
  std::uint32_t disks = *Get32(data, locator + 16);
  // The ZIP64 end record is where the locator says, or right in front of the
  // locator when bytes stand before the archive.
  std::size_t record;
  if (locator >= kZip64EndRecordSize && recorded <= locator - kZip64EndRecordSize &&
      Get32(data, static_cast<std::size_t>(recorded)) == kZip64EndRecord) {
    record = static_cast<std::size_t>(recorded);
  } else if (locator >= kZip64EndRecordSize &&
             Get32(data, locator - kZip64EndRecordSize) == kZip64EndRecord) {
    record = locator - kZip64EndRecordSize;
  } else {
    error = "ZIP64 end record missing";
    return std::nullopt;
  }
  std::uint32_t disk64 = *Get32(data, record + 16), cd_disk64 = *Get32(data, record + 20);
  std::uint64_t here64 = *Get64(data, record + 24), total64 = *Get64(data, record + 32);
  dir.disk = disk64;
  dir.entries = total64;
  dir.size = *Get64(data, record + 40);
  dir.offset = *Get64(data, record + 48);
  dir.end = record;
  dir.multi_volume = disks > 1 || disk64 != 0 || cd_disk64 != 0 || here64 != total64;
  return dir;
}

// The ZIP64 extended information field gives the wide values of exactly those
// fields that are saturated in the central header, in this order.
bool ReadZip64Extra(ByteView extra, std::uint64_t& size, std::uint64_t& packed,
                    std::uint64_t& local, std::uint32_t& disk) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    std::uint16_t id = *Get16(extra, at), length = *Get16(extra, at + 2);
    if (at + 4 + length > extra.size()) return true;  // a damaged extra field of its own is not the directory's
    if (id == 0x0001) {
      ByteView field = extra.subspan(at + 4, length);
      std::size_t pos = 0;
      for (std::uint64_t* value : {&size, &packed, &local}) {
        if (*value != 0xFFFFFFFF) continue;
        auto wide = Get64(field, pos);
        if (!wide) return false;
        *value = *wide;
        pos += 8;
      }
      if (disk == 0xFFFF) {
        auto wide = Get32(field, pos);
        if (!wide) return false;
        disk = *wide;
      }
      return true;
    }
    at += 4 + length;
  }
  return true;
}

// The UTF-8 name of the Unicode Path extra field (0x7075), where it is of
// version 1 and its CRC-32 is the name field's: a field whose name was
// changed later without it no longer speaks for the name.
std::optional<std::string> UnicodePath(ByteView extra, ByteView name) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    std::uint16_t id = *Get16(extra, at), length = *Get16(extra, at + 2);
    if (at + 4 + length > extra.size()) return std::nullopt;
    if (id == 0x7075 && length >= 5 && extra[at + 4] == 1 && *Get32(extra, at + 5) == Crc32(name)) {
      std::string text(reinterpret_cast<const char*>(extra.data() + at + 9), length - 5u);
      if (!text.empty() && IsUtf8Text(text)) return text;
      return std::nullopt;
    }
    at += 4 + length;
  }
  return std::nullopt;
}

// The data descriptor behind a member's data, where its local header says one
// follows: an optional signature, the CRC and the two sizes, 4 or (ZIP64) 8
// bytes wide. Gives its size, 0 when none follows.
std::size_t DescriptorSize(ByteView data, std::size_t at, std::uint64_t packed, std::uint64_t size) {
  const std::size_t signature = Get32(data, at) == kSpanMarker ? 4 : 0;
  const std::size_t fields = at + signature + 4;
  if (Get64(data, fields) == packed && Get64(data, fields + 8) == size) return signature + 20;
  return signature + 12;
}

}  // namespace

namespace {

// The listing, and where the archive's first byte lies by the offsets of
// its central directory: the first member's header, or the directory itself
// when it lists no member.
Listing ListZipFrom(ByteView data, std::size_t program, std::size_t& first) {
  auto end_at = FindEndRecord(data);
  if (!end_at) {
    // Only the last volume of a split archive has the end record; the first
    // one begins with the spanning marker.
    bool first_volume = Get32(data, 0) == kSpanMarker && Get32(data, 4) == kLocalHeader;
    return FailedListing(first_volume ? "first volume of a split ZIP archive" : "no ZIP end record",
                         first_volume);
  }
  std::string error;
  auto dir = ReadEnd(data, *end_at, error);
  if (!dir) return FailedListing(error);
  if (dir->size > dir->end)
    return FailedListing("central directory larger than the archive", dir->multi_volume);
  if (dir->entries > dir->size / kCentralHeaderSize)
    return FailedListing("end record counts more entries than the central directory holds",
                         dir->multi_volume);
  // Bytes in front of the archive (a self-extracting stub) shift every offset
  // by the same amount; the directory ends where the end record begins.
  std::size_t start = dir->end - static_cast<std::size_t>(dir->size);
  if (dir->entries > 0 && Get32(data, start) != kCentralHeader) {
    if (dir->offset <= dir->end - dir->size && Get32(data, static_cast<std::size_t>(dir->offset)) == kCentralHeader)
      start = static_cast<std::size_t>(dir->offset);
    else
      return FailedListing("central directory not found", dir->multi_volume);
  }
  if (dir->offset > start) return FailedListing("central directory offset past its place", dir->multi_volume);
  const std::size_t shift = start - static_cast<std::size_t>(dir->offset);
  const std::size_t stop = start + static_cast<std::size_t>(dir->size);

  std::size_t lowest = start;
  Listing listing;
  Coverage covered;
  // The ZIP64 records in front of the end record, and the end record with
  // its comment; the directory as far as its entries go.
  covered.CoverUpTo(dir->end, *end_at + kEndRecordSize + *Get16(data, *end_at + 20));
  listing.multi_volume = dir->multi_volume;
  listing.entries.reserve(static_cast<std::size_t>(dir->entries));
  std::size_t at = start;
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    if (stop - at < kCentralHeaderSize || Get32(data, at) != kCentralHeader)
      return FailedListing("damaged central directory", dir->multi_volume);
    std::uint16_t made_by = *Get16(data, at + 4), flags = *Get16(data, at + 8);
    std::uint16_t time = *Get16(data, at + 12), date = *Get16(data, at + 14);
    std::uint32_t crc = *Get32(data, at + 16);
    std::uint64_t packed = *Get32(data, at + 20), size = *Get32(data, at + 24);
    std::size_t name_length = *Get16(data, at + 28), extra_length = *Get16(data, at + 30);
    std::size_t comment_length = *Get16(data, at + 32);
    std::uint32_t disk = *Get16(data, at + 34), external = *Get32(data, at + 38);
    std::uint64_t local = *Get32(data, at + 42);
    std::size_t record = kCentralHeaderSize + name_length + extra_length + comment_length;
    if (stop - at < record) return FailedListing("truncated central directory", dir->multi_volume);
    const char* name = reinterpret_cast<const char*>(data.data() + at + kCentralHeaderSize);
    if (!ReadZip64Extra(data.subspan(at + kCentralHeaderSize + name_length, extra_length), size,
                        packed, local, disk))
      return FailedListing("damaged ZIP64 field", dir->multi_volume);

    // The member's own header and data must lie in front of the directory;
    // members on other volumes cannot be checked from this one.
    if (disk == dir->disk) {
      if (local > start - shift) return FailedListing("member lies past the central directory", dir->multi_volume);
      std::size_t header = shift + static_cast<std::size_t>(local);
      if (start - header < kLocalHeaderSize || Get32(data, header) != kLocalHeader)
        return FailedListing("member header missing", dir->multi_volume);
      std::uint64_t body = kLocalHeaderSize + *Get16(data, header + 26) + *Get16(data, header + 28);
      if (body > start - header || packed > start - header - body)
        return FailedListing("member data lies past the central directory", dir->multi_volume);
      std::size_t member = static_cast<std::size_t>(body + packed);
      if (*Get16(data, header + 6) & 0x0008) member += DescriptorSize(data, header + member, packed, size);
      covered.Cover(header, member);
      lowest = std::min(lowest, header);
    }

    ListedEntry entry;
    const unsigned host = made_by >> 8;
    // The name by the rule: the UTF-8 flag, then the Unicode Path field,
    // then the code page of the host that made the archive.
    const std::string stored(name, name_length);
    const ByteView name_field = data.subspan(at + kCentralHeaderSize, name_length);
    if (flags & 0x0800) {
      entry.name = stored;
    } else if (std::optional<std::string> unicode =
                   UnicodePath(data.subspan(at + kCentralHeaderSize + name_length, extra_length), name_field)) {
      entry.name = *unicode;
    } else {
      entry.name = NameFromCodePage(stored, ZipHostCodePage(host));
      if (entry.name != stored) entry.stored = stored;
      entry.unix_bytes = KeepsUnixMode(host);
    }
    const std::uint32_t mode = external >> 16;
    if (KeepsUnixMode(host) && (mode & 0xF000) == 0xA000)
      entry.kind = Kind::kLink;
    else if ((name_length > 0 && name[name_length - 1] == '/') ||
             (KeepsDosAttributes(host) && (external & 0x10)) ||
             (KeepsUnixMode(host) && (mode & 0xF000) == 0x4000))
      entry.kind = Kind::kDirectory;
    entry.size = size;
    entry.crc32 = crc;
    entry.dos_time = static_cast<std::uint32_t>(date) << 16 | time;
    entry.attributes = KeepsDosAttributes(host) ? static_cast<std::uint8_t>(external) : 0;
    entry.encrypted = flags & 0x0001;
    listing.entries.push_back(std::move(entry));
    at += record;
  }
  covered.CoverUpTo(start, at);
  // A ZIP64 end record and its locator stand in front of the end record even
  // where none of its fields needed them (zip writes them for a stream).
  if (*end_at >= kZip64LocatorSize && Get32(data, *end_at - kZip64LocatorSize) == kZip64Locator) {
    const std::size_t locator = *end_at - kZip64LocatorSize;
    covered.CoverUpTo(locator, *end_at);
    const std::uint64_t recorded = *Get64(data, locator + 8);
    if (recorded < locator && locator - recorded > shift) {
      const std::size_t record = static_cast<std::size_t>(recorded) + shift;
      const std::optional<std::uint64_t> length = Get64(data, record + 4);
      if (Get32(data, record) == kZip64EndRecord && length && *length <= locator - record - 12)
        covered.Cover(record, 12 + static_cast<std::size_t>(*length));
    }
  }
  // One volume of a set holds pieces of members whose headers lie on
  // another, so its coverage cannot be proven; the set fails on its own.
  first = lowest;
  std::string uncovered = UncoveredBehindProgram(data, covered, program);
  if (!uncovered.empty() && !dir->multi_volume) return FailedListing(uncovered);
  return listing;
}

}  // namespace

Listing ListZip(ByteView data, std::size_t program) {
  std::size_t first = 0;
  return ListZipFrom(data, program, first);
}

std::optional<std::size_t> FindZipBehindProgram(ByteView data) {
  std::size_t first = 0;
  const Listing listing = ListZipFrom(data, 0, first);
  // Only a directory walked to its end says where the archive begins (first
  // stays 0 otherwise); its cover is the listing's question.
  if (first == 0 || listing.multi_volume) return std::nullopt;
  return first;
}

}  // namespace codec
