// The headers of an ARJ archive: the main header and one local header per
// entry, each basic header checked by its CRC-32.
#include <algorithm>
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
  Bytes basic;       // from first_hdr_size to the end of the comment
  Bytes special;     // the first extended header's data, where there is one
  std::uint64_t end;  // where the data (or the next header) begins
};

// One header at offset: the basic header, its CRC-32, then the extended
// headers up to the empty one. Nothing when the basic header size is 0 (the
// end of the archive); an error text when it does not hold together.
std::optional<Header> ReadHeader(ArchiveWindow& data, std::uint64_t at, const char*& error) {
  if (at >= data.size()) {
    error = "ARJ end header missing";
    return std::nullopt;
  }
  if (data.U16(at) != 0xEA60) {
    error = "ARJ header signature missing";
    return std::nullopt;
  }
  auto size = data.U16(at + 2);
  if (!size) {
    error = "truncated ARJ header";
    return std::nullopt;
  }
  if (*size == 0) return std::nullopt;
  if (*size > kMaxBasicHeader || *size < kFixedPart) {
    error = "bad ARJ header size";
    return std::nullopt;
  }
  auto crc = data.U32(at + 4 + *size);
  if (!crc) {
    error = "truncated ARJ header";
    return std::nullopt;
  }
  Header header;
  header.basic = data.Copy(at + 4, *size);
  if (Crc32(header.basic) != *crc) {
    error = "ARJ header CRC mismatch";
    return std::nullopt;
  }
  std::uint64_t pos = at + 4 + *size + 4;
  for (;;) {
    auto length = data.U16(pos);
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
    const Bytes extended = data.Copy(pos, *length);
    if (Crc32(extended) != data.U32(pos + *length)) {
      error = "ARJ extended header CRC mismatch";
      return std::nullopt;
    }
    if (header.special.empty()) header.special = extended;
    pos += *length + 4;
  }
  header.end = pos;
  return header;
}

// Whether a main header that checks out begins at at.
bool IsMainHeader(ArchiveWindow& data, std::uint64_t at) {
  const ByteView head = data.At(at, 4 + kMaxBasicHeader + 4);
  if (head.size() < 4 + kFixedPart + 4 || head[0] != 0x60 || head[1] != 0xEA) return false;
  auto size = Get16(head, 2);
  if (!size || *size < kFixedPart || *size > kMaxBasicHeader) return false;
  if (head.size() < 4u + *size + 4 || head[4 + 6] != kMainHeader) return false;
  return Crc32(head.subspan(4, *size)) == Get32(head, 4 + *size);
}

// The main header, where bytes in front of it (a self-extracting stub) do not
// begin with one: the first signature whose header checks out as a main
// header.
std::optional<std::uint64_t> FindMainHeader(ArchiveWindow& data) {
  // An archive that begins like one is read from there: a damaged main header
  // must not send the search on to an archive stored inside.
  if (data.U16(0) == 0xEA60) return 0;
  return data.Find(0, data.size(), 0x60, [&data](std::uint64_t at) { return IsMainHeader(data, at); });
}

// The NUL-ended string at from in the basic header, and where the next
// begins: the name comes first behind the fixed part, the comment next.
std::optional<std::string> HeaderString(const Bytes& basic, std::size_t& from) {
  if (from > basic.size()) return std::nullopt;
  const void* nul = std::memchr(basic.data() + from, 0, basic.size() - from);
  if (!nul) return std::nullopt;
  const char* begin = reinterpret_cast<const char*>(basic.data() + from);
  std::string text(begin, static_cast<const char*>(nul));
  from += text.size() + 1;
  return text;
}

// The name and the comment of a basic header; nothing when the name is not
// terminated. A comment without its 0 is taken to the header's end: the
// header's CRC already vouches for its bytes.
std::optional<std::pair<std::string, std::string>> NameAndComment(const Bytes& basic) {
  std::size_t at = basic[0];
  if (at < kFixedPart || at > basic.size()) return std::nullopt;
  std::optional<std::string> name = HeaderString(basic, at);
  if (!name) return std::nullopt;
  std::optional<std::string> comment = HeaderString(basic, at);
  if (!comment) comment = std::string(basic.begin() + static_cast<long>(std::min(at, basic.size())), basic.end());
  return std::make_pair(std::move(*name), std::move(*comment));
}

}  // namespace

std::optional<std::size_t> FindArjBehindProgram(const ReadAt& read, std::uint64_t size) {
  ArchiveWindow data(read, size);
  return data.Find(1, kProgramRegion, 0x60, [&data](std::uint64_t at) { return IsMainHeader(data, at); });
}

std::optional<std::size_t> FindArjBehindProgram(ByteView data) { return FindArjBehindProgram(ReadAtBytes(data), data.size()); }

Listing ListArj(ByteView data, std::size_t program) { return ListArj(ReadAtBytes(data), data.size(), program); }

Listing ListArj(const ReadAt& read, std::uint64_t size, std::uint64_t program) {
  ArchiveWindow data(read, size);
  auto main_at = program == 0 ? FindMainHeader(data) : std::optional<std::uint64_t>(program);
  if (!main_at) return FailedListing("no ARJ main header");
  if (program != 0 && !IsMainHeader(data, program))
    return FailedListing("no ARJ main header behind the " + ByteCount(program) + " of the program in front");
  const char* error = "";
  auto main = ReadHeader(data, *main_at, error);
  if (!main) return FailedListing(error);
  if (main->basic[0] < kFixedPart || main->basic[6] != kMainHeader) return FailedListing("bad ARJ main header");
  // The archive's name in the main header is nothing to unpack: one that
  // is not terminated leaves the comment unread, not the archive.
  auto archive_strings = NameAndComment(main->basic);

  Listing listing;
  listing.multi_volume = main->basic[4] & kVolume;
  if (archive_strings) listing.comment.text = std::move(archive_strings->second);
  std::uint64_t at = main->end;
  for (;;) {
    auto header = ReadHeader(data, at, error);
    if (!header) {
      if (*error) return FailedListing(error, listing.multi_volume);
      at += 4;  // the end-of-archive header: its signature and a size of 0
      break;
    }
    const Bytes& basic = header->basic;
    if (basic[0] < kFixedPart || basic[0] > basic.size())
      return FailedListing("bad ARJ local header", listing.multi_volume);
    const std::uint8_t host = basic[3], flags = basic[4], type = basic[6];
    const std::uint32_t packed = *Get32(basic, 12);
    if (data.size() - header->end < packed) return FailedListing("truncated ARJ member data", listing.multi_volume);
    auto strings = NameAndComment(basic);
    if (!strings) return FailedListing("ARJ name not terminated", listing.multi_volume);

    ListedEntry entry;
    entry.name = std::move(strings->first);
    entry.comment.text = std::move(strings->second);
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
  if (std::string uncovered = UncoveredInArchive(read, size, covered, program); !uncovered.empty())
    return FailedListing(uncovered, listing.multi_volume);
  return listing;
}

}  // namespace codec
