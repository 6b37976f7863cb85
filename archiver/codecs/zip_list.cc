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
std::optional<std::uint64_t> FindEndRecord(ArchiveWindow& archive) {
  const std::uint64_t size = archive.size();
  if (size < kEndRecordSize) return std::nullopt;
  const std::uint64_t base = size - std::min<std::uint64_t>(size, kEndRecordSize + 0xFFFF);
  const Bytes tail = archive.Copy(base, static_cast<std::size_t>(size - base));
  if (tail.size() != size - base) return std::nullopt;
  const ByteView data(tail.data(), tail.size());
  const std::size_t last = data.size() - kEndRecordSize;
  std::optional<std::uint64_t> fitting;
  for (std::size_t at = last + 1; at-- > 0;) {
    if (data[at] != 'P' || Get32(data, at) != kEndRecord) continue;
    std::size_t comment = *Get16(data, at + 20);
    if (at + kEndRecordSize + comment == data.size()) return base + at;
    if (!fitting && at + kEndRecordSize + comment <= data.size()) fitting = base + at;
  }
  return fitting;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;   // as recorded, from the start of the ZIP data
  std::uint64_t end = 0;      // where the directory must end in this file
  std::uint32_t disk = 0;     // the number of this volume
  bool multi_volume = false;
};

// Reads the end record, and the ZIP64 end record where a field of the end
// record is saturated and a locator stands in front of it.
std::optional<Directory> ReadEnd(ArchiveWindow& data, std::uint64_t at, std::string& error) {
  Directory dir;
  const Bytes end = data.Copy(at, kEndRecordSize);
  std::uint16_t disk = *Get16(end, 4), cd_disk = *Get16(end, 6);
  std::uint16_t here = *Get16(end, 8), total = *Get16(end, 10);
  std::uint32_t size = *Get32(end, 12), offset = *Get32(end, 16);
  dir.disk = disk;
  dir.entries = total;
  dir.size = size;
  dir.offset = offset;
  dir.end = at;
  dir.multi_volume = disk != 0 || cd_disk != 0 || here != total;
  bool saturated = disk == 0xFFFF || cd_disk == 0xFFFF || here == 0xFFFF || total == 0xFFFF ||
                   size == 0xFFFFFFFF || offset == 0xFFFFFFFF;
  if (!saturated || at < kZip64LocatorSize || data.U32(at - kZip64LocatorSize) != kZip64Locator) return dir;
  const std::uint64_t locator = at - kZip64LocatorSize;
  std::uint64_t recorded = *data.U64(locator + 8);
  std::uint32_t disks = *data.U32(locator + 16);
  // The ZIP64 end record is where the locator says, or right in front of the
  // locator when bytes stand before the archive.
  std::uint64_t record;
  if (locator >= kZip64EndRecordSize && recorded <= locator - kZip64EndRecordSize &&
      data.U32(recorded) == kZip64EndRecord) {
    record = recorded;
  } else if (locator >= kZip64EndRecordSize && data.U32(locator - kZip64EndRecordSize) == kZip64EndRecord) {
    record = locator - kZip64EndRecordSize;
  } else {
    error = "ZIP64 end record missing";
    return std::nullopt;
  }
  const Bytes wide = data.Copy(record, kZip64EndRecordSize);
  std::uint32_t disk64 = *Get32(wide, 16), cd_disk64 = *Get32(wide, 20);
  std::uint64_t here64 = *Get64(wide, 24), total64 = *Get64(wide, 32);
  dir.disk = disk64;
  dir.entries = total64;
  dir.size = *Get64(wide, 40);
  dir.offset = *Get64(wide, 48);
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
std::uint64_t DescriptorSize(ArchiveWindow& data, std::uint64_t at, std::uint64_t packed, std::uint64_t size) {
  const std::uint64_t signature = data.U32(at) == kSpanMarker ? 4 : 0;
  const std::uint64_t fields = at + signature + 4;
  if (data.U64(fields) == packed && data.U64(fields + 8) == size) return signature + 20;
  return signature + 12;
}

}  // namespace

namespace {

// The listing, and where the archive's first byte lies by the offsets of
// its central directory: the first member's header, or the directory itself
// when it lists no member.
Listing ListZipFrom(const ReadAt& read, std::uint64_t file_size, std::uint64_t program, std::uint64_t& first) {
  ArchiveWindow data(read, file_size);
  auto end_at = FindEndRecord(data);
  if (!end_at) {
    // Only the last volume of a split archive has the end record; the first
    // one begins with the spanning marker.
    bool first_volume = data.U32(0) == kSpanMarker && data.U32(4) == kLocalHeader;
    return FailedListing(first_volume ? "first volume of a split ZIP archive" : "no ZIP end record",
                         first_volume);
  }
  const std::size_t archive_comment = *data.U16(*end_at + 20);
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
  std::uint64_t start = dir->end - dir->size;
  if (dir->entries > 0 && data.U32(start) != kCentralHeader) {
    if (dir->offset <= dir->end - dir->size && data.U32(dir->offset) == kCentralHeader)
      start = dir->offset;
    else
      return FailedListing("central directory not found", dir->multi_volume);
  }
  if (dir->offset > start) return FailedListing("central directory offset past its place", dir->multi_volume);
  const std::uint64_t shift = start - dir->offset;
  const std::uint64_t stop = start + dir->size;

  std::uint64_t lowest = start;
  Listing listing;
  Coverage covered;
  // The ZIP64 records in front of the end record, and the end record with
  // its comment; the directory as far as its entries go.
  covered.CoverUpTo(dir->end, *end_at + kEndRecordSize + archive_comment);
  listing.multi_volume = dir->multi_volume;
  const Bytes comment = data.Copy(*end_at + kEndRecordSize, archive_comment);
  listing.comment.text.assign(comment.begin(), comment.end());
  // The member headers through a window of their own: the directory's
  // window then moves on through the directory alone, and theirs through
  // the members, each read once in the usual order.
  ArchiveWindow members(read, file_size);
  std::uint64_t at = start;
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    if (stop - at < kCentralHeaderSize || data.U32(at) != kCentralHeader)
      return FailedListing("damaged central directory", dir->multi_volume);
    const Bytes fixed = data.Copy(at, kCentralHeaderSize);
    std::size_t name_length = *Get16(fixed, 28), extra_length = *Get16(fixed, 30);
    std::size_t comment_length = *Get16(fixed, 32);
    std::size_t record = kCentralHeaderSize + name_length + extra_length + comment_length;
    if (stop - at < record) return FailedListing("truncated central directory", dir->multi_volume);
    const Bytes central = data.Copy(at, record);
    if (central.size() != record) return FailedListing("truncated central directory", dir->multi_volume);
    const ByteView head(central.data(), central.size());
    std::uint16_t made_by = *Get16(head, 4), flags = *Get16(head, 8);
    std::uint16_t time = *Get16(head, 12), date = *Get16(head, 14);
    std::uint32_t crc = *Get32(head, 16);
    std::uint64_t packed = *Get32(head, 20), size = *Get32(head, 24);
    std::uint32_t disk = *Get16(head, 34), external = *Get32(head, 38);
    std::uint64_t local = *Get32(head, 42);
    const char* name = reinterpret_cast<const char*>(head.data() + kCentralHeaderSize);
    const ByteView extra = head.subspan(kCentralHeaderSize + name_length, extra_length);
    if (!ReadZip64Extra(extra, size, packed, local, disk))
      return FailedListing("damaged ZIP64 field", dir->multi_volume);

    // The member's own header and data must lie in front of the directory;
    // members on other volumes cannot be checked from this one.
    if (disk == dir->disk) {
      if (local > start - shift) return FailedListing("member lies past the central directory", dir->multi_volume);
      std::uint64_t header = shift + local;
      if (start - header < kLocalHeaderSize || members.U32(header) != kLocalHeader)
        return FailedListing("member header missing", dir->multi_volume);
      const Bytes local_head = members.Copy(header, kLocalHeaderSize);
      std::uint64_t body = kLocalHeaderSize + *Get16(local_head, 26) + *Get16(local_head, 28);
      if (body > start - header || packed > start - header - body)
        return FailedListing("member data lies past the central directory", dir->multi_volume);
      std::uint64_t member = body + packed;
      if (*Get16(local_head, 6) & 0x0008) member += DescriptorSize(members, header + member, packed, size);
      covered.Cover(header, member);
      lowest = std::min(lowest, header);
    }

    ListedEntry entry;
    const unsigned host = made_by >> 8;
    // The name by the rule: the UTF-8 flag, then the Unicode Path field,
    // then the code page of the host that made the archive.
    const std::string stored(name, name_length);
    const ByteView name_field = head.subspan(kCentralHeaderSize, name_length);
    if (flags & 0x0800) {
      entry.name = stored;
    } else if (std::optional<std::string> unicode = UnicodePath(extra, name_field)) {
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
    const ByteView file_comment = head.subspan(kCentralHeaderSize + name_length + extra_length, comment_length);
    entry.comment.text.assign(file_comment.begin(), file_comment.end());
    listing.entries.push_back(std::move(entry));
    at += record;
  }
  covered.CoverUpTo(start, at);
  // A ZIP64 end record and its locator stand in front of the end record even
  // where none of its fields needed them (zip writes them for a stream).
  if (*end_at >= kZip64LocatorSize && data.U32(*end_at - kZip64LocatorSize) == kZip64Locator) {
    const std::uint64_t locator = *end_at - kZip64LocatorSize;
    covered.CoverUpTo(locator, *end_at);
    const std::uint64_t recorded = *data.U64(locator + 8);
    if (recorded < locator && locator - recorded > shift) {
      const std::uint64_t record = recorded + shift;
      const std::optional<std::uint64_t> length = data.U64(record + 4);
      if (data.U32(record) == kZip64EndRecord && length && *length <= locator - record - 12)
        covered.Cover(record, 12 + *length);
    }
  }
  // One volume of a set holds pieces of members whose headers lie on
  // another, so its coverage cannot be proven; the set fails on its own.
  first = lowest;
  std::string uncovered = UncoveredInArchive(read, file_size, covered, program);
  if (!uncovered.empty() && !dir->multi_volume) return FailedListing(uncovered);
  return listing;
}

}  // namespace

Listing ListZip(const ReadAt& read, std::uint64_t size, std::uint64_t program) {
  std::uint64_t first = 0;
  return ListZipFrom(read, size, program, first);
}

Listing ListZip(ByteView data, std::size_t program) { return ListZip(ReadAtBytes(data), data.size(), program); }

std::optional<std::size_t> FindZipBehindProgram(const ReadAt& read, std::uint64_t size) {
  std::uint64_t first = 0;
  const Listing listing = ListZipFrom(read, size, 0, first);
  // Only a directory walked to its end says where the archive begins (first
  // stays 0 otherwise); its cover is the listing's question.
  if (first == 0 || listing.multi_volume) return std::nullopt;
  return first;
}

std::optional<std::size_t> FindZipBehindProgram(ByteView data) { return FindZipBehindProgram(ReadAtBytes(data), data.size()); }

}  // namespace codec
