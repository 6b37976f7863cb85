// Little-endian fields read with their bounds checked, and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "archiver/codecs/codec.h"

namespace codec {

// The field of n bytes at offset, or nothing when it lies past the end.
inline std::optional<std::uint16_t> Get16(ByteView data, std::size_t offset) {
  if (offset > data.size() || data.size() - offset < 2) return std::nullopt;
  return static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8);
}

inline std::optional<std::uint32_t> Get32(ByteView data, std::size_t offset) {
  if (offset > data.size() || data.size() - offset < 4) return std::nullopt;
  return static_cast<std::uint32_t>(data[offset]) | static_cast<std::uint32_t>(data[offset + 1]) << 8 |
         static_cast<std::uint32_t>(data[offset + 2]) << 16 |
         static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

inline void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value));
  Put16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace codec
