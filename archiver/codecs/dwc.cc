// The DWC reader: lists an archive from its trailer and member headers and
// extracts stored members. Crunched (LZW) members are refused, since what is
// known of that method is not enough to decode every member correctly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/dwc.h"

namespace codec {
namespace {

constexpr std::size_t kTrailerSize = 27;
constexpr std::size_t kHeaderSize = 34;  // the fields below; larger headers keep them first
constexpr std::size_t kNameSize = 13;
constexpr int kMethodCrunched = 1;
constexpr int kMethodStored = 2;
constexpr std::uint8_t kFlagEncrypted = 0x40;

// Bytes up to the first zero (or all of them): names, paths and comments are
// zero-terminated inside their fields.
std::string UpToZero(ByteView field) {
  std::string text;
  for (std::uint8_t byte : field) {
    if (byte == 0) break;
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

// The member time, seconds since 1970 as the DOS program counted them from
// its local clock, as a DOS date and time; 0 when DOS cannot hold it.
std::uint32_t DosTime(std::uint32_t seconds) {
  if (seconds == 0) return 0;
  const std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Days since 1970-01-01 to a civil date, in 400-year eras starting in March.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = shifted / 146097, day_of_era = shifted % 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 1980 || year > 2107) return 0;
  const std::int64_t date = (year - 1980) << 9 | month << 5 | day;
  const std::int64_t time = (rest / 3600) << 11 | (rest / 60 % 60) << 5 | (rest % 60) / 2;
  return static_cast<std::uint32_t>(date << 16 | time);
}

// The stored path, "\" between its parts, joined to the 8.3 name; a "/"
// inside the name is not a separator there.
std::string MemberName(const std::string& path, std::string name) {
  for (char& c : name)
    if (c == '/') c = '_';
  std::string full;
  for (char c : path) full.push_back(c == '\\' ? '/' : c);
  if (!full.empty() && full.back() != '/') full.push_back('/');
  return full + name;
}

// The name for an error line, which control bytes would break.
std::string Printable(const std::string& name) {
  std::string text;
  for (char c : name) text.push_back(static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F ? '?' : c);
  return text;
}

// A failed read gives no entries and no members: nothing half extracted.
DwcListing BadListing(std::string error) {
  DwcListing listing;
  listing.error = std::move(error);
  return listing;
}

ReadResult Refused(std::string error) {
  ReadResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

DwcListing ListDwc(ByteView whole) {
  DwcListing listing;
  // The trailer ends the archive; transfer padding may follow it.
  std::size_t padded = whole.size();
  while (padded > 0 && whole.size() - padded < kPaddingLimit - 1 && (whole[padded - 1] == 0 || whole[padded - 1] == 0x1A))
    --padded;
  if (padded < 3 || whole[padded - 3] != 'D' || whole[padded - 2] != 'W' || whole[padded - 1] != 'C')
    padded = whole.size();
  const ByteView archive = whole.first(padded);
  const std::size_t size = archive.size();
  if (size < kTrailerSize) return BadListing("too short for a DWC archive");
  if (archive[size - 3] != 'D' || archive[size - 2] != 'W' || archive[size - 1] != 'C')
    return BadListing("no DWC trailer");
  const std::size_t trailer_size = *Get16(archive, size - 27);
  const std::size_t header_size = archive[size - 25];
  const std::uint32_t count = *Get32(archive, size - 7);
  if (trailer_size < kTrailerSize || trailer_size > size) return BadListing("bad DWC trailer size");
  if (header_size < kHeaderSize) return BadListing("unknown DWC member header size " + std::to_string(header_size));
  // Headers lie between the data and the trailer, so their count is bounded
  // by what is in front of the trailer before anything is reserved.
  if (count > (size - trailer_size) / header_size) return BadListing("DWC member count past the start of the file");
  const std::size_t headers_start = size - trailer_size - count * header_size;

  // The headers and trailer, and each member's data, path and comment, which
  // need not lie in order, must cover the whole file.
  Coverage covered;
  covered.CoverUpTo(headers_start, whole.size());
  listing.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ByteView header = archive.subspan(headers_start + i * header_size, kHeaderSize);
    DwcEntry entry;
    bool terminated = false;
    for (std::size_t k = 0; k < kNameSize; ++k) terminated = terminated || header[k] == 0;
    const std::string name = UpToZero(header.first(kNameSize));
    if (!terminated || name.empty()) return BadListing("bad DWC member name");
    entry.original_size = *Get32(header, 13);
    const std::uint32_t seconds = *Get32(header, 17);
    entry.compressed_size = *Get32(header, 21);
    entry.offset = *Get32(header, 25);
    entry.method = header[29] & 0x0F;
    entry.encrypted = (header[29] & kFlagEncrypted) != 0;
    // A length of 0 or 1 means no string; otherwise it counts the zero too.
    const std::size_t comment_size = header[30], path_size = header[31];
    entry.crc = *Get16(header, 32);
    // The path and then the comment follow the member's data; all of it must
    // lie in front of the headers.
    const std::uint64_t end =
        static_cast<std::uint64_t>(entry.offset) + entry.compressed_size + path_size + comment_size;
    if (end > headers_start) return BadListing("DWC member data past the member headers: " + Printable(name));
    covered.CoverUpTo(entry.offset, static_cast<std::size_t>(end));
    const std::size_t path_at = entry.offset + std::size_t{entry.compressed_size};
    const std::string path = path_size > 1 ? UpToZero(archive.subspan(path_at, path_size)) : "";
    if (comment_size > 1) entry.comment = UpToZero(archive.subspan(path_at + path_size, comment_size));
    entry.member.name = MemberName(path, name);
    entry.member.dos_time = DosTime(seconds);
    listing.entries.push_back(std::move(entry));
  }
  if (std::string uncovered = UncoveredBytes(whole, covered); !uncovered.empty()) return BadListing(uncovered);
  return listing;
}

ReadResult ReadDwc(ByteView archive) {
  ReadResult result;
  DwcListing listing = ListDwc(archive);
  if (!listing.ok()) return Refused(listing.error);
  for (DwcEntry& entry : listing.entries) {
    const std::string name = Printable(entry.member.name);
    // Any refusal fails the whole read, so nothing is extracted in part.
    if (entry.encrypted) return Refused("encrypted DWC member: " + name);
    if (entry.method == kMethodCrunched) return Refused("DWC compression not supported: " + name);
    if (entry.method != kMethodStored)
      return Refused("unknown DWC method " + std::to_string(entry.method) + ": " + name);
    if (entry.compressed_size != entry.original_size)
      return Refused("stored DWC member with two sizes: " + name);
    const ByteView data = archive.subspan(entry.offset, entry.compressed_size);
    if (Crc16(data) != entry.crc) return Refused("CRC error in " + name);
    entry.member.data.assign(data.begin(), data.end());
    result.members.push_back(std::move(entry.member));
  }
  return result;
}

WriteResult WriteDwc(const std::vector<Member>&) {
  // Without the DWC program nobody can tell whether it would accept an
  // archive written from the known layout, so none is written.
  WriteResult r;
  r.error = "writing DWC archives is not supported";
  r.unsupported = true;
  return r;
}

}  // namespace codec
