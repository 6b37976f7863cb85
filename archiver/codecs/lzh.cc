// The LZH reader: the member headers of levels 0 to 3, then each member's
// data decoded a buffer at a time by its method.
#include "archiver/codecs/lzh.h"

#include "archiver/codecs/coverage.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/lh_huffman.h"
#include "archiver/codecs/listing_support.h"
#include "archiver/codecs/names.h"
#include "archiver/codecs/piece_input.h"

namespace codec {
namespace {

// ------------------------------------------------------------ input

// The packed data of one member is read this much at a time.
constexpr std::size_t kInputPiece = 1 << 16;

// Bits high first. Past the end the stream goes on with zero bits, as the
// decoders look ahead; overrun() tells when a symbol really took them.
class Bits {
 public:
  explicit Bits(PieceInput& input, std::uint64_t length_bits) : input_(input), limit_(length_bits) {}

  // n is 0..32.
  std::uint32_t Peek(int n) {
    if (n == 0) return 0;
    if (count_ < n) Fill();
    return static_cast<std::uint32_t>(buffer_ >> (64 - n));
  }
  void Skip(int n) {
    buffer_ <<= n;
    count_ -= n;
    consumed_ += static_cast<unsigned>(n);
  }
  std::uint32_t Get(int n) {
    const std::uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  bool overrun() const { return consumed_ > limit_; }

 private:
  void Fill() {
    while (count_ <= 56) {
      const int b = input_.Next();
      buffer_ |= static_cast<std::uint64_t>(b < 0 ? 0 : b) << (56 - count_);
      count_ += 8;
    }
  }

  PieceInput& input_;
  std::uint64_t limit_;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
  std::uint64_t consumed_ = 0;
};

// ------------------------------------------------------------ output

// The history window and the pieces given to the sink, with the count and
// the CRC of what went out.
class WindowOutput {
 public:
  // window is a power of two; the history starts filled with fill and the
  // write position at start (the LArc methods address the window itself).
  WindowOutput(const DataSink& sink, std::uint64_t size, std::size_t window, std::uint8_t fill, std::size_t start = 0)
      : sink_(sink), size_(size), ring_(window, fill), mask_(window - 1), pos_(start), piece_(kPiece) {}

  std::uint64_t left() const { return size_ - done_; }
  std::uint64_t done() const { return done_; }
  bool stopped() const { return stopped_; }
  std::uint16_t crc() const { return crc_; }
  std::size_t window() const { return ring_.size(); }
  std::uint8_t* ring() { return ring_.data(); }

  void Put(std::uint8_t b) {
    ring_[pos_ & mask_] = b;
    ++pos_;
    piece_[filled_++] = b;
    ++done_;
    if (filled_ == kPiece) Flush();
  }
  // The byte distance back, 1 being the last one written.
  std::uint8_t Back(std::size_t distance) const { return ring_[(pos_ - distance) & mask_]; }
  // Copies length bytes from distance back, never past the member's size.
  void Copy(std::size_t distance, std::uint64_t length) {
    length = std::min(length, left());
    // In runs of at most the distance, each read from bytes already
    // written; a copy that overlaps itself repeats a pattern, so its later
    // runs may reach back by a multiple of the distance and grow.
    std::size_t back = distance, copied = 0;
    const std::size_t window = ring_.size();
    while (length > 0) {
      const std::size_t from = (pos_ - back) & mask_, to = pos_ & mask_;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({length, back, window - from, window - to, kPiece - filled_}));
      std::memmove(ring_.data() + to, ring_.data() + from, n);
      std::memcpy(piece_.data() + filled_, ring_.data() + to, n);
      pos_ += n;
      filled_ += n;
      done_ += n;
      length -= n;
      copied += n;
      if (filled_ == kPiece) Flush();
      back = distance * ((copied + distance) / distance);
      while (back > window) back -= distance;
    }
  }
  // Copies length bytes from window position from on (the LArc methods).
  void CopyFrom(std::size_t from, std::uint64_t length) {
    length = std::min(length, left());
    for (std::uint64_t i = 0; i < length; ++i) Put(ring_[(from + i) & mask_]);
  }
  void Flush() {
    if (filled_ == 0) return;
    const ByteView piece(piece_.data(), filled_);
    crc_ = Crc16(piece, crc_);
    if (!stopped_ && !sink_(piece)) stopped_ = true;
    filled_ = 0;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 16;
  const DataSink& sink_;
  std::uint64_t size_;
  std::vector<std::uint8_t> ring_;
  std::size_t mask_, pos_;
  std::vector<std::uint8_t> piece_;
  std::size_t filled_ = 0;
  std::uint64_t done_ = 0;
  std::uint16_t crc_ = 0;
  bool stopped_ = false;
};

// ------------------------------------------------------------ -lh4- .. -lhx-

using lh::Huffman;
using lh::kMaxCodeLength;

struct BlockMethod {
  std::size_t window;
  int position_symbols;  // NP
  int position_bits;     // the width of the position table's count
  int main_symbols;      // NC
  bool lhark;            // LHARK's own lengths and positions under "-lh7-"
};

constexpr int kPreSymbols = 19;

// The pre-table and the position table: lengths in 3 bits with a unary
// extension, and for the pre-table a 2-bit run of zeros after entry 2.
std::string ReadShortTable(Bits& bits, int symbols, int count_bits, bool pre, Huffman& code) {
  const std::uint32_t n = bits.Get(count_bits);
  if (n == 0) {
    const std::uint32_t v = bits.Get(count_bits);
    if (v >= static_cast<std::uint32_t>(symbols)) return "LZH single code symbol out of range";
    code.SetSingle(v);
    return "";
  }
  if (n > static_cast<std::uint32_t>(symbols)) return "LZH code table too long";
  std::array<std::uint8_t, 64> lengths{};
  std::uint32_t i = 0;
  while (i < n) {
    std::uint32_t len = bits.Get(3);
    if (len == 7) {
      while (bits.Get(1) == 1) {
        if (++len > kMaxCodeLength) return "LZH code length too long";
      }
    }
    lengths[i++] = static_cast<std::uint8_t>(len);
    if (pre && i == 3) {
      i += bits.Get(2);
      if (i > n) return "LZH code table too long";
    }
  }
  if (!code.Build(lengths.data(), symbols)) return "LZH code table is not a complete code";
  return "";
}

std::string ReadMainTable(Bits& bits, int symbols, const Huffman& pre, Huffman& code) {
  const std::uint32_t n = bits.Get(9);
  if (n == 0) {
    const std::uint32_t v = bits.Get(9);
    if (v >= static_cast<std::uint32_t>(symbols)) return "LZH single code symbol out of range";
    code.SetSingle(v);
    return "";
  }
  if (n > static_cast<std::uint32_t>(symbols)) return "LZH code table too long";
  std::array<std::uint8_t, 512> lengths{};
  std::uint32_t i = 0;
  while (i < n) {
    const int t = pre.Decode(bits);
    if (t < 0) return "LZH code table is not a complete code";
    std::uint32_t zeros;
    if (t == 0) {
      zeros = 1;
    } else if (t == 1) {
      zeros = 3 + bits.Get(4);
    } else if (t == 2) {
      zeros = 20 + bits.Get(9);
    } else {
      lengths[i++] = static_cast<std::uint8_t>(t - 2);
      continue;
    }
    if (i + zeros > n) return "LZH code table too long";
    i += zeros;
  }
  if (!code.Build(lengths.data(), symbols)) return "LZH code table is not a complete code";
  return "";
}

std::string DecodeBlocks(Bits& bits, WindowOutput& out, const BlockMethod& m) {
  // Three tables of up to 512 symbols: kept off the stack of the caller's
  // thread, which may be small.
  auto pre = std::make_unique<Huffman>(), main = std::make_unique<Huffman>(), position = std::make_unique<Huffman>();
  while (out.left() > 0) {
    std::uint32_t symbols = bits.Get(16);
    if (bits.overrun()) return "LZH data ends early";
    if (symbols == 0) return "LZH block without symbols";
    std::string error = ReadShortTable(bits, kPreSymbols, 5, true, *pre);
    if (error.empty()) error = ReadMainTable(bits, m.main_symbols, *pre, *main);
    if (error.empty()) error = ReadShortTable(bits, m.position_symbols, m.position_bits, false, *position);
    if (!error.empty()) return error;
    for (; symbols > 0 && out.left() > 0; --symbols) {
      const int c = main->Decode(bits);
      if (c < 0) return "LZH code does not match";
      if (c < 256) {
        if (bits.overrun()) return "LZH data ends early";
        out.Put(static_cast<std::uint8_t>(c));
        continue;
      }
      std::uint64_t length;
      if (!m.lhark) {
        length = static_cast<std::uint64_t>(c) - 253;
      } else if (c < 264) {
        length = static_cast<std::uint64_t>(c) - 253;
      } else if (c < 288) {
        const int q = (c - 260) / 4;
        length = ((4u + static_cast<unsigned>(c % 4)) << q) + bits.Get(q) + 3;
      } else {
        length = 514;
      }
      const int k = position->Decode(bits);
      if (k < 0) return "LZH code does not match";
      std::uint64_t p;
      if (!m.lhark) {
        p = k <= 1 ? static_cast<std::uint64_t>(k) : (1ull << (k - 1)) + bits.Get(k - 1);
      } else if (k < 4) {
        p = static_cast<std::uint64_t>(k);
      } else {
        const int q = (k - 2) / 2;
        if (q > 31) return "LZH match reaches beyond the window";
        p = (static_cast<std::uint64_t>(2 + k % 2) << q) + bits.Get(q);
      }
      if (bits.overrun()) return "LZH data ends early";
      if (p >= m.window) return "LZH match reaches beyond the window";
      out.Copy(static_cast<std::size_t>(p) + 1, length);
    }
    if (out.stopped()) return "stopped";
  }
  return "";
}

// ------------------------------------------------------------ -lh1-

// LZSS with an adaptive Huffman code for literals and lengths, rebuilt
// after every symbol, and a fixed code for the upper bits of positions.
class AdaptiveTree {
 public:
  static constexpr int kSymbols = 314, kNodes = 2 * kSymbols - 1, kRoot = kNodes - 1;

  AdaptiveTree() {
    for (int s = 0; s < kSymbols; ++s) {
      freq_[s] = 1;
      child_[s] = s + kNodes;
      parent_[s + kNodes] = s;
    }
    int i = 0;
    for (int x = kSymbols; x <= kRoot; ++x) {
      freq_[x] = freq_[i] + freq_[i + 1];
      child_[x] = i;
      parent_[i] = parent_[i + 1] = x;
      i += 2;
    }
    freq_[kNodes] = 0xFFFF;
    parent_[kRoot] = 0;
  }

  int Decode(Bits& bits) {
    int x = child_[kRoot];
    while (x < kNodes) x = child_[x + static_cast<int>(bits.Get(1))];
    const int symbol = x - kNodes;
    Update(symbol);
    return symbol;
  }

 private:
  void SetParent(int c, int p) {
    parent_[c] = p;
    if (c < kNodes) parent_[c + 1] = p;
  }

  void Update(int s) {
    if (freq_[kRoot] == 0x8000) Rebuild();
    int x = parent_[s + kNodes];
    do {
      const unsigned k = ++freq_[x];
      if (k > freq_[x + 1]) {
        int y = x + 1;
        while (k > freq_[y + 1]) ++y;
        freq_[x] = freq_[y];
        freq_[y] = k;
        const int a = child_[x], b = child_[y];
        child_[x] = b;
        child_[y] = a;
        SetParent(a, y);
        SetParent(b, x);
        x = y;
      }
      x = parent_[x];
    } while (x != 0);
  }

  void Rebuild() {
    int j = 0;
    for (int x = 0; x < kNodes; ++x) {
      if (child_[x] >= kNodes) {
        freq_[j] = (freq_[x] + 1) / 2;
        child_[j] = child_[x];
        ++j;
      }
    }
    int i = 0;
    for (j = kSymbols; j < kNodes; ++j) {
      const unsigned f = freq_[i] + freq_[i + 1];
      int k = j - 1;
      while (f < freq_[k]) --k;
      ++k;
      for (int m = j; m > k; --m) {
        freq_[m] = freq_[m - 1];
        child_[m] = child_[m - 1];
      }
      freq_[k] = f;
      child_[k] = i;
      i += 2;
    }
    for (int x = 0; x < kNodes; ++x) SetParent(child_[x], x);
  }

  std::array<unsigned, kNodes + 1> freq_{};
  std::array<int, kNodes> child_{};
  std::array<int, kNodes + kSymbols> parent_{};
};

std::string DecodeLh1(Bits& bits, WindowOutput& out) {
  auto tree = std::make_unique<AdaptiveTree>();
  // The upper six bits of a position: 1 code of 3 bits, 3 of 4, 8 of 5, 12
  // of 6, 24 of 7 and 16 of 8, canonical.
  std::array<std::uint8_t, 64> lengths{};
  const int per_length[] = {1, 3, 8, 12, 24, 16};
  int u = 0;
  for (int l = 0; l < 6; ++l) {
    for (int n = 0; n < per_length[l]; ++n) lengths[u++] = static_cast<std::uint8_t>(l + 3);
  }
  auto upper = std::make_unique<Huffman>();
  upper->Build(lengths.data(), 64);
  while (out.left() > 0) {
    const int c = tree->Decode(bits);
    if (c < 256) {
      if (bits.overrun()) return "LZH data ends early";
      out.Put(static_cast<std::uint8_t>(c));
    } else {
      const int high = upper->Decode(bits);
      const std::size_t p = static_cast<std::size_t>(high) * 64 + bits.Get(6);
      if (bits.overrun()) return "LZH data ends early";
      out.Copy(p + 1, static_cast<std::uint64_t>(c) - 253);
    }
    if (out.stopped()) return "stopped";
  }
  return "";
}

// ------------------------------------------------------------ LArc

std::string DecodeLzs(Bits& bits, WindowOutput& out) {
  while (out.left() > 0) {
    if (bits.Get(1) == 1) {
      const std::uint8_t b = static_cast<std::uint8_t>(bits.Get(8));
      if (bits.overrun()) return "LZH data ends early";
      out.Put(b);
    } else {
      const std::size_t from = bits.Get(11);
      const std::uint64_t length = bits.Get(4) + 2;
      if (bits.overrun()) return "LZH data ends early";
      out.CopyFrom(from, length);
    }
    if (out.stopped()) return "stopped";
  }
  return "";
}

void FillLz5Window(std::uint8_t* ring) {
  for (int v = 0; v < 256; ++v) std::memset(ring + 13 * v, v, 13);
  for (int v = 0; v < 256; ++v) ring[3328 + v] = static_cast<std::uint8_t>(v);
  for (int v = 0; v < 256; ++v) ring[3584 + v] = static_cast<std::uint8_t>(255 - v);
  std::memset(ring + 3840, 0x00, 128);
  std::memset(ring + 3968, 0x20, 110);
  // 4078 on is written before it can be read; the fill is kept as it is.
}

std::string DecodeLz5(PieceInput& input, WindowOutput& out) {
  while (out.left() > 0) {
    const int flags = input.Next();
    if (flags < 0) return "LZH data ends early";
    for (int item = 0; item < 8 && out.left() > 0; ++item) {
      if (flags & (1 << item)) {
        const int b = input.Next();
        if (b < 0) return "LZH data ends early";
        out.Put(static_cast<std::uint8_t>(b));
        continue;
      }
      const int b0 = input.Next(), b1 = input.Next();
      if (b1 < 0) return "LZH data ends early";
      out.CopyFrom(static_cast<std::size_t>(b0 | (b1 & 0xF0) << 4), static_cast<std::uint64_t>(b1 & 0x0F) + 3);
    }
    if (out.stopped()) return "stopped";
  }
  return "";
}

// ------------------------------------------------------------ -pm2-

// PMarc 2: a main code of up to 29 symbols and a position code of up to 8,
// resent at fixed points of the output; literals are indices into a list of
// byte values kept in order of last use.
class Pm2 {
 public:
  Pm2(Bits& bits, WindowOutput& out) : bits_(bits), out_(out) {
    int n = 0;
    for (int v = 0x20; v < 0x80; ++v) recent_[n++] = static_cast<std::uint8_t>(v);
    for (int v = 0x00; v < 0x20; ++v) recent_[n++] = static_cast<std::uint8_t>(v);
    for (int v = 0xA0; v < 0xE0; ++v) recent_[n++] = static_cast<std::uint8_t>(v);
    for (int v = 0x80; v < 0xA0; ++v) recent_[n++] = static_cast<std::uint8_t>(v);
    for (int v = 0xE0; v < 0x100; ++v) recent_[n++] = static_cast<std::uint8_t>(v);
  }

  std::string Run() {
    bits_.Get(1);
    std::string error = ReadMain();
    if (error.empty()) error = ReadPositions(5);
    if (!error.empty()) return error;
    static const std::uint8_t kLiteralBase[8] = {0, 8, 16, 32, 64, 96, 128, 192};
    static const std::uint8_t kLiteralBits[8] = {3, 3, 4, 5, 5, 5, 6, 6};
    static const std::uint16_t kLengthBase[6] = {17, 25, 33, 65, 129, 256};
    static const std::uint8_t kLengthBits[6] = {3, 3, 5, 6, 7, 0};
    while (out_.left() > 0) {
      const int m = main_.Decode(bits_);
      if (m < 0) return "PMarc code does not match";
      if (m < 8) {
        const unsigned index = kLiteralBase[m] + bits_.Get(kLiteralBits[m]);
        if (bits_.overrun()) return "LZH data ends early";
        error = Emit(recent_[index]);
        if (!error.empty()) return error;
        continue;
      }
      const int c = m - 8;
      const std::uint64_t length = c < 15 ? static_cast<std::uint64_t>(c) + 2 : kLengthBase[c - 15] + bits_.Get(kLengthBits[c - 15]);
      std::size_t p = 0;
      if (c == 0) {
        p = bits_.Get(6);
      } else if (c < 20) {
        const int k = position_.Decode(bits_);
        if (k < 0) return "PMarc code does not match";
        p = k == 0 ? bits_.Get(6) : (std::size_t{1} << (k + 5)) + bits_.Get(k + 5);
      }
      if (bits_.overrun()) return "LZH data ends early";
      for (std::uint64_t i = 0; i < length && out_.left() > 0; ++i) {
        error = Emit(out_.Back(p + 1));
        if (!error.empty()) return error;
      }
    }
    return "";
  }

 private:
  std::string Emit(std::uint8_t b) {
    out_.Put(b);
    std::uint8_t* at = std::find(recent_.begin(), recent_.end(), b);
    std::memmove(recent_.data() + 1, recent_.data(), static_cast<std::size_t>(at - recent_.data()));
    recent_[0] = b;
    if (out_.stopped()) return "stopped";
    // The tables change at fixed points of the output, also inside a copy.
    const std::uint64_t done = out_.done();
    if (done == 1024) return ReadPositions(6);
    if (done == 2048) return ReadPositions(7);
    if (done == 4096) {
      std::string error;
      if (bits_.Get(1) == 1) error = ReadMain();
      return error.empty() ? ReadPositions(8) : error;
    }
    if (done >= 8192 && done % 4096 == 0 && bits_.Get(1) == 1) {
      std::string error = ReadMain();
      return error.empty() ? ReadPositions(8) : error;
    }
    return "";
  }

  std::string ReadMain() {
    const unsigned n = bits_.Get(5), m = bits_.Get(3);
    positions_needed_ = n >= 10 && !(n == 29 && m == 0);
    if (n == 0 || n > 29) return "PMarc code table out of range";
    if (m == 0) {
      main_.SetSingle(n - 1);
      return "";
    }
    const int w = static_cast<int>(bits_.Get(3));
    std::array<std::uint8_t, 29> lengths{};
    for (unsigned s = 0; s < n; ++s) {
      const unsigned v = bits_.Get(w);
      lengths[s] = static_cast<std::uint8_t>(v == 0 ? 0 : m + v - 1);
    }
    return Build(lengths.data(), static_cast<int>(n), main_);
  }

  std::string ReadPositions(int c) {
    if (!positions_needed_) return "";
    std::array<std::uint8_t, 8> lengths{};
    for (int s = 0; s < c; ++s) lengths[s] = static_cast<std::uint8_t>(bits_.Get(3));
    return Build(lengths.data(), c, position_);
  }

  std::string Build(const std::uint8_t* lengths, int n, Huffman& code) {
    int used = 0, last = 0;
    for (int s = 0; s < n; ++s) {
      if (lengths[s] != 0) {
        ++used;
        last = s;
      }
    }
    if (bits_.overrun()) return "LZH data ends early";
    if (used == 1) {
      code.SetSingle(static_cast<unsigned>(last));
      return "";
    }
    if (!code.Build(lengths, n, true)) return "PMarc code table is over-full";
    return "";
  }

  Bits& bits_;
  WindowOutput& out_;
  std::array<std::uint8_t, 256> recent_{};
  Huffman main_, position_;
  bool positions_needed_ = false;
};

// ------------------------------------------------------------ headers

bool Method(const LzhEntry& e, const char* id) { return std::memcmp(e.method, id, 5) == 0; }

// "-lh5-", "-lz5-", "-pm2-" and the like: the field every level has at
// offset 2.
bool LooksLikeMethod(ByteView data, std::size_t at) {
  if (at > data.size() || data.size() - at < 7 || data[at + 2] != '-' || data[at + 6] != '-') return false;
  for (std::size_t i = 3; i < 6; ++i) {
    const std::uint8_t c = data[at + i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

constexpr std::size_t kMaxHeader = 1 << 20;  // level 3 and the extended headers of level 1

// Reads exactly n bytes at offset into out; false when the file is shorter.
bool ReadExactly(const ReadAt& read, std::uint64_t offset, std::size_t n, Bytes& out) {
  const std::size_t had = out.size();
  out.resize(had + n);
  return read(offset, out.data() + had, n) == n;
}

// What the extended headers say.
struct Extended {
  std::optional<Bytes> file;
  Bytes dir, utf16_file, utf16_dir;
  std::string comment;
  std::optional<std::uint16_t> attributes, mode;
  std::optional<std::uint32_t> unix_time, code_page;
  std::optional<std::int64_t> filetime;  // as Unix time
  std::optional<std::uint64_t> wide_packed, wide_size;
  std::optional<std::size_t> crc_at;
};

std::uint32_t Field(ByteView data, std::size_t at, unsigned width) {
  return width == 2 ? *Get16(data, at) : *Get32(data, at);
}

// The chain of extended headers in header from at on, the first of length
// first; each is a type, its data and the next one's length (2 or 4 bytes).
// Gives the bytes the chain takes, or nothing when a length runs past the
// header or is too small to hold its own fields.
std::optional<std::size_t> ReadExtended(ByteView header, std::size_t at, std::size_t first, unsigned width,
                                        Extended& ext) {
  std::size_t next = first, total = 0;
  while (next != 0) {
    if (next < 1 + width || at > header.size() || header.size() - at < next) return std::nullopt;
    const std::uint8_t type = header[at];
    const ByteView body = header.subspan(at + 1, next - 1 - width);
    switch (type) {
      case 0x00:
        if (body.size() >= 2) ext.crc_at = at + 1;
        break;
      case 0x01:
        ext.file = Bytes(body.begin(), body.end());
        break;
      case 0x02:
        ext.dir.assign(body.begin(), body.end());
        break;
      case 0x3F:
        ext.comment.assign(body.begin(), body.end());
        break;
      case 0x40:
        if (body.size() >= 2) ext.attributes = *Get16(body, 0);
        break;
      case 0x41:
        if (body.size() >= 16) {
          const std::uint64_t write = *Get64(body, 8);
          if (write >= 116444736000000000ull) {
            ext.filetime = static_cast<std::int64_t>((write - 116444736000000000ull) / 10000000);
          }
        }
        break;
      case 0x42:
        if (body.size() >= 16) {
          ext.wide_packed = Get64(body, 0);
          ext.wide_size = Get64(body, 8);
        }
        break;
      case 0x44:
        ext.utf16_file.assign(body.begin(), body.end());
        break;
      case 0x45:
        ext.utf16_dir.assign(body.begin(), body.end());
        break;
      case 0x46:
        if (body.size() >= 4) ext.code_page = Get32(body, 0);
        break;
      case 0x50:
        if (body.size() >= 2) ext.mode = Get16(body, 0);
        break;
      case 0x54:
        if (body.size() >= 4) ext.unix_time = Get32(body, 0);
        break;
      default:
        break;
    }
    total += next;
    const std::size_t following = Field(header, at + next - width, width);
    at += next;
    next = following;
  }
  return total;
}

// The header CRC is taken over the whole header with its own field zero.
bool HeaderCrcMatches(ByteView header, std::size_t crc_at) {
  const std::uint8_t zero[2] = {0, 0};
  std::uint16_t crc = Crc16(header.subspan(0, crc_at));
  crc = Crc16(ByteView(zero, 2), crc);
  crc = Crc16(header.subspan(crc_at + 2), crc);
  return crc == *Get16(header, crc_at);
}

std::uint8_t HeaderSum(ByteView header, std::size_t size) {
  std::uint8_t sum = 0;
  for (std::size_t i = 2; i < size; ++i) sum = static_cast<std::uint8_t>(sum + header[i]);
  return sum;
}

// The name field of levels 0 and 1: an Amiga archiver puts the file comment
// after a 0 byte in it.
void SplitNameField(ByteView field, Bytes& name, std::string& comment) {
  const auto nul = std::find(field.begin(), field.end(), 0);
  name.assign(field.begin(), nul);
  if (nul != field.end()) comment.assign(nul + 1, field.end());
}

// A byte name or directory as a path: its parts split at 0xFF, and at
// "\\" where that separates, but never inside a Shift-JIS letter; each part
// decoded by page.
std::string BytePath(const Bytes& bytes, bool backslashes, CodePage page) {
  std::string path, part;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t c = bytes[i];
    if (page == CodePage::kCp932 && IsShiftJisLead(c) && i + 1 < bytes.size() && bytes[i + 1] >= 0x40 &&
        bytes[i + 1] <= 0xFC && bytes[i + 1] != 0x7F) {
      part += static_cast<char>(c);
      part += static_cast<char>(bytes[++i]);
    } else if (c == 0xFF || (c == '\\' && backslashes)) {
      path += NameFromCodePage(part, page) + '/';
      part.clear();
    } else {
      part += static_cast<char>(c);
    }
  }
  return path + NameFromCodePage(part, page);
}

// A UTF-16LE name or directory (0xFFFF after each part) as a path; nothing
// when it is absent or not well-formed, so that the byte name serves.
std::optional<std::string> Utf16Path(const Bytes& wide) {
  if (wide.empty()) return std::nullopt;
  std::string path;
  std::size_t begin = 0;
  for (std::size_t i = 0; i + 1 < wide.size(); i += 2) {
    if (wide[i] != 0xFF || wide[i + 1] != 0xFF) continue;
    std::optional<std::string> part = NameFromUtf16(ByteView(wide).subspan(begin, i - begin));
    if (!part && i > begin) return std::nullopt;
    path += (part ? *part : "") + '/';
    begin = i + 2;
  }
  std::optional<std::string> last = NameFromUtf16(ByteView(wide).subspan(begin));
  if (!last && begin < wide.size()) return std::nullopt;
  return path + (last ? *last : "");
}

// One member header at offset at of the file; sets entry and the offset
// behind its data, or gives the error.
std::string ReadHeader(const ReadAt& read, std::uint64_t at, std::uint64_t file_size, LzhEntry& entry,
                       std::uint64_t& next) {
  Bytes header;
  if (file_size - at < 22 || !ReadExactly(read, at, 22, header)) return "truncated LZH member header";
  if (!LooksLikeMethod(header, 0)) return "damaged LZH member header";
  std::memcpy(entry.method, header.data() + 2, 5);
  entry.level = header[20];
  Extended ext;
  std::uint64_t packed = *Get32(header, 7);
  std::size_t size = 0;  // the whole header
  std::string comment;
  Bytes base_name;
  std::optional<std::uint32_t> unix_time;
  bool dos_stamp = false;
  if (entry.level == 0 || entry.level == 1) {
    const std::size_t base = header[0] + 2u;
    const std::size_t least = entry.level == 0 ? 24 : 27;
    if (base < least) return "damaged LZH member header";
    if (file_size - at < base || !ReadExactly(read, at + 22, base - 22, header)) return "truncated LZH member header";
    if (HeaderSum(header, base) != header[1]) return "LZH header checksum mismatch";
    const std::size_t n = header[21];
    SplitNameField(ByteView(header).subspan(22, std::min<std::size_t>(n, base - 22)), base_name, comment);
    entry.dos_time = *Get32(header, 15);
    dos_stamp = true;
    entry.attributes = header[19];
    if (entry.level == 0) {
      if (22 + n > base) return "damaged LZH member header";
      if (24 + n <= base) {
        entry.crc = *Get16(header, 22 + n);
      } else {
        entry.has_crc = false;
      }
      // The Unix extension area: 'U', a version, the time, mode, uid, gid.
      const std::size_t area = 24 + n;
      if (base >= area + 12 && header[area] == 'U') {
        unix_time = Get32(header, area + 2);
        entry.unix_mode = *Get16(header, area + 6);
      }
      size = base;
    } else {
      if (27 + n > base) return "damaged LZH member header";
      entry.crc = *Get16(header, 22 + n);
      entry.os = header[24 + n];
      // Extended headers follow the base one; the skip size counts them as
      // well as the data.
      std::size_t length = *Get16(header, base - 2);
      std::size_t chain = 0;
      while (length != 0) {
        if (length < 3) return "damaged LZH extended header";
        chain += length;
        if (chain > packed || chain > kMaxHeader || file_size - at - base < chain) return "damaged LZH extended header";
        if (!ReadExactly(read, at + header.size(), length, header)) return "truncated LZH member header";
        length = *Get16(header, header.size() - 2);
      }
      if (!ReadExtended(header, base, *Get16(header, base - 2), 2, ext)) return "damaged LZH extended header";
      packed -= chain;
      size = header.size();
    }
  } else if (entry.level == 2 || entry.level == 3) {
    const unsigned width = entry.level == 2 ? 2 : 4;
    const std::size_t base = entry.level == 2 ? 26 : 32;
    if (file_size - at < base || !ReadExactly(read, at + 22, base - 22, header)) return "truncated LZH member header";
    if (entry.level == 2) {
      size = *Get16(header, 0);
    } else {
      if (*Get16(header, 0) != 4) return "damaged LZH member header";
      size = *Get32(header, 24);
    }
    if (size < base || size > kMaxHeader) return "damaged LZH member header";
    if (file_size - at < size || !ReadExactly(read, at + base, size - base, header)) return "truncated LZH member header";
    entry.crc = *Get16(header, 21);
    entry.os = header[23];
    unix_time = Get32(header, 15);
    const std::size_t first = Field(header, base - width, width);
    if (!ReadExtended(header, base, first, width, ext)) return "damaged LZH extended header";
  } else {
    return "unknown LZH header level " + std::to_string(entry.level);
  }
  if (ext.crc_at && !HeaderCrcMatches(header, *ext.crc_at)) return "LZH header CRC mismatch";

  entry.size = ext.wide_size ? *ext.wide_size : *Get32(header, 11);
  if (ext.wide_packed) packed = *ext.wide_packed;
  entry.packed = packed;
  entry.data_at = at + size;
  if (file_size - entry.data_at < packed) return "truncated LZH member data";
  next = entry.data_at + packed;

  // Times, best first: a Unix time of its own, the base field of levels 2
  // and 3, the FILETIME, the DOS stamp of levels 0 and 1.
  if (ext.unix_time) unix_time = ext.unix_time;
  if (unix_time) {
    entry.dos_time = DosTimeFromUnix(*unix_time);
  } else if (ext.filetime) {
    entry.dos_time = DosTimeFromUnix(*ext.filetime);
  } else if (!dos_stamp) {
    entry.dos_time = 0;
  }
  if (ext.attributes) entry.attributes = static_cast<std::uint8_t>(*ext.attributes);
  if (ext.mode) entry.unix_mode = *ext.mode;
  // A Unix mode names the kind of file; OS-9 keeps its own permission word
  // in the same header, which would read as a mode without a kind.
  const std::uint32_t kind_bits = entry.unix_mode & 0xF000;
  if (kind_bits != 0x8000 && kind_bits != 0x4000 && kind_bits != 0xA000) entry.unix_mode = 0;
  entry.code_page = ext.code_page;
  entry.utf16_file = std::move(ext.utf16_file);
  entry.utf16_dir = std::move(ext.utf16_dir);
  entry.comment = ext.comment.empty() ? comment : ext.comment;

  // The path: the directory (0xFF after each part), then the file name.
  // Only DOS-like systems take "\\" for a separator; elsewhere it may be
  // part of a name. Level 0 comes from them, and Unix writers put "/" there.
  // Only the name field of levels 0 and 1 holds a path; in the name and
  // directory headers a "\\" may be the second byte of a Shift-JIS letter.
  const bool dos_like = entry.level == 0 || entry.os == 'M' || entry.os == '2' || entry.os == 'W' || entry.os == 'w';
  const bool backslashes = !ext.file && dos_like;
  entry.file_bytes = ext.file ? *ext.file : base_name;
  entry.dir_bytes = std::move(ext.dir);
  // The names by the rule: the UTF-16 headers first, then the byte names in
  // the code page the 0x46 header gives, else the one the OS id implies.
  CodePage page = CodePage::kAsStored;
  if (entry.code_page && CodePageFromId(*entry.code_page)) {
    page = *CodePageFromId(*entry.code_page);
  } else if (dos_like && !(entry.level == 0 && unix_time)) {
    // A level-0 header with the Unix extension came from a Unix system.
    page = CodePage::kCp437;
  } else if (entry.os == 'A') {
    page = CodePage::kLatin1;
  }
  std::string dir = BytePath(entry.dir_bytes, backslashes, page);
  std::string file = BytePath(entry.file_bytes, backslashes, page);
  if (std::optional<std::string> wide = Utf16Path(entry.utf16_dir)) dir = *wide;
  if (std::optional<std::string> wide = Utf16Path(entry.utf16_file)) file = *wide;
  if (!dir.empty() && dir.back() != '/' && !file.empty()) dir += '/';
  std::string name = dir + file;

  const bool directory_method = Method(entry, "-lhd-");
  const std::uint32_t type = entry.unix_mode & 0xF000;
  const std::size_t bar = name.find('|');
  if ((type == 0xA000 || directory_method) && bar != std::string::npos) {
    // A symbolic link is stored as "name|target".
    entry.kind = Kind::kLink;
    entry.target = name.substr(bar + 1);
    name.resize(bar);
    if (entry.target.empty()) return "LZH link without a target";
  } else if (directory_method || type == 0x4000 || (entry.attributes & 0x10) ||
             (file.empty() && !dir.empty() && entry.size == 0)) {
    // Amiga LhA stores a directory as an empty "-lh0-" member without a
    // file name; LH/2 as a member with the directory attribute whose data
    // are the directory's extended attributes, which a tree cannot hold.
    entry.kind = Kind::kDirectory;
    entry.attributes |= 0x10;
  }
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty() || (entry.kind == Kind::kFile && file.empty())) return "LZH member without a name";
  entry.name = std::move(name);
  return "";
}

// Where the first header is: at the start, or behind the program of a
// self-extracting archive (the first place where a whole header checks
// out). Nothing else is searched, so that a damaged first header is an
// error and not a program.
std::optional<std::uint64_t> FindFirstHeader(const ReadAt& read, std::uint64_t file_size, std::string& error) {
  LzhEntry entry;
  std::uint64_t next = 0;
  error = ReadHeader(read, 0, file_size, entry, next);
  if (error.empty()) return 0;
  std::uint8_t magic[4] = {};
  const std::size_t got = read(0, magic, 4);
  const bool program = (got >= 2 && magic[0] == 'M' && magic[1] == 'Z') ||
                       (got == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0);
  if (!program) return std::nullopt;
  constexpr std::uint64_t kScan = 256 * 1024;
  Bytes window;
  const std::size_t span = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kScan + 7));
  window.resize(span);
  window.resize(read(0, window.data(), span));
  for (std::size_t p = 0; p + 7 <= window.size(); ++p) {
    if (window[p + 2] != '-' || !LooksLikeMethod(window, p)) continue;
    if (ReadHeader(read, p, file_size, entry, next).empty()) return p;
  }
  error = "no LZH header behind the program";
  return std::nullopt;
}

// A candidate of the self-extractor scan: "-lh?-", "-lz4-", "-lz5-", "-lzs-"
// or "-pm?-" at offset 2, where "-pms-" is a text of PMarc's extractors.
bool IsCandidateMethod(ByteView data, std::size_t p) {
  if (!LooksLikeMethod(data, p)) return false;
  const std::uint8_t a = data[p + 3], b = data[p + 4], c = data[p + 5];
  if (a == 'l' && b == 'h') return true;
  if (a == 'l' && b == 'z') return c == '4' || c == '5' || c == 's';
  if (a == 'p' && b == 'm') return c != 's';
  return false;
}

bool HasTextAt(ByteView data, std::size_t at, std::string_view text) {
  return at + text.size() <= data.size() && std::memcmp(data.data() + at, text.data(), text.size()) == 0;
}

}  // namespace

std::optional<std::uint64_t> FindLzhBehindProgram(const ReadAt& read, std::uint64_t file_size) {
  Bytes window(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kLzhProgramRegion + 7)));
  window.resize(read(0, window.data(), window.size()));
  // Two extractors carry a header of their own behind their name (a usage
  // text as a whole member, or a bare method text): the first candidate
  // after that name is theirs, whether it checks out or not.
  bool skip = false;
  for (std::size_t p = 1; p + 7 <= window.size() && p <= kLzhProgramRegion; ++p) {
    if (window[p] == 'L' && (HasTextAt(window, p, "LhASFX V1.2,") || HasTextAt(window, p, "LHA-SFX"))) skip = true;
    if (window[p + 2] != '-' || !IsCandidateMethod(window, p)) continue;
    if (skip) {
      skip = false;
      continue;
    }
    LzhEntry entry;
    std::uint64_t next = 0;
    if (ReadHeader(read, p, file_size, entry, next).empty()) return p;
  }
  return std::nullopt;
}

LzhArchive ReadLzhDirectory(const ReadAt& read, std::uint64_t file_size, std::uint64_t program) {
  LzhArchive archive;
  std::optional<std::uint64_t> first = program;
  if (program == 0) {
    first = FindFirstHeader(read, file_size, archive.error);
  } else {
    LzhEntry entry;
    std::uint64_t next = 0;
    if (program >= file_size || !ReadHeader(read, program, file_size, entry, next).empty()) {
      archive.error = "no LZH header behind the " + ByteCount(program) + " of the program in front";
      return archive;
    }
  }
  if (!first) return archive;
  archive.error.clear();
  archive.start = *first;
  std::uint64_t at = *first;
  for (;;) {
    if (at == file_size) {
      // Some writers leave out the end mark.
      archive.end = at;
      break;
    }
    std::uint8_t head[21] = {};
    const std::size_t got = read(at, head, sizeof head);
    // A level-2 header whose length is a multiple of 256 also starts with
    // 0: its method and level tell it from the end mark.
    if (head[0] == 0 && !(got == sizeof head && LooksLikeMethod(ByteView(head, got), 0) && head[20] == 2)) {
      archive.end = at + 1;
      break;
    }
    // An archive without its end mark may be followed by transfer padding.
    if (file_size - at < kPaddingLimit) {
      Bytes tail(static_cast<std::size_t>(file_size - at));
      if (read(at, tail.data(), tail.size()) == tail.size() && IsTransferPadding(tail)) {
        archive.end = at;
        break;
      }
    }
    LzhEntry entry;
    std::uint64_t next = 0;
    archive.error = ReadHeader(read, at, file_size, entry, next);
    if (!archive.error.empty()) {
      archive.end = at;
      return archive;
    }
    archive.entries.push_back(std::move(entry));
    at = next;
  }
  // The archive's own structure must cover the whole file: nothing in front
  // of its first header (a self-extractor's program is no part of it), and
  // behind the end only a little fill (a CP/M record's 0x1A, a disk block's
  // zeros).
  if (archive.start != program) {
    archive.error = UncoveredRun(0, archive.start);
    return archive;
  }
  const std::uint64_t behind = file_size - archive.end;
  bool fill = behind < kPaddingLimit;
  if (fill && behind > 0) {
    Bytes tail(static_cast<std::size_t>(behind));
    fill = read(archive.end, tail.data(), tail.size()) == tail.size() &&
           std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0x00 || b == 0x1A; });
  }
  if (!fill) {
    archive.error = UncoveredRun(archive.end, behind);
    return archive;
  }
  archive.padding = behind;
  return archive;
}

std::string ExtractLzhEntry(const ReadAt& read, const LzhEntry& entry, const DataSink& sink) {
  if (entry.kind != Kind::kFile) return "";
  PieceInput input(read, entry.data_at, entry.packed, kInputPiece);
  auto finish = [&](WindowOutput& out, std::string error) -> std::string {
    out.Flush();
    if (out.stopped()) return "stopped";
    if (input.failed()) return "cannot read the LZH member data";
    if (!error.empty()) return error;
    if (out.left() != 0) return "LZH data ends early";
    if (entry.has_crc && out.crc() != entry.crc) return "LZH data CRC mismatch";
    return "";
  };
  if (Method(entry, "-lh0-") || Method(entry, "-lz4-") || Method(entry, "-pm0-")) {
    if (entry.packed != entry.size) return "LZH stored member of the wrong size";
    WindowOutput out(sink, entry.size, 1, 0);
    for (std::uint64_t i = 0; i < entry.size; ++i) {
      const int b = input.Next();
      if (b < 0) return finish(out, "LZH data ends early");
      out.Put(static_cast<std::uint8_t>(b));
      if (out.stopped()) break;
    }
    return finish(out, "");
  }
  Bits bits(input, entry.packed * 8);
  struct Block {
    const char* id;
    BlockMethod method;
  };
  static const Block kBlockMethods[] = {
      {"-lh4-", {4096, 14, 4, 510, false}},   {"-lh5-", {8192, 14, 4, 510, false}},
      {"-lh6-", {32768, 16, 5, 510, false}},  {"-lh7-", {65536, 17, 5, 510, false}},
      {"-lhx-", {524288, 20, 5, 510, false}},
  };
  for (const Block& b : kBlockMethods) {
    if (!Method(entry, b.id)) continue;
    BlockMethod m = b.method;
    // LHARK writes its own code under "-lh7-", always at level 1 with the
    // OS id of a blank.
    if (Method(entry, "-lh7-") && entry.level == 1 && entry.os == 0x20) m = {65536, 63, 6, 289, true};
    // -lh4- sends the positions of -lh5-; the window is made that large.
    WindowOutput out(sink, entry.size, std::max<std::size_t>(m.window, 8192), 0x20);
    m.window = out.window();
    return finish(out, DecodeBlocks(bits, out, m));
  }
  if (Method(entry, "-lh1-")) {
    WindowOutput out(sink, entry.size, 4096, 0x20);
    return finish(out, DecodeLh1(bits, out));
  }
  if (Method(entry, "-lzs-")) {
    WindowOutput out(sink, entry.size, 2048, 0x20, 2048 - 17);
    return finish(out, DecodeLzs(bits, out));
  }
  if (Method(entry, "-lz5-")) {
    WindowOutput out(sink, entry.size, 4096, 0x20, 4096 - 18);
    FillLz5Window(out.ring());
    return finish(out, DecodeLz5(input, out));
  }
  if (Method(entry, "-pm2-")) {
    WindowOutput out(sink, entry.size, 8192, 0x20);
    Pm2 pm2(bits, out);
    return finish(out, pm2.Run());
  }
  return std::string("unsupported LZH method ") + std::string(entry.method, 5);
}

StreamedRead ReadLzhStreamed(const ReadAt& read, std::uint64_t file_size, std::uint64_t program) {
  StreamedRead result;
  auto archive = std::make_shared<const LzhArchive>(ReadLzhDirectory(read, file_size, program));
  if (!archive->ok()) {
    result.error = archive->error;
    return result;
  }
  for (const LzhEntry& e : archive->entries) {
    Member m;
    m.name = e.name;
    m.kind = e.kind;
    m.dos_time = e.dos_time;
    m.attributes = e.attributes;
    m.unix_mode = e.unix_mode & 07777;
    m.comment = e.comment;
    if (e.kind == Kind::kLink) m.data.assign(e.target.begin(), e.target.end());
    result.members.push_back(std::move(m));
    result.sizes.push_back(e.kind == Kind::kFile ? e.size : 0);
  }
  // Every member is a stream of its own: any order would do.
  result.data = [read, archive](std::size_t index, const DataSink& sink) -> std::string {
    if (index >= archive->entries.size()) return "no such LZH member";
    return ExtractLzhEntry(read, archive->entries[index], sink);
  };
  return result;
}

ReadResult ReadLzh(ByteView bytes) {
  ReadResult result;
  StreamedRead archive = ReadLzhStreamed(ReadAtBytes(bytes), bytes.size());
  if (!archive.ok()) {
    result.error = archive.error;
    return result;
  }
  // Members held whole: a size the archive chose is no allocation here.
  constexpr std::uint64_t kMaxHeld = std::uint64_t{1} << 28;
  for (std::size_t i = 0; i < archive.members.size(); ++i) {
    Member& m = archive.members[i];
    if (archive.sizes[i] > kMaxHeld) {
      result.error = m.name + ": too large a member to hold whole";
      result.members.clear();
      return result;
    }
    const std::string error = archive.data(i, [&m](ByteView piece) {
      m.data.insert(m.data.end(), piece.begin(), piece.end());
      return true;
    });
    if (!error.empty()) {
      result.error = m.name + ": " + error;
      result.members.clear();
      return result;
    }
    result.members.push_back(std::move(m));
  }
  return result;
}

}  // namespace codec
