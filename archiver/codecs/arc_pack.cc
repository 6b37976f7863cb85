// Encoders of the ARC and PAK writers: RLE90 and the LZW of methods 8 and 9,
// fed a piece at a time.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "archiver/codecs/arc_methods.h"

namespace codec::arc {

void Rle90Encoder::Flush(Bytes& out) {
  if (run_ == 0) return;
  const auto c = static_cast<std::uint8_t>(byte_);
  out.push_back(c);
  if (run_ == 2) {
    out.push_back(c);
  } else if (run_ >= 3) {
    out.push_back(0x90);
    out.push_back(static_cast<std::uint8_t>(run_));
  }
  run_ = 0;
}

void Rle90Encoder::Put(ByteView data, Bytes& out) {
  const std::uint8_t* at = data.data();
  const std::uint8_t* const end = at + data.size();
  while (at < end) {
    const std::uint8_t b = *at;
    if (b == 0x90) {
      // A literal 90 is always 90 00; runs of it are not compressed.
      Flush(out);
      byte_ = -1;
      out.push_back(0x90);
      out.push_back(0x00);
      ++at;
      continue;
    }
    if (b != byte_) {
      Flush(out);
      byte_ = b;
    }
    const std::uint8_t* same = at;
    while (same < end && *same == b) ++same;
    std::size_t n = static_cast<std::size_t>(same - at);
    at = same;
    // A count byte holds at most 255: a longer run goes on as a new one.
    while (n > 0) {
      const std::size_t take = std::min(n, 255 - run_);
      run_ += take;
      n -= take;
      if (run_ == 255) Flush(out);
    }
  }
}

void Rle90Encoder::Finish(Bytes& out) {
  Flush(out);
  byte_ = -1;
}

LzwEncoder::LzwEncoder(int max_width, bool restart)
    : max_width_(max_width),
      restart_(restart),
      table_size_(1u << max_width),
      // Four slots for each code keep the probes short.
      slots_(table_size_ * 4),
      keys_(slots_, 0),
      codes_(slots_, 0) {}

std::uint32_t LzwEncoder::Slot(std::uint32_t key) const {
  std::uint32_t h = (key * 2654435761u) >> (32 - (max_width_ + 2));
  while (keys_[h] != 0 && keys_[h] != key) h = (h + 1) & (slots_ - 1);
  return h;
}

void LzwEncoder::Code(std::uint32_t code, Bytes& out) {
  acc_ |= static_cast<std::uint64_t>(code) << acc_bits_;
  acc_bits_ += width_;
  while (acc_bits_ >= 8) {
    out.push_back(static_cast<std::uint8_t>(acc_));
    ++written_;
    acc_ >>= 8;
    acc_bits_ -= 8;
  }
}

void LzwEncoder::Put(ByteView data, Bytes& out) {
  for (std::uint8_t b : data) {
    if (cur_ < 0) {
      cur_ = b;
      continue;
    }
    // Keys are stored plus one so that 0 marks an empty slot.
    const std::uint32_t key = (static_cast<std::uint32_t>(cur_) << 8 | b) + 1;
    const std::uint32_t slot = Slot(key);
    if (keys_[slot] == key) {
      cur_ = codes_[slot];
      continue;
    }
    Code(static_cast<std::uint32_t>(cur_), out);
    ++since_clear_;
    // Write, then widen, then add: in this order the width changes after
    // 256, 768, 1792 (and 3840) codes, where the reader expects it.
    if (next_ >= (1u << width_) && width_ < max_width_) ++width_;
    if (next_ < table_size_) {
      keys_[slot] = key;
      codes_[slot] = static_cast<std::uint16_t>(next_++);
      if (next_ == table_size_ && restart_) {
        // CLEAR, then zero codes to the end of the reader's group of 8.
        Code(256, out);
        ++since_clear_;
        for (; since_clear_ % 8 != 0; ++since_clear_) Code(0, out);
        cleared_ = true;
        std::fill(keys_.begin(), keys_.end(), 0);
        next_ = 257;
        width_ = 9;
        since_clear_ = 0;
      }
    }
    cur_ = b;
  }
}

void LzwEncoder::Finish(Bytes& out) {
  if (cur_ < 0) return;
  Code(static_cast<std::uint32_t>(cur_), out);
  cur_ = -1;
  if (acc_bits_ > 0) {
    out.push_back(static_cast<std::uint8_t>(acc_));
    ++written_;
    acc_ = 0;
    acc_bits_ = 0;
  }
}

Bytes PackRle90(ByteView data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 8 + 16);
  Rle90Encoder rle;
  rle.Put(data, out);
  rle.Finish(out);
  return out;
}

Bytes PackLzw(ByteView data, int max_width, bool restart) {
  Bytes out;
  LzwEncoder lzw(max_width, restart);
  lzw.Put(data, out);
  lzw.Finish(out);
  return out;
}

}  // namespace codec::arc
