// What the directory listers share: the archive read a window at a time,
// wide fields, time conversion and the one-line failure they all return.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/listing.h"
#include "archiver/codecs/stream.h"

namespace codec {

inline std::optional<std::uint64_t> Get64(ByteView data, std::size_t offset) {
  auto low = Get32(data, offset);
  auto high = Get32(data, offset + 4);
  if (!low || !high) return std::nullopt;
  return static_cast<std::uint64_t>(*high) << 32 | *low;
}

// An archive read through a ReadAt a window at a time, for the listers that
// walk its headers or search it for a signature: memory stays at one window
// (or the longest header asked for), whatever the archive's size.
class ArchiveWindow {
 public:
  ArchiveWindow(const ReadAt& read, std::uint64_t size) : read_(read), size_(size) {}
  std::uint64_t size() const { return size_; }
  // The n bytes at offset, fewer where the archive ends or cannot be read;
  // valid until the next call.
  ByteView At(std::uint64_t offset, std::size_t n);
  // The bytes copied out, for a header kept while others are read.
  Bytes Copy(std::uint64_t offset, std::size_t n);
  std::optional<std::uint16_t> U16(std::uint64_t offset) { return Get16(At(offset, 2), 0); }
  std::optional<std::uint32_t> U32(std::uint64_t offset) { return Get32(At(offset, 4), 0); }
  std::optional<std::uint64_t> U64(std::uint64_t offset) { return Get64(At(offset, 8), 0); }
  // Whether the bytes at offset are what (a signature).
  bool Holds(std::uint64_t offset, std::string_view what);
  // The CRC-32 of n bytes at offset, continuing crc; nothing when they are
  // not all there.
  std::optional<std::uint32_t> Crc32Of(std::uint64_t offset, std::uint64_t n, std::uint32_t crc = 0);
  // The first offset from from up to (not including) to whose byte is
  // value, where accept takes it; nothing when none.
  template <typename Accept>
  std::optional<std::uint64_t> Find(std::uint64_t from, std::uint64_t to, std::uint8_t value, Accept accept);

 private:
  const ReadAt& read_;
  std::uint64_t size_;
  Bytes buffer_;
  std::uint64_t start_ = 0;  // the archive offset of buffer_[0]
};

template <typename Accept>
std::optional<std::uint64_t> ArchiveWindow::Find(std::uint64_t from, std::uint64_t to, std::uint8_t value,
                                                 Accept accept) {
  constexpr std::size_t kStep = 64 * 1024;
  to = std::min(to, size_);
  for (std::uint64_t at = from; at < to;) {
    const ByteView view = At(at, static_cast<std::size_t>(std::min<std::uint64_t>(kStep, to - at)));
    if (view.empty()) break;
    const std::uint64_t end = at + view.size();
    std::size_t i = 0;
    for (; i < view.size() && view[i] != value; ++i) {
    }
    if (i == view.size()) {
      at = end;
      continue;
    }
    // accept may move the window: the scan goes on from a fresh view.
    if (accept(at + i)) return at + i;
    at += i + 1;
  }
  return std::nullopt;
}

// UncoveredBehindProgram (coverage.h) for an archive of size bytes read
// through read: only a tail short enough to be padding is read.
std::string UncoveredInArchive(const ReadAt& read, std::uint64_t size, const Coverage& covered,
                               std::uint64_t program);

// A Unix time as a DOS date and time in local wall-clock time, as the DOS
// archivers store it; 0 when it falls outside 1980..2107.
std::uint32_t DosTimeFromUnix(std::int64_t seconds);
// The other way, for writers of formats that keep Unix times: 0 for an
// unknown DOS time (0) or one outside the 32-bit Unix range.
std::uint32_t UnixTimeFromDos(std::uint32_t dos_time);

// A listing that holds nothing but its error, so that a caller never works
// from half a directory.
inline Listing FailedListing(std::string error, bool multi_volume = false) {
  Listing listing;
  listing.error = std::move(error);
  listing.multi_volume = multi_volume;
  return listing;
}

}  // namespace codec
