// Encoders of the ARC and PAK writers: RLE90 and the LZW of methods 8 and 9.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "archiver/codecs/arc_methods.h"

namespace codec::arc {

Bytes PackRle90(ByteView data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 8 + 16);
  std::size_t i = 0;
  while (i < data.size()) {
    const std::uint8_t c = data[i];
    std::size_t run = 1;
    while (i + run < data.size() && data[i + run] == c) ++run;
    i += run;
    if (c == 0x90) {
      // A literal 90 is always 90 00; runs of it are not compressed.
      for (; run > 0; --run) {
        out.push_back(0x90);
        out.push_back(0x00);
      }
      continue;
    }
    while (run > 0) {
      const std::size_t k = std::min<std::size_t>(run, 255);
      out.push_back(c);
      if (k == 2) {
        out.push_back(c);
      } else if (k >= 3) {
        out.push_back(0x90);
        out.push_back(static_cast<std::uint8_t>(k));
      }
      run -= k;
    }
  }
  return out;
}

Bytes PackLzw(ByteView data, int max_width, bool restart) {
  Bytes out;
  if (data.empty()) return out;
  const std::uint32_t table_size = 1u << max_width;
  // (prefix code, byte) -> code, open addressing with linear probing; the
  // table is four times the number of codes, so probes stay short.
  const std::uint32_t slots = table_size * 4;
  std::vector<std::uint32_t> keys(slots, 0);
  std::vector<std::uint16_t> codes(slots, 0);
  auto slot_of = [&](std::uint32_t key) {
    std::uint32_t h = (key * 2654435761u) >> (32 - (max_width + 2));
    while (keys[h] != 0 && keys[h] != key) h = (h + 1) & (slots - 1);
    return h;
  };
  std::uint64_t acc = 0;
  int acc_bits = 0;
  int width = 9;
  auto put = [&](std::uint32_t code) {
    acc |= static_cast<std::uint64_t>(code) << acc_bits;
    acc_bits += width;
    while (acc_bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      acc_bits -= 8;
    }
  };
  std::uint32_t next = 257;
  std::uint32_t written = 0;  // codes since the start or the last CLEAR
  std::uint32_t cur = data[0];
  for (std::size_t i = 1; i < data.size(); ++i) {
    const std::uint8_t b = data[i];
    // Keys are stored plus one so that 0 marks an empty slot.
    const std::uint32_t key = (cur << 8 | b) + 1;
    const std::uint32_t slot = slot_of(key);
    if (keys[slot] == key) {
      cur = codes[slot];
      continue;
    }
    put(cur);
    ++written;
    // Write, then widen, then add: in this order the width changes after
    // 256, 768, 1792 (and 3840) codes, where the reader expects it.
    if (next >= (1u << width) && width < max_width) ++width;
    if (next < table_size) {
      keys[slot] = key;
      codes[slot] = static_cast<std::uint16_t>(next++);
      if (next == table_size && restart) {
        // CLEAR, then zero codes to the end of the reader's group of 8.
        put(256);
        ++written;
        for (; written % 8 != 0; ++written) put(0);
        std::fill(keys.begin(), keys.end(), 0);
        next = 257;
        width = 9;
        written = 0;
      }
    }
    cur = b;
  }
  put(cur);
  if (acc_bits > 0) out.push_back(static_cast<std::uint8_t>(acc));
  return out;
}

}  // namespace codec::arc
