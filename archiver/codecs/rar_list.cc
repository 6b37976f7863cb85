// The block headers of a RAR archive, in the RAR 1.5-4 layout (fixed fields,
// a 16-bit header check) or the RAR 5 one (variable-length integers, CRC-32).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/listing_support.h"

namespace codec {
namespace {

constexpr std::string_view kMarker4("Rar!\x1a\x07\x00", 7);
constexpr std::string_view kMarker5("Rar!\x1a\x07\x01\x00", 8);

bool HasAt(ByteView data, std::size_t at, std::string_view what) {
  return at <= data.size() && data.size() - at >= what.size() &&
         std::memcmp(data.data() + at, what.data(), what.size()) == 0;
}

// Where the marker block is: at the start, or behind the program of a
// self-extracting archive. Nothing else is searched, so that a damaged marker
// is an error and not the start of a search into stored data.
std::optional<std::size_t> FindMarker(ByteView data) {
  if (HasAt(data, 0, "Rar!")) return 0;
  if (!HasAt(data, 0, "MZ") && !HasAt(data, 0, "\x7f" "ELF")) return std::nullopt;
  for (std::size_t at = 0; at < data.size(); ++at) {
    const void* r = std::memchr(data.data() + at, 'R', data.size() - at);
    if (!r) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(r) - data.data());
    if (HasAt(data, at, kMarker4) || HasAt(data, at, kMarker5)) return at;
  }
  return std::nullopt;
}

void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A RAR 4 Unicode name: the 8-bit name, a 0 byte, then the UTF-16 name coded
// against it (a high byte, then two flag bits per character choosing a low
// byte alone, a low byte with that high byte, a full character, or a run
// taken from the 8-bit name).
std::string DecodeUnicodeName(ByteView field, std::size_t nul) {
  ByteView ascii = field.first(nul);
  ByteView coded = field.subspan(nul + 1);
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  if (coded.empty()) return std::string(ascii.begin(), ascii.end());
  const std::uint8_t high = coded[pos++];
  unsigned flags = 0, flag_bits = 0;
  // Each step reads at least one byte, so the name cannot grow past what the
  // field holds (a run adds at most 129 characters per two bytes).
  while (pos < coded.size()) {
    if (flag_bits == 0) {
      flags = coded[pos++];
      flag_bits = 8;
      if (pos >= coded.size()) break;
    }
    const unsigned op = flags >> 6;
    flags = (flags << 2) & 0xFF;
    flag_bits -= 2;
    switch (op) {
      case 0:
        units.push_back(coded[pos++]);
        break;
      case 1:
        units.push_back(static_cast<std::uint16_t>(coded[pos++] | high << 8));
        break;
      case 2:
        if (pos + 1 >= coded.size()) return std::string(ascii.begin(), ascii.end());
        units.push_back(static_cast<std::uint16_t>(coded[pos] | coded[pos + 1] << 8));
        pos += 2;
        break;
      default: {
        std::uint8_t length = coded[pos++];
        if (length & 0x80) {
          if (pos >= coded.size()) return std::string(ascii.begin(), ascii.end());
          std::uint8_t correction = coded[pos++];
          for (unsigned i = 0; i < (length & 0x7Fu) + 2 && units.size() < ascii.size(); ++i)
            units.push_back(static_cast<std::uint16_t>(((ascii[units.size()] + correction) & 0xFF) | high << 8));
        } else {
          for (unsigned i = 0; i < length + 2u && units.size() < ascii.size(); ++i)
            units.push_back(ascii[units.size()]);
        }
        break;
      }
    }
  }
  if (units.empty()) return std::string(ascii.begin(), ascii.end());
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Host systems of RAR 4 whose attributes are DOS attributes.
bool DosFamilyHost(std::uint8_t host) { return host <= 2; }

// RAR 2 kept comments inside the archive header and the file headers, and
// its header check then covers only the fields in front of the comment: the
// fixed fields of the archive header, or a file header up to its name.
bool OldCommentCrcMatches(ByteView head, std::uint8_t type, std::uint16_t flags, std::uint16_t crc) {
  std::size_t covered = 0;
  if (type == 0x73 && (flags & 0x0002)) {
    covered = 13;
  } else if (type == 0x74 && (flags & 0x0008) && head.size() >= 32) {
    covered = ((flags & 0x0100) ? 40 : 32) + *Get16(head, 26);
  }
  return covered > 2 && covered <= head.size() && (Crc32(head.subspan(2, covered - 2)) & 0xFFFF) == crc;
}

// Whether the 16-bit header check of the block at at matches. The old-style
// subblock of RAR 2 (type 0x77, such as the Unix owner record) has its check
// over the block's data too: the header, then add_size bytes of data.
bool HeaderCrcMatches(ByteView data, std::size_t at, ByteView head, std::uint8_t type, std::uint16_t flags,
                      std::uint16_t crc) {
  constexpr std::uint8_t kOldSubblock = 0x77;
  if (type == kOldSubblock && (flags & 0x8000) && head.size() >= 11) {
    const std::uint32_t add_size = *Get32(head, 7);
    if (data.size() - at - head.size() < add_size) return false;
    return (Crc32(data.subspan(at + 2, head.size() - 2 + std::size_t{add_size})) & 0xFFFF) == crc;
  }
  return (Crc32(head.subspan(2)) & 0xFFFF) == crc || OldCommentCrcMatches(head, type, flags, crc);
}

// The blocks run without a gap from the marker to the end block; only
// transfer padding may follow, and nothing stand in front.
Listing Covered(Listing listing, ByteView data, std::size_t marker, std::size_t end, std::size_t program) {
  Coverage covered;
  covered.CoverUpTo(marker, end);
  if (std::string uncovered = UncoveredBehindProgram(data, covered, program); !uncovered.empty())
    return FailedListing(uncovered, listing.multi_volume);
  return listing;
}

Listing ListRar4(ByteView data, std::size_t start, std::size_t at, std::size_t program) {
  constexpr std::uint8_t kArchiveHeader = 0x73, kFileHeader = 0x74, kEndOfArchive = 0x7B;
  constexpr std::uint16_t kLongBlock = 0x8000;
  Listing listing;
  for (;;) {
    // Archives of the older versions end without an end-of-archive block.
    if (at == data.size() || IsTransferPadding(data.subspan(at))) break;
    if (data.size() - at < 7) return FailedListing("truncated RAR block header", listing.multi_volume);
    const std::uint16_t head_crc = *Get16(data, at);
    const std::uint8_t type = data[at + 2];
    const std::uint16_t flags = *Get16(data, at + 3), head_size = *Get16(data, at + 5);
    if (head_size < 7 || data.size() - at < head_size)
      return FailedListing("truncated RAR block header", listing.multi_volume);
    ByteView head = data.subspan(at, head_size);
    if (!HeaderCrcMatches(data, at, head, type, flags, head_crc))
      return FailedListing("RAR header CRC mismatch", listing.multi_volume);
    std::uint64_t add_size = 0;
    if (flags & kLongBlock) {
      if (head_size < 11) return FailedListing("bad RAR block header", listing.multi_volume);
      add_size = *Get32(head, 7);
    }
    if (type == kArchiveHeader) {
      if (flags & 0x0001) listing.multi_volume = true;
      if (flags & 0x0080) return FailedListing("RAR headers are encrypted", listing.multi_volume);
    } else if (type == kEndOfArchive) {
      if (flags & 0x0001) listing.multi_volume = true;  // another volume follows
      at += head_size;
      break;
    } else if (type == kFileHeader) {
      if (head_size < 32) return FailedListing("bad RAR file header", listing.multi_volume);
      const std::uint8_t host = head[15];
      const std::uint32_t attributes = *Get32(head, 28);
      std::uint64_t size = *Get32(head, 11);
      std::size_t name_at = 32;
      if (flags & 0x0100) {
        // Large files keep the high halves of both sizes here.
        if (head_size < 40) return FailedListing("bad RAR file header", listing.multi_volume);
        add_size |= static_cast<std::uint64_t>(*Get32(head, 32)) << 32;
        size |= static_cast<std::uint64_t>(*Get32(head, 36)) << 32;
        name_at = 40;
      }
      const std::size_t name_size = *Get16(head, 26);
      if (head_size - name_at < name_size) return FailedListing("bad RAR file name", listing.multi_volume);
      ByteView field = head.subspan(name_at, name_size);
      ListedEntry entry;
      const void* nul = std::memchr(field.data(), 0, field.size());
      if ((flags & 0x0200) && nul)
        entry.name = DecodeUnicodeName(field, static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field.data()));
      else
        entry.name.assign(field.begin(), field.end());  // 8-bit, or UTF-8 when flagged Unicode without a 0
      // RAR 4 writes "\" between the parts on every host.
      for (char& c : entry.name)
        if (c == '\\') c = '/';
      const std::uint32_t mode_type = attributes & 0xF000;
      if ((flags & 0x00E0) == 0x00E0 || (DosFamilyHost(host) && (attributes & 0x10)) ||
          (host == 3 && mode_type == 0x4000))
        entry.kind = Kind::kDirectory;
      else if (host == 3 && mode_type == 0xA000)
        entry.kind = Kind::kLink;
      entry.size = size;
      entry.crc32 = *Get32(head, 16);
      constexpr std::uint8_t kStored = 0x30;
      if (head[25] != kStored) entry.unpack_version = head[24];
      entry.dos_time = *Get32(head, 20);
      if (DosFamilyHost(host))
        entry.attributes = static_cast<std::uint8_t>(attributes);
      else if (entry.kind == Kind::kDirectory)
        entry.attributes = 0x10;
      entry.encrypted = flags & 0x0004;
      if (flags & 0x0003) listing.multi_volume = true;  // split before or after
      listing.entries.push_back(std::move(entry));
    }
    if (data.size() - at - head_size < add_size) return FailedListing("truncated RAR member data", listing.multi_volume);
    at += head_size + static_cast<std::size_t>(add_size);
  }
  return Covered(std::move(listing), data, start, at, program);
}

// A RAR 5 variable-length integer: seven bits a byte, low groups first.
struct VintReader {
  ByteView data;
  std::size_t pos = 0;
  bool failed = false;

  std::uint64_t Vint() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 70; shift += 7) {
      if (pos >= data.size()) break;
      std::uint8_t b = data[pos++];
      if (shift == 63 && (b & 0x7E)) break;  // past 64 bits
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return value;
    }
    failed = true;
    return 0;
  }
  std::uint32_t U32() {
    auto v = Get32(data, pos);
    if (!v) {
      failed = true;
      return 0;
    }
    pos += 4;
    return *v;
  }
  ByteView Bytes(std::uint64_t n) {
    if (n > data.size() - pos) {
      failed = true;
      return {};
    }
    ByteView out = data.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return out;
  }
};

std::uint32_t DosTimeFromFiletime(std::uint64_t ticks) {
  // 100-nanosecond ticks since 1601.
  return DosTimeFromUnix(static_cast<std::int64_t>(ticks / 10000000) - 11644473600LL);
}

// The extra area of a RAR 5 file header: encryption, times, links.
bool ReadFileExtra(ByteView area, ListedEntry& entry) {
  VintReader extra{area};
  while (extra.pos < area.size()) {
    const std::uint64_t size = extra.Vint();
    ByteView record = extra.Bytes(size);
    if (extra.failed || size == 0) return false;
    VintReader r{record};
    const std::uint64_t type = r.Vint();
    if (type == 1) {
      entry.encrypted = true;
    } else if (type == 3) {
      const std::uint64_t flags = r.Vint();
      if (flags & 0x02) {
        if (flags & 0x01)
          entry.dos_time = DosTimeFromUnix(r.U32());
        else {
          std::uint64_t low = r.U32(), high = r.U32();
          entry.dos_time = DosTimeFromFiletime(high << 32 | low);
        }
      }
    } else if (type == 5) {
      const std::uint64_t kind = r.Vint();
      r.Vint();  // flags
      ByteView target = r.Bytes(r.Vint());
      if (kind >= 1 && kind <= 3) entry.kind = Kind::kLink;
      // A hard link (4) or file copy (5) is a file with another member's
      // data; its data CRC field holds no CRC of that data.
      if (kind == 4 || kind == 5) {
        entry.reference = true;
        entry.crc32.reset();
      }
      entry.target.assign(target.begin(), target.end());
    }
    if (r.failed) return false;
  }
  return true;
}

Listing ListRar5(ByteView data, std::size_t start, std::size_t at, std::size_t program) {
  constexpr std::uint64_t kMain = 1, kFile = 2, kEncryption = 4, kEnd = 5;
  Listing listing;
  for (;;) {
    if (at == data.size()) return FailedListing("RAR end header missing", listing.multi_volume);
    VintReader start{data, at};
    const std::uint32_t crc = start.U32();
    const std::size_t size_at = start.pos;
    const std::uint64_t header_size = start.Vint();
    if (start.failed || header_size == 0 || header_size > data.size() - start.pos)
      return FailedListing("truncated RAR header", listing.multi_volume);
    const std::size_t body_at = start.pos;
    const std::size_t end = body_at + static_cast<std::size_t>(header_size);
    if (Crc32(data.subspan(size_at, end - size_at)) != crc)
      return FailedListing("RAR header CRC mismatch", listing.multi_volume);

    VintReader r{data.first(end), body_at};
    const std::uint64_t type = r.Vint(), flags = r.Vint();
    const std::uint64_t extra_size = (flags & 0x01) ? r.Vint() : 0;
    const std::uint64_t data_size = (flags & 0x02) ? r.Vint() : 0;
    if (r.failed || extra_size > end - r.pos) return FailedListing("bad RAR header", listing.multi_volume);
    ByteView extra = data.subspan(end - static_cast<std::size_t>(extra_size), static_cast<std::size_t>(extra_size));
    if (flags & 0x18) listing.multi_volume = true;  // data continues from or into another volume

    if (type == kMain) {
      if (r.Vint() & 0x01) listing.multi_volume = true;
    } else if (type == kEncryption) {
      return FailedListing("RAR headers are encrypted", listing.multi_volume);
    } else if (type == kEnd) {
      if (r.Vint() & 0x01) listing.multi_volume = true;  // not the last volume
      at = end;
      break;
    } else if (type == kFile) {
      ListedEntry entry;
      const std::uint64_t file_flags = r.Vint();
      entry.size = r.Vint();
      const std::uint64_t attributes = r.Vint();
      if (file_flags & 0x02) entry.dos_time = DosTimeFromUnix(r.U32());
      if (file_flags & 0x04) entry.crc32 = r.U32();
      r.Vint();  // compression information
      const std::uint64_t host = r.Vint();
      ByteView name = r.Bytes(r.Vint());
      if (r.failed || r.pos > end - extra_size) return FailedListing("bad RAR file header", listing.multi_volume);
      entry.name.assign(name.begin(), name.end());
      if (file_flags & 0x01)
        entry.kind = Kind::kDirectory;
      else if (host == 1 && (attributes & 0xF000) == 0xA000)
        entry.kind = Kind::kLink;
      if (!ReadFileExtra(extra, entry)) return FailedListing("bad RAR file extra area", listing.multi_volume);
      if (host == 0)
        entry.attributes = static_cast<std::uint8_t>(attributes);
      else if (entry.kind == Kind::kDirectory)
        entry.attributes = 0x10;
      listing.entries.push_back(std::move(entry));
    }
    if (r.failed) return FailedListing("bad RAR header", listing.multi_volume);
    if (data_size > data.size() - end) return FailedListing("truncated RAR member data", listing.multi_volume);
    at = end + static_cast<std::size_t>(data_size);
  }
  return Covered(std::move(listing), data, start, at, program);
}

}  // namespace

std::optional<std::size_t> FindRarBehindProgram(ByteView data) {
  const ByteView region = data.first(std::min(data.size(), kProgramRegion + kMarker5.size()));
  for (std::size_t at = 1; at < region.size(); ++at) {
    const void* r = std::memchr(region.data() + at, 'R', region.size() - at);
    if (!r) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(r) - region.data());
    if (HasAt(region, at, kMarker4) || HasAt(region, at, kMarker5)) return at;
  }
  return std::nullopt;
}

Listing ListRar(ByteView data, std::size_t program) {
  auto at = program == 0 ? FindMarker(data) : std::optional<std::size_t>(program);
  if (!at) return FailedListing("no RAR marker");
  if (HasAt(data, *at, kMarker5)) return ListRar5(data, *at, *at + kMarker5.size(), program);
  if (HasAt(data, *at, kMarker4)) return ListRar4(data, *at, *at + kMarker4.size(), program);
  if (program != 0) return FailedListing("no RAR marker behind the " + ByteCount(program) + " of the program in front");
  return FailedListing("not a RAR 1.5 or later archive");
}

}  // namespace codec
