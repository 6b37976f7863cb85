// Canonical Huffman codes given by their lengths, read high bit first: the
// tables of the LZH methods and of ZOO's method 2, which share the -lh5-
// bit stream.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace codec::lh {

inline constexpr int kMaxCodeLength = 16;

// A canonical code given by its lengths; codes of up to kFastBits bits are
// found in one table step, longer ones by their length's range.
class Huffman {
 public:
  // Single-symbol form: every decode gives symbol and reads no bit.
  void SetSingle(unsigned symbol) { single_ = static_cast<int>(symbol); }
  void Clear() { single_ = kNone; }

  // False when the lengths do not make a complete code (or, with
  // incomplete allowed, when they make an over-full one).
  bool Build(const std::uint8_t* lengths, int symbols, bool incomplete_allowed = false) {
    single_ = kNone;
    std::array<std::uint32_t, kMaxCodeLength + 1> count{};
    for (int s = 0; s < symbols; ++s) {
      if (lengths[s] > kMaxCodeLength) return false;
      ++count[lengths[s]];
    }
    std::uint32_t space = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) space += count[l] << (kMaxCodeLength - l);
    if (space > 1u << kMaxCodeLength || (space != 1u << kMaxCodeLength && !incomplete_allowed)) return false;
    std::array<std::uint32_t, kMaxCodeLength + 1> next_code{};
    std::uint32_t code = 0, index = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) {
      first_[l] = code;
      count_[l] = count[l];
      offset_[l] = index;
      next_code[l] = code;
      index += count[l];
      code = (code + count[l]) << 1;
    }
    sorted_.assign(index, 0);
    fast_.fill(0);
    std::array<std::uint32_t, kMaxCodeLength + 1> placed{};
    for (int s = 0; s < symbols; ++s) {
      const int l = lengths[s];
      if (l == 0) continue;
      sorted_[offset_[l] + placed[l]++] = static_cast<std::uint16_t>(s);
      const std::uint32_t c = next_code[l]++;
      if (l <= kFastBits) {
        const std::uint32_t from = c << (kFastBits - l), to = (c + 1) << (kFastBits - l);
        for (std::uint32_t e = from; e < to; ++e) fast_[e] = static_cast<std::uint16_t>(l << 10 | s);
      }
    }
    if (index > 0) single_ = kTable;
    return true;
  }

  // The next symbol, or -1 where no code matches (or no table was sent).
  template <class BitSource>
  int Decode(BitSource& bits) const {
    if (single_ != kTable) return single_;
    const std::uint32_t peek = bits.Peek(kMaxCodeLength);
    const std::uint16_t entry = fast_[peek >> (kMaxCodeLength - kFastBits)];
    if (entry != 0) {
      bits.Skip(entry >> 10);
      return entry & 1023;
    }
    for (int l = kFastBits + 1; l <= kMaxCodeLength; ++l) {
      const std::uint32_t c = peek >> (kMaxCodeLength - l);
      if (c - first_[l] < count_[l]) {
        bits.Skip(l);
        return sorted_[offset_[l] + c - first_[l]];
      }
    }
    return -1;
  }

 private:
  static constexpr int kFastBits = 12;
  // The symbol every decode gives, or: no code at all, or the table.
  static constexpr int kNone = -1, kTable = -2;
  int single_ = kNone;
  std::array<std::uint16_t, 1 << kFastBits> fast_{};
  std::array<std::uint32_t, kMaxCodeLength + 1> first_{}, count_{}, offset_{};
  std::vector<std::uint16_t> sorted_;
};

}  // namespace codec::lh
