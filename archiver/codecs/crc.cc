// Table-driven CRC-16 and CRC-32.
#include "archiver/codecs/crc.h"

#include <array>

namespace codec {
namespace {

// Builds the lookup tables at compile time and runs bytes through them. Crc32 takes one byte a
// step; Crc16 takes eight with the tables of MakeSliced16 and finishes the last seven or fewer
// with the plain table, which gives the same result.
template <typename T>
constexpr std::array<T, 256> MakeTable(T polynomial) {
  std::array<T, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    T value = static_cast<T>(i);
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? static_cast<T>((value >> 1) ^ polynomial) : static_cast<T>(value >> 1);
    table[i] = value;
  }
  return table;
}

constexpr auto kTable16 = MakeTable<std::uint16_t>(0xA001);
constexpr auto kTable32 = MakeTable<std::uint32_t>(0xEDB88320u);

// Eight bytes a step for CRC-16: table k gives the CRC of a byte followed by
// k zero bytes, which LZH members of gigabytes need.
constexpr std::array<std::array<std::uint16_t, 256>, 8> MakeSliced16() {
  std::array<std::array<std::uint16_t, 256>, 8> tables{};
  tables[0] = kTable16;
  for (int k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t v = tables[k - 1][i];
      // Pushes the value from table k - 1 through one more zero byte.
      tables[k][i] = static_cast<std::uint16_t>((v >> 8) ^ kTable16[v & 0xFF]);
    }
  }
  return tables;
}

constexpr auto kSliced16 = MakeSliced16();

}  // namespace

std::uint16_t Crc16(ByteView data, std::uint16_t crc) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The 16-bit CRC reaches only the first two bytes of a group, so the other six index their
    // tables directly. p[0] has seven bytes behind it and uses table 7, p[7] has none and uses
    // table 0.
    const unsigned low = (crc ^ p[0]) & 0xFF, high = ((crc >> 8) ^ p[1]) & 0xFF;
    crc = static_cast<std::uint16_t>(kSliced16[7][low] ^ kSliced16[6][high] ^ kSliced16[5][p[2]] ^
                                     kSliced16[4][p[3]] ^ kSliced16[3][p[4]] ^ kSliced16[2][p[5]] ^
                                     kSliced16[1][p[6]] ^ kSliced16[0][p[7]]);
  }
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable16[(crc ^ *p) & 0xFF]);
  return crc;
}

std::uint32_t Crc32(ByteView data, std::uint32_t crc) {
  crc = ~crc;
  for (std::uint8_t byte : data) crc = (crc >> 8) ^ kTable32[(crc ^ byte) & 0xFF];
  return ~crc;
}

}  // namespace codec
