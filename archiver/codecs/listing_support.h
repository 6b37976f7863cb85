// What the directory listers share: wide fields, time conversion and the
// one-line failure they all return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/listing.h"

namespace codec {

inline std::optional<std::uint64_t> Get64(ByteView data, std::size_t offset) {
  auto low = Get32(data, offset);
  auto high = Get32(data, offset + 4);
  if (!low || !high) return std::nullopt;
  return static_cast<std::uint64_t>(*high) << 32 | *low;
}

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
