// Method 2 of ZOO: LZ77 over an 8 KiB window with static Huffman codes sent
// per block, high bit first, ended by a block of size 0; decoded into a
// ring a little larger than the window.
#include <algorithm>
#include <array>
#include <vector>

#include "archiver/codecs/zoo_methods.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/lh_huffman.h"

namespace codec::zoo {
namespace {

using lh::Huffman;
using lh::kMaxCodeLength;

constexpr int kLiteralSymbols = 510;  // 256 bytes and match lengths 3..256
constexpr int kDistanceSymbols = 14;
constexpr int kLengthSymbols = 19;

// Past the last packed byte the stream goes on with zero bits; consumed()
// tells how far a reader went, so that a stream running on is caught.
class HighBitsFirst {
 public:
  explicit HighBitsFirst(PackedInput& data) : data_(data) {}

  // n is 1..16.
  unsigned Peek(int n) {
    if (count_ < n) Fill();
    return static_cast<unsigned>(buffer_ >> (64 - n));
  }
  void Skip(int n) {
    buffer_ <<= n;
    count_ -= n;
    consumed_ += static_cast<unsigned>(n);
  }
  unsigned Get(int n) {
    if (n == 0) return 0;
    const unsigned v = Peek(n);
    Skip(n);
    return v;
  }
  std::uint64_t consumed() const { return consumed_; }

 private:
  void Fill() {
    while (count_ <= 56) {
      const std::uint8_t b = data_.Next();
      buffer_ |= static_cast<std::uint64_t>(b) << (56 - count_);
      count_ += 8;
    }
  }

  PackedInput& data_;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
  std::uint64_t consumed_ = 0;
};

// The code-length code and the distance code: lengths in 3 bits with a
// unary extension, and for the former a 2-bit run of zeros after symbol 2.
std::string ReadShortCode(HighBitsFirst& bits, int symbols, int count_bits, int special, Huffman& code) {
  const unsigned n = bits.Get(count_bits);
  if (n == 0) {
    const unsigned v = bits.Get(count_bits);
    if (v >= static_cast<unsigned>(symbols)) return "LZH single code symbol out of range";
    code.SetSingle(v);
    return "";
  }
  if (n > static_cast<unsigned>(symbols)) return "LZH code table too long";
  std::array<std::uint8_t, kLengthSymbols> lengths{};
  int i = 0;
  while (i < static_cast<int>(n)) {
    unsigned c = bits.Get(3);
    if (c == 7) {
      while (bits.Get(1) == 1) {
        if (++c > kMaxCodeLength) return "LZH code length too long";
      }
    }
    lengths[i++] = static_cast<std::uint8_t>(c);
    if (i == special) {
      i += static_cast<int>(bits.Get(2));
      if (i > symbols) return "LZH code table too long";
    }
  }
  if (!code.Build(lengths.data(), symbols)) return "LZH code table is not a complete code";
  return "";
}

std::string ReadLiteralCode(HighBitsFirst& bits, const Huffman& length_code, Huffman& code) {
  const unsigned n = bits.Get(9);
  if (n == 0) {
    const unsigned v = bits.Get(9);
    if (v >= kLiteralSymbols) return "LZH single code symbol out of range";
    code.SetSingle(v);
    return "";
  }
  if (n > kLiteralSymbols) return "LZH code table too long";
  std::array<std::uint8_t, kLiteralSymbols> lengths{};
  int i = 0;
  while (i < static_cast<int>(n)) {
    const int t = length_code.Decode(bits);
    if (t < 0) return "LZH code table is not a complete code";
    int zeros = 0;
    if (t == 0) {
      zeros = 1;
    } else if (t == 1) {
      zeros = 3 + static_cast<int>(bits.Get(4));
    } else if (t == 2) {
      zeros = 20 + static_cast<int>(bits.Get(9));
    } else {
      lengths[i++] = static_cast<std::uint8_t>(t - 2);
      continue;
    }
    if (i + zeros > kLiteralSymbols) return "LZH code table too long";
    i += zeros;  // lengths are already 0
  }
  if (!code.Build(lengths.data(), kLiteralSymbols)) return "LZH code table is not a complete code";
  return "";
}

// The decoded bytes: a ring that holds more than the 8 KiB a match reaches
// back, handed to the sink each time it fills.
class Window {
 public:
  explicit Window(const DataSink& sink) : sink_(sink), ring_(kRing) {}

  void Put(std::uint8_t b) {
    ring_[at_++] = b;
    ++total_;
    if (at_ == kRing) Flush();
  }
  void Copy(std::size_t distance, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) Put(ring_[(at_ - distance) & (kRing - 1)]);
  }
  // Hands on what is not yet handed on; false once the sink refused.
  bool Flush() {
    if (!stopped_ && at_ > flushed_) stopped_ = !sink_(ByteView(ring_).subspan(flushed_, at_ - flushed_));
    if (at_ == kRing) at_ = 0;
    flushed_ = at_;
    return !stopped_;
  }
  bool stopped() const { return stopped_; }
  std::uint64_t total() const { return total_; }

 private:
  static constexpr std::size_t kRing = 64 * 1024;
  const DataSink& sink_;
  Bytes ring_;
  std::size_t at_ = 0, flushed_ = 0;
  std::uint64_t total_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::string DecodeLzh(PackedInput& packed, std::uint32_t size, const DataSink& sink) {
  Window out(sink);
  HighBitsFirst bits(packed);
  // zoo ends every stream with a zero block size inside the data; reading
  // well past the end means the data was cut or is not LZH.
  const std::uint64_t bit_limit = packed.size() * 8 + 64;
  Huffman length_code, literal_code, distance_code;
  for (;;) {
    const unsigned symbols = bits.Get(16);
    if (symbols == 0) {
      // The end block lies inside the data, and only its last byte's
      // padding may follow it.
      if (bits.consumed() > packed.size() * 8) return "LZH data ends inside a block";
      const std::uint64_t used = (bits.consumed() + 7) / 8;
      if (used < packed.size()) return ByteCount(packed.size() - used) + " of LZH data after the end block";
      return out.Flush() ? "" : "stopped";
    }
    if (bits.consumed() > bit_limit) return "LZH data runs past its end";
    std::string error = ReadShortCode(bits, kLengthSymbols, 5, 3, length_code);
    if (error.empty()) error = ReadLiteralCode(bits, length_code, literal_code);
    if (error.empty()) error = ReadShortCode(bits, kDistanceSymbols, 4, -1, distance_code);
    if (!error.empty()) return error;
    for (unsigned k = 0; k < symbols; ++k) {
      if (bits.consumed() > bit_limit) return "LZH data runs past its end";
      if (out.stopped()) return "stopped";
      const int c = literal_code.Decode(bits);
      if (c < 0) return "LZH code does not match";
      if (c < 256) {
        if (out.total() >= size) return "LZH data gives more than the member's size";
        out.Put(static_cast<std::uint8_t>(c));
        continue;
      }
      const std::size_t length = static_cast<std::size_t>(c) - 253;
      const int d = distance_code.Decode(bits);
      if (d < 0) return "LZH code does not match";
      const unsigned j = static_cast<unsigned>(d);
      const std::size_t distance = (j <= 1 ? j : (1u << (j - 1)) + bits.Get(static_cast<int>(j) - 1)) + 1;
      if (distance > out.total()) return "LZH match reaches before the start of the file";
      if (size - out.total() < length) return "LZH data gives more than the member's size";
      out.Copy(distance, length);
    }
  }
}

}  // namespace codec::zoo
