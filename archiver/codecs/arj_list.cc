// The headers of an ARJ archive: the main header and one local header per
// entry, each basic header checked by its CRC-32.
#include <cstring>

#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/listing_support.h"

namespace codec {
namespace {

constexpr std::size_t kMaxBasicHeader = 2600;  // ARJ never writes a longer one
constexpr std::size_t kFixedPart = 30;          // the first_hdr_size fields every header has
constexpr std::uint8_t kGarbled = 0x01, kVolume = 0x04, kExtFile = 0x08;
constexpr std::uint8_t kMainHeader = 2, kDirectory = 3, kVolumeLabel = 4, kChapterLabel = 5, kUnixSpecial = 6;

// Hosts whose names cannot hold a "\" other than as a separator.
bool DosFamilyHost(std::uint8_t host) { return host == 0 || host == 5 || host == 10 || host == 11; }

struct Header {
  ByteView basic;    // from first_hdr_size to the end of the comment
  ByteView special;  // the first extended header's data, where there is one
  std::size_t end;   // where the data (or the next header) begins
};

// One header at offset: the basic header, its CRC-32, then the extended
// headers up to the empty one. Nothing when the basic header size is 0 (the
// end of the archive); an error text when it does not hold together.
std::optional<Header> ReadHeader(ByteView data, std::size_t at, const char*& error) {
  if (at >= data.size()) {
    error = "ARJ end header missing";
    return std::nullopt;
  }
  if (Get16(data, at) != 0xEA60) {
    error = "ARJ header signature missing";
    return std::nullopt;
  }
  auto size = Get16(data, at + 2);
  if (!size) {
    error = "truncated ARJ header";
    return std::nullopt;
  }
  if (*size == 0) return std::nullopt;
  if (*size > kMaxBasicHeader || *size < kFixedPart) {
    error = "bad ARJ header size";
    return std::nullopt;
  }
  auto crc = Get32(data, at + 4 + *size);
  if (!crc) {
    error = "truncated ARJ header";
    return std::nullopt;
  }
  Header header;
  header.basic = data.subspan(at + 4, *size);
  if (Crc32(header.basic) != *crc) {
    error = "ARJ header CRC mismatch";
    return std::nullopt;
  }
  std::size_t pos = at + 4 + *size + 4;
  for (;;) {
    auto length = Get16(data, pos);
    if (!length) {
      error = "truncated ARJ extended header";
      return std::nullopt;
    }
    pos += 2;
    if (*length == 0) break;
    if (data.size() - pos < *length + 4u) {
      error = "truncated ARJ extended header";
      return std::nullopt;
    }
    ByteView extended = data.subspan(pos, *length);
    if (Crc32(extended) != *Get32(data, pos + *length)) {
      error = "ARJ extended header CRC mismatch";
      return std::nullopt;
    }
    if (header.special.empty()) header.special = extended;
    pos += *length + 4;
  }
  header.end = pos;
  return header;
}

// The main header, where bytes in front of it (a self-extracting stub) do not
// begin with one: the first signature whose header checks out as a main
// header.
std::optional<std::size_t> FindMainHeader(ByteView data) {
  // An archive that begins like one is read from there: a damaged main header
  // must not send the search on to an archive stored inside.
  if (Get16(data, 0) == 0xEA60) return 0;
  for (std::size_t at = 0; at + 4 + kFixedPart + 4 <= data.size(); ++at) {
    const void* next = std::memchr(data.data() + at, 0x60, data.size() - at);
    if (!next) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - data.data());
    if (at + 1 >= data.size() || data[at + 1] != 0xEA) continue;
    auto size = Get16(data, at + 2);
    if (!size || *size < kFixedPart || *size > kMaxBasicHeader) continue;
    if (data.size() - at < 4u + *size + 4 || data[at + 4 + 6] != kMainHeader) continue;
    if (Crc32(data.subspan(at + 4, *size)) == Get32(data, at + 4 + *size)) return at;
  }
  return std::nullopt;
}

// The name is the first NUL-ended string behind the fixed part.
std::optional<std::string> HeaderName(ByteView basic) {
  std::size_t first = basic[0];
  if (first < kFixedPart || first > basic.size()) return std::nullopt;
  const void* nul = std::memchr(basic.data() + first, 0, basic.size() - first);
  if (!nul) return std::nullopt;
  const char* begin = reinterpret_cast<const char*>(basic.data() + first);
  return std::string(begin, static_cast<const char*>(nul));
}

}  // namespace

Listing ListArj(ByteView data) {
  auto main_at = FindMainHeader(data);
  if (!main_at) return FailedListing("no ARJ main header");
  const char* error = "";
  auto main = ReadHeader(data, *main_at, error);
  if (!main) return FailedListing(error);
  if (main->basic[0] < kFixedPart || main->basic[6] != kMainHeader) return FailedListing("bad ARJ main header");

  Listing listing;
  listing.multi_volume = main->basic[4] & kVolume;
  std::size_t at = main->end;
  for (;;) {
    auto header = ReadHeader(data, at, error);
    if (!header) {
      if (*error) return FailedListing(error, listing.multi_volume);
      at += 4;  // the end-of-archive header: its signature and a size of 0
      break;
    }
    ByteView basic = header->basic;
    if (basic[0] < kFixedPart || basic[0] > basic.size())
      return FailedListing("bad ARJ local header", listing.multi_volume);
    const std::uint8_t host = basic[3], flags = basic[4], type = basic[6];
    const std::uint32_t packed = *Get32(basic, 12);
    if (data.size() - header->end < packed) return FailedListing("truncated ARJ member data", listing.multi_volume);
    auto name = HeaderName(basic);
    if (!name) return FailedListing("ARJ name not terminated", listing.multi_volume);

    ListedEntry entry;
    entry.name = std::move(*name);
    if (DosFamilyHost(host))
      for (char& c : entry.name)
        if (c == '\\') c = '/';
    const std::uint16_t mode = *Get16(basic, 26);
    if (type == kDirectory) {
      entry.kind = Kind::kDirectory;
    } else if (type == kVolumeLabel || type == kChapterLabel) {
      entry.label = true;
    } else if (type == kUnixSpecial && header->special.size() > 3 && header->special[0] == 'U') {
      // The Unix special-file header: a tag, two bytes of type and length,
      // then a link's target.
      entry.kind = Kind::kLink;
      entry.target.assign(reinterpret_cast<const char*>(header->special.data()) + 3, header->special.size() - 3);
    }
    entry.size = *Get32(basic, 16);
    entry.crc32 = *Get32(basic, 20);
    entry.dos_time = *Get32(basic, 8);
    if (DosFamilyHost(host))
      entry.attributes = static_cast<std::uint8_t>(mode);
    else if (entry.kind == Kind::kDirectory)
      entry.attributes = 0x10;
    entry.encrypted = flags & kGarbled;
    if (flags & (kVolume | kExtFile)) listing.multi_volume = true;
    listing.entries.push_back(std::move(entry));
    at = header->end + packed;
  }
  // The headers and data run without a gap from the main header to the end
  // header; only transfer padding may follow, and nothing stand in front.
  Coverage covered;
  covered.CoverUpTo(*main_at, at);
  if (std::string uncovered = UncoveredBytes(data, covered); !uncovered.empty())
    return FailedListing(uncovered, listing.multi_volume);
  return listing;
}

}  // namespace codec
