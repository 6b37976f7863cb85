// The DWC reader: lists an archive from its trailer and member headers and
// extracts stored members, with their file comments. Crunched (LZW) members
// are refused, since what is known of that method is not enough to decode
// every member correctly.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/coverage_at.h"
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
constexpr std::size_t kCopyBuffer = 64 * 1024;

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

DwcListing ListDwc(const ReadAt& read, std::uint64_t whole) {
  DwcListing listing;
  // The trailer ends the archive; transfer padding may follow it. The last
  // kPaddingLimit bytes hold both.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(whole, kPaddingLimit - 1 + kTrailerSize));
  Bytes tail(tail_size);
  if (read(whole - tail_size, tail.data(), tail_size) != tail_size) return BadListing("cannot read the archive");
  std::size_t padded = tail_size;
  while (padded > 0 && tail_size - padded < kPaddingLimit - 1 && (tail[padded - 1] == 0 || tail[padded - 1] == 0x1A))
    --padded;
  if (padded < 3 || tail[padded - 3] != 'D' || tail[padded - 2] != 'W' || tail[padded - 1] != 'C') padded = tail_size;
  const std::uint64_t size = whole - (tail_size - padded);
  const ByteView end = ByteView(tail).first(padded);
  if (size < kTrailerSize) return BadListing("too short for a DWC archive");
  if (end[padded - 3] != 'D' || end[padded - 2] != 'W' || end[padded - 1] != 'C') return BadListing("no DWC trailer");
  const std::size_t trailer_size = *Get16(end, padded - 27);
  const std::size_t header_size = end[padded - 25];
  const std::uint32_t count = *Get32(end, padded - 7);
  if (trailer_size < kTrailerSize || trailer_size > size) return BadListing("bad DWC trailer size");
  if (header_size < kHeaderSize) return BadListing("unknown DWC member header size " + std::to_string(header_size));
  // Headers lie between the data and the trailer, so their count is bounded
  // by what is in front of the trailer.
  if (count > (size - trailer_size) / header_size) return BadListing("DWC member count past the start of the file");
  const std::uint64_t headers_start = size - trailer_size - std::uint64_t{count} * header_size;

  // The headers and trailer, and each member's data, path and comment, which
  // need not lie in order, must cover the whole file.
  Coverage covered;
  covered.CoverUpTo(static_cast<std::size_t>(headers_start), static_cast<std::size_t>(whole));
  Bytes header(kHeaderSize);
  for (std::size_t i = 0; i < count; ++i) {
    if (read(headers_start + i * header_size, header.data(), kHeaderSize) != kHeaderSize)
      return BadListing("cannot read the archive");
    DwcEntry entry;
    bool terminated = false;
    for (std::size_t k = 0; k < kNameSize; ++k) terminated = terminated || header[k] == 0;
    const std::string name = UpToZero(ByteView(header).first(kNameSize));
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
    const std::uint64_t strings_at = static_cast<std::uint64_t>(entry.offset) + entry.compressed_size;
    const std::uint64_t strings_end = strings_at + path_size + comment_size;
    if (strings_end > headers_start) return BadListing("DWC member data past the member headers: " + Printable(name));
    covered.CoverUpTo(entry.offset, static_cast<std::size_t>(strings_end));
    std::uint8_t strings[512];
    const std::size_t strings_size = path_size + comment_size;
    if (read(strings_at, strings, strings_size) != strings_size) return BadListing("cannot read the archive");
    const ByteView both(strings, strings_size);
    const std::string path = path_size > 1 ? UpToZero(both.first(path_size)) : "";
    if (comment_size > 1) entry.comment = UpToZero(both.subspan(path_size, comment_size));
    entry.member.name = MemberName(path, name);
    entry.member.dos_time = DosTime(seconds);
    entry.member.comment = entry.comment;
    listing.entries.push_back(std::move(entry));
  }
  if (std::string uncovered = UncoveredBytesAt(read, whole, covered); !uncovered.empty()) return BadListing(uncovered);
  return listing;
}

DwcListing ListDwc(ByteView archive) { return ListDwc(ReadAtBytes(archive), archive.size()); }

StreamedRead ReadDwcStreamed(const ReadAt& read, std::uint64_t size) {
  StreamedRead result;
  auto listing = std::make_shared<DwcListing>(ListDwc(read, size));
  auto refuse = [&result](std::string error) {
    result.error = std::move(error);
    return result;
  };
  if (!listing->ok()) return refuse(listing->error);
  // Any member that cannot be extracted refuses the whole archive before a
  // byte is given out.
  for (const DwcEntry& entry : listing->entries) {
    const std::string name = Printable(entry.member.name);
    if (entry.encrypted) return refuse("encrypted DWC member: " + name);
    if (entry.method == kMethodCrunched) return refuse("DWC compression not supported: " + name);
    if (entry.method != kMethodStored) return refuse("unknown DWC method " + std::to_string(entry.method) + ": " + name);
    if (entry.compressed_size != entry.original_size) return refuse("stored DWC member with two sizes: " + name);
  }
  for (const DwcEntry& entry : listing->entries) {
    result.members.push_back(entry.member);
    result.sizes.push_back(entry.original_size);
  }
  result.data = [read, listing](std::size_t index, const DataSink& sink) -> std::string {
    if (index >= listing->entries.size()) return "no such member";
    const DwcEntry& entry = listing->entries[index];
    // The CRC covers the stored bytes: it is known only once they are out.
    Bytes buffer(std::min<std::size_t>(entry.compressed_size, kCopyBuffer));
    std::uint16_t crc = 0;
    for (std::uint64_t at = 0; at < entry.compressed_size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry.compressed_size - at));
      if (read(entry.offset + at, buffer.data(), n) != n) return "cannot read the archive";
      crc = Crc16(ByteView(buffer).first(n), crc);
      if (!sink(ByteView(buffer).first(n))) return "stopped";
      at += n;
    }
    if (crc != entry.crc) return "CRC error";
    return "";
  };
  return result;
}

ReadResult ReadDwc(ByteView archive) {
  ReadResult result;
  const StreamedRead streamed = ReadDwcStreamed(ReadAtBytes(archive), archive.size());
  if (!streamed.ok()) return Refused(streamed.error);
  for (std::size_t i = 0; i < streamed.members.size(); ++i) {
    Member member = streamed.members[i];
    const std::string error = streamed.data(i, [&member](ByteView piece) {
      member.data.insert(member.data.end(), piece.begin(), piece.end());
      return true;
    });
    // Any refusal fails the whole read, so nothing is extracted in part.
    if (!error.empty()) return Refused(error + " in " + Printable(member.name));
    result.members.push_back(std::move(member));
  }
  return result;
}

StreamedWrite WriteDwcStreamed(const std::vector<SourceMember>&, const std::string&, const Output&) {
  StreamedWrite w;
  w.error = "writing DWC archives is not supported";
  w.unsupported = true;
  return w;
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
