// The two checksums most of the old formats share.
#pragma once

#include <cstdint>

#include "archiver/codecs/codec.h"

namespace codec {

// CRC-16 with the reflected polynomial 0xA001, initial value 0 (ARC, LZH, ZOO).
std::uint16_t Crc16(ByteView data, std::uint16_t crc = 0);

// CRC-32 with the reflected polynomial 0xEDB88320, as in ZIP: the initial
// value and the final inversion are done inside, so Crc32 of nothing is 0;
// pass an earlier result to continue over more bytes.
std::uint32_t Crc32(ByteView data, std::uint32_t crc = 0);

}  // namespace codec
