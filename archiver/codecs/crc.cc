// Table-driven CRC-16 and CRC-32.
#include "archiver/codecs/crc.h"

#include <array>

namespace codec {
namespace {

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

}  // namespace

std::uint16_t Crc16(ByteView data, std::uint16_t crc) {
  for (std::uint8_t byte : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable16[(crc ^ byte) & 0xFF]);
  return crc;
}

std::uint32_t Crc32(ByteView data, std::uint32_t crc) {
  crc = ~crc;
  for (std::uint8_t byte : data) crc = (crc >> 8) ^ kTable32[(crc ^ byte) & 0xFF];
  return ~crc;
}

}  // namespace codec
