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

// The longest comment read as it is stored: RAR's own limit is far below.
constexpr std::uint64_t kLongestComment = 1024 * 1024;
// RAR 5 headers are at most 2 MB; a longer one is damage, not an allocation.
constexpr std::uint64_t kLongestHeader5 = 2 * 1024 * 1024;

bool IsMarker(ArchiveWindow& data, std::uint64_t at) { return data.Holds(at, kMarker4) || data.Holds(at, kMarker5); }

// Where the marker block is: at the start, or behind the program of a
// self-extracting archive. Nothing else is searched, so that a damaged marker
// is an error and not the start of a search into stored data.
std::optional<std::uint64_t> FindMarker(ArchiveWindow& data) {
  if (data.Holds(0, "Rar!")) return 0;
  if (!data.Holds(0, "MZ") && !data.Holds(0, "\x7f" "ELF")) return std::nullopt;
  return data.Find(0, data.size(), 'R', [&data](std::uint64_t at) { return IsMarker(data, at); });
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
bool HeaderCrcMatches(ArchiveWindow& data, std::uint64_t at, ByteView head, std::uint8_t type, std::uint16_t flags,
                      std::uint16_t crc) {
  constexpr std::uint8_t kOldSubblock = 0x77;
  if (type == kOldSubblock && (flags & 0x8000) && head.size() >= 11) {
    const std::uint32_t add_size = *Get32(head, 7);
    if (data.size() - at - head.size() < add_size) return false;
    const std::optional<std::uint32_t> sum = data.Crc32Of(at + head.size(), add_size, Crc32(head.subspan(2)));
    return sum && (*sum & 0xFFFF) == crc;
  }
  return (Crc32(head.subspan(2)) & 0xFFFF) == crc || OldCommentCrcMatches(head, type, flags, crc);
}

// The comment block of RAR 1.5 and 2 (type 0x75), alone or inside the
// archive or a file header: its header, the unpacked size, the version and
// method, the comment's CRC (low 16 bits), then the comment, stored (method
// 0x30) or packed. Nothing when it does not hold together.
std::optional<ListedComment> OldComment(ByteView block) {
  constexpr std::size_t kFields = 13;
  constexpr std::uint8_t kCommentBlock = 0x75, kStored = 0x30;
  if (block.size() < kFields || block[2] != kCommentBlock) return std::nullopt;
  const std::uint16_t size = *Get16(block, 5);
  if (size < kFields || size > block.size()) return std::nullopt;
  ListedComment comment;
  comment.size = *Get16(block, 7);
  comment.crc = *Get16(block, 11);
  comment.crc16 = true;
  const ByteView stored = block.subspan(kFields, size - kFields);
  if (block[10] != kStored) {
    comment.packed = true;
    return comment;
  }
  if (stored.size() != comment.size || (Crc32(stored) & 0xFFFF) != *comment.crc) return std::nullopt;
  comment.text.assign(stored.begin(), stored.end());
  return comment;
}

// A comment held as service data (the "CMT" header of RAR 3 and 5): the
// data_size bytes behind the header, stored or packed by the method.
std::optional<ListedComment> ServiceComment(ArchiveWindow& data, std::uint64_t at, std::uint64_t stored_size,
                                            std::uint64_t size, std::optional<std::uint32_t> crc, bool stored) {
  ListedComment comment;
  comment.size = size;
  comment.crc = crc;
  if (!stored) {
    comment.packed = true;
    return comment;
  }
  if (stored_size != size || size > kLongestComment) return std::nullopt;
  const Bytes text = data.Copy(at, static_cast<std::size_t>(size));
  if (text.size() != size || (crc && Crc32(text) != *crc)) return std::nullopt;
  comment.text.assign(text.begin(), text.end());
  return comment;
}

// The blocks run without a gap from the marker to the end block; only
// transfer padding may follow, and nothing stand in front.
Listing Covered(Listing listing, const ReadAt& read, std::uint64_t size, std::uint64_t marker, std::uint64_t end,
                std::uint64_t program) {
  Coverage covered;
  covered.CoverUpTo(marker, end);
  if (std::string uncovered = UncoveredInArchive(read, size, covered, program); !uncovered.empty())
    return FailedListing(uncovered, listing.multi_volume);
  return listing;
}

// Whether the rest of the archive from at is transfer padding: read only
// when short enough to be.
bool PaddingFrom(ArchiveWindow& data, std::uint64_t at) {
  if (data.size() - at >= kPaddingLimit) return false;
  const ByteView tail = data.At(at, static_cast<std::size_t>(data.size() - at));
  return tail.size() == data.size() - at && IsTransferPadding(tail);
}

Listing ListRar4(const ReadAt& read, std::uint64_t file_size, std::uint64_t start, std::uint64_t program) {
  constexpr std::uint8_t kArchiveHeader = 0x73, kFileHeader = 0x74, kCommentBlock = 0x75, kService = 0x7A,
                         kEndOfArchive = 0x7B;
  constexpr std::uint16_t kLongBlock = 0x8000;
  ArchiveWindow data(read, file_size);
  std::uint64_t at = start + kMarker4.size();
  Listing listing;
  bool archive_comment = false;
  for (;;) {
    // Archives of the older versions end without an end-of-archive block.
    if (at == data.size() || PaddingFrom(data, at)) break;
    if (data.size() - at < 7) return FailedListing("truncated RAR block header", listing.multi_volume);
    const Bytes fixed = data.Copy(at, 7);
    const std::uint16_t head_crc = *Get16(fixed, 0);
    const std::uint8_t type = fixed[2];
    const std::uint16_t flags = *Get16(fixed, 3), head_size = *Get16(fixed, 5);
    if (head_size < 7 || data.size() - at < head_size)
      return FailedListing("truncated RAR block header", listing.multi_volume);
    const Bytes head_bytes = data.Copy(at, head_size);
    const ByteView head(head_bytes.data(), head_bytes.size());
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
      // RAR 1.5 and 2 keep the archive comment inside this header.
      if ((flags & 0x0002) && head_size > 13) {
        std::optional<ListedComment> comment = OldComment(head.subspan(13));
        if (!comment) return FailedListing("damaged RAR archive comment", listing.multi_volume);
        listing.comment = std::move(*comment);
        archive_comment = true;
      }
    } else if (type == kCommentBlock && !archive_comment && listing.entries.empty()) {
      std::optional<ListedComment> comment = OldComment(head);
      if (!comment) return FailedListing("damaged RAR archive comment", listing.multi_volume);
      listing.comment = std::move(*comment);
      archive_comment = true;
    } else if (type == kEndOfArchive) {
      if (flags & 0x0001) listing.multi_volume = true;  // another volume follows
      at += head_size;
      break;
    } else if (type == kFileHeader || type == kService) {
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
      constexpr std::uint8_t kStored = 0x30;
      if (type == kService) {
        // RAR 3 keeps comments as service data named "CMT": the archive's
        // in front of the first file, a file's right behind its header.
        if (std::string_view(reinterpret_cast<const char*>(field.data()), field.size()) == "CMT") {
          std::optional<ListedComment> comment = ServiceComment(data, at + head_size, add_size, size,
                                                                *Get32(head, 16), head[25] == kStored);
          if (!comment) return FailedListing("damaged RAR comment", listing.multi_volume);
          (listing.entries.empty() ? listing.comment : listing.entries.back().comment) = std::move(*comment);
        }
      } else {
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
        if (head[25] != kStored) entry.unpack_version = head[24];
        entry.dos_time = *Get32(head, 20);
        if (DosFamilyHost(host))
          entry.attributes = static_cast<std::uint8_t>(attributes);
        else if (entry.kind == Kind::kDirectory)
          entry.attributes = 0x10;
        entry.encrypted = flags & 0x0004;
        if (flags & 0x0003) listing.multi_volume = true;  // split before or after
        // RAR 1.5 and 2 keep a file comment behind the name.
        if (flags & 0x0008) {
          std::optional<ListedComment> comment = OldComment(head.subspan(name_at + name_size));
          if (!comment) return FailedListing("damaged RAR comment of " + entry.name, listing.multi_volume);
          entry.comment = std::move(*comment);
        }
        listing.entries.push_back(std::move(entry));
      }
    }
    if (data.size() - at - head_size < add_size) return FailedListing("truncated RAR member data", listing.multi_volume);
    at += head_size + add_size;
  }
  return Covered(std::move(listing), read, file_size, start, at, program);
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

Listing ListRar5(const ReadAt& read, std::uint64_t file_size, std::uint64_t start, std::uint64_t program) {
  constexpr std::uint64_t kMain = 1, kFile = 2, kService = 3, kEncryption = 4, kEnd = 5;
  ArchiveWindow data(read, file_size);
  std::uint64_t at = start + kMarker5.size();
  Listing listing;
  for (;;) {
    if (at == data.size()) return FailedListing("RAR end header missing", listing.multi_volume);
    // The CRC and the header size: at most 4 bytes and a 3-byte vint for a
    // header within the limit, more bytes only for damage.
    const Bytes lead = data.Copy(at, 4 + 10);
    VintReader begin{lead};
    const std::uint32_t crc = begin.U32();
    const std::size_t size_at = begin.pos;
    const std::uint64_t header_size = begin.Vint();
    if (begin.failed || header_size == 0 || header_size > data.size() - at - begin.pos)
      return FailedListing("truncated RAR header", listing.multi_volume);
    if (header_size > kLongestHeader5) return FailedListing("bad RAR header size", listing.multi_volume);
    const std::size_t body_at = begin.pos;
    const Bytes header_bytes = data.Copy(at, body_at + static_cast<std::size_t>(header_size));
    const ByteView header(header_bytes.data(), header_bytes.size());
    const std::size_t end = header.size();
    if (Crc32(header.subspan(size_at)) != crc) return FailedListing("RAR header CRC mismatch", listing.multi_volume);

    VintReader r{header, body_at};
    const std::uint64_t type = r.Vint(), flags = r.Vint();
    const std::uint64_t extra_size = (flags & 0x01) ? r.Vint() : 0;
    const std::uint64_t data_size = (flags & 0x02) ? r.Vint() : 0;
    if (r.failed || extra_size > end - r.pos) return FailedListing("bad RAR header", listing.multi_volume);
    ByteView extra = header.subspan(end - static_cast<std::size_t>(extra_size), static_cast<std::size_t>(extra_size));
    if (flags & 0x18) listing.multi_volume = true;  // data continues from or into another volume

    if (type == kMain) {
      if (r.Vint() & 0x01) listing.multi_volume = true;
    } else if (type == kEncryption) {
      return FailedListing("RAR headers are encrypted", listing.multi_volume);
    } else if (type == kEnd) {
      if (r.Vint() & 0x01) listing.multi_volume = true;  // not the last volume
      at += end;
      break;
    } else if (type == kFile || type == kService) {
      ListedEntry entry;
      const std::uint64_t file_flags = r.Vint();
      entry.size = r.Vint();
      const std::uint64_t attributes = r.Vint();
      if (file_flags & 0x02) entry.dos_time = DosTimeFromUnix(r.U32());
      if (file_flags & 0x04) entry.crc32 = r.U32();
      const std::uint64_t compression = r.Vint();
      const std::uint64_t host = r.Vint();
      ByteView name = r.Bytes(r.Vint());
      if (r.failed || r.pos > end - extra_size) return FailedListing("bad RAR file header", listing.multi_volume);
      entry.name.assign(name.begin(), name.end());
      if (type == kService) {
        // The archive comment is service data named "CMT"; RAR 5 keeps no
        // file comments. The method lies in bits 7 to 9, 0 storing.
        if (entry.name == "CMT") {
          std::optional<ListedComment> comment = ServiceComment(data, at + end, data_size, entry.size, entry.crc32,
                                                                ((compression >> 7) & 0x07) == 0);
          if (!comment) return FailedListing("damaged RAR comment", listing.multi_volume);
          listing.comment = std::move(*comment);
        }
      } else {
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
    }
    if (r.failed) return FailedListing("bad RAR header", listing.multi_volume);
    if (data_size > data.size() - at - end) return FailedListing("truncated RAR member data", listing.multi_volume);
    at += end + data_size;
  }
  return Covered(std::move(listing), read, file_size, start, at, program);
}

}  // namespace

std::optional<std::size_t> FindRarBehindProgram(const ReadAt& read, std::uint64_t size) {
  ArchiveWindow data(read, size);
  // The marker must lie whole within the region searched.
  const std::uint64_t region = kProgramRegion + kMarker5.size();
  return data.Find(1, region, 'R', [&data, region](std::uint64_t at) {
    return (at + kMarker4.size() <= region && data.Holds(at, kMarker4)) ||
           (at + kMarker5.size() <= region && data.Holds(at, kMarker5));
  });
}

std::optional<std::size_t> FindRarBehindProgram(ByteView data) { return FindRarBehindProgram(ReadAtBytes(data), data.size()); }

Listing ListRar(const ReadAt& read, std::uint64_t size, std::uint64_t program) {
  ArchiveWindow data(read, size);
  auto at = program == 0 ? FindMarker(data) : std::optional<std::uint64_t>(program);
  if (!at) return FailedListing("no RAR marker");
  if (data.Holds(*at, kMarker5)) return ListRar5(read, size, *at, program);
  if (data.Holds(*at, kMarker4)) return ListRar4(read, size, *at, program);
  if (program != 0) return FailedListing("no RAR marker behind the " + ByteCount(program) + " of the program in front");
  return FailedListing("not a RAR 1.5 or later archive");
}

Listing ListRar(ByteView data, std::size_t program) { return ListRar(ReadAtBytes(data), data.size(), program); }

}  // namespace codec
