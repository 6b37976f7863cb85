// Decoders of the ARC and PAK methods 1 to 11: stored, RLE90, squeezed, the
// old and the dynamic crunched LZW, squashed, PAK's crushed and distilled,
// each reading its member a buffer at a time and giving out pieces.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "archiver/codecs/arc_methods.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/piece_input.h"

namespace codec::arc {
namespace {

constexpr char kTooLong[] = "more data than the original size";
constexpr std::size_t kPiece = 1 << 16;

// The decoded bytes, given to the sink a piece at a time with their count and
// CRC; never more than the header's original size.
class Decoded {
 public:
  Decoded(const DataSink& sink, std::uint64_t limit) : sink_(sink), limit_(limit), piece_(kPiece) {}
  void Put(std::uint8_t b) {
    if (done_ >= limit_) {
      overflow_ = true;
      return;
    }
    piece_[filled_++] = b;
    ++done_;
    if (filled_ == kPiece) Flush();
  }
  // Overflow or a refusing sink: the decoders stop.
  bool failed() const { return overflow_ || stopped_; }
  std::uint64_t size() const { return done_; }
  std::string Finish() const { return overflow_ ? kTooLong : ""; }
  void Flush() {
    if (filled_ == 0) return;
    const ByteView piece(piece_.data(), filled_);
    crc_ = Crc16(piece, crc_);
    if (!stopped_ && !sink_(piece)) stopped_ = true;
    filled_ = 0;
  }
  bool stopped() const { return stopped_; }
  std::uint16_t crc() const { return crc_; }

 private:
  const DataSink& sink_;
  std::uint64_t limit_;
  std::vector<std::uint8_t> piece_;
  std::size_t filled_ = 0;
  std::uint64_t done_ = 0;
  std::uint16_t crc_ = 0;
  bool overflow_ = false;
  bool stopped_ = false;
};

// RLE90 over the whole member: 90 00 is a literal 90 (which then repeats),
// 90 n repeats the last byte until the run is n long.
class Rle90 {
 public:
  explicit Rle90(Decoded& out) : out_(out) {}
  void Put(std::uint8_t b) {
    if (escape_) {
      escape_ = false;
      if (b == 0) {
        out_.Put(0x90);
        last_ = 0x90;
      } else if (last_ < 0) {
        bad_ = true;
      } else {
        for (int i = 1; i < b; ++i) out_.Put(static_cast<std::uint8_t>(last_));
      }
    } else if (b == 0x90) {
      escape_ = true;
    } else {
      out_.Put(b);
      last_ = b;
    }
  }
  bool failed() const { return bad_ || out_.failed(); }
  std::string Finish() const {
    if (bad_) return "RLE90 run without a byte to repeat";
    if (escape_) return "RLE90 escape at the end of the data";
    return out_.Finish();
  }

 private:
  Decoded& out_;
  int last_ = -1;
  bool escape_ = false;
  bool bad_ = false;
};

// LSB-first bits; bits past the end of the member read as 0.
class LsbBits {
 public:
  // From the input's next byte on.
  explicit LsbBits(PieceInput& input) : input_(input), length_(input.remaining()), total_(length_ * 8) {}
  bool AtEnd() const { return pos_ >= total_; }
  // n at most 24.
  std::uint32_t Read(int n) {
    const std::uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  std::uint32_t Peek(int n) {
    Fill(n);
    return static_cast<std::uint32_t>(buffer_) & ((1u << n) - 1);
  }
  void Skip(int n) {
    Fill(n);
    buffer_ >>= n;
    count_ -= n;
    pos_ += static_cast<std::uint64_t>(n);
  }
  // After the end code: the stream must have held every bit read, and
  // nothing but the padding of its last byte may follow.
  std::string Leftover() const {
    if (pos_ > total_) return "packed data ends inside a code";
    const std::uint64_t used = (pos_ + 7) / 8;
    if (used < length_) return ByteCount(length_ - used) + " of packed data after the end code";
    return "";
  }

 private:
  void Fill(int n) {
    while (count_ < n) {
      const int b = input_.Next();
      buffer_ |= static_cast<std::uint64_t>(b < 0 ? 0 : b) << count_;
      count_ += 8;
    }
  }

  PieceInput& input_;
  std::uint64_t length_, total_;
  std::uint64_t pos_ = 0;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
};

// Method 4: a Huffman tree of at most 256 nodes, then LSB-first bits. The end
// symbol is often cut short by the writer, so running out of bits is a normal
// end; size and CRC decide.
std::string Unsqueeze(PieceInput& input, Rle90& rle) {
  auto word = [&input]() -> int {
    const int lo = input.Next(), hi = input.Next();
    if (lo < 0 || hi < 0) return 1 << 20;
    return static_cast<std::int16_t>(lo | hi << 8);
  };
  if (input.length() < 2) return "truncated squeeze tree";
  const int nodes = word();
  if (nodes < 0 || nodes > 256) return "bad squeeze node count";
  if (input.length() < 2 + 4 * static_cast<std::uint64_t>(nodes)) return "truncated squeeze tree";
  if (nodes == 0) {
    // An empty member: no bits follow the tree.
    if (input.length() > 2) return ByteCount(input.length() - 2) + " of packed data after the end code";
    return rle.Finish();
  }
  std::vector<std::array<int, 2>> child(nodes);
  for (int i = 0; i < nodes; ++i) {
    for (int bit = 0; bit < 2; ++bit) {
      child[i][bit] = word();
      if (child[i][bit] >= nodes || child[i][bit] < -257) return "bad squeeze tree";
    }
  }
  int node = 0;
  for (int byte = input.Next(); byte >= 0; byte = input.Next()) {
    for (int bit = 0; bit < 8; ++bit) {
      const int v = child[node][byte >> bit & 1];
      if (v >= 0) {
        node = v;
        continue;
      }
      const int symbol = -(v + 1);
      if (symbol == 256) {
        // The rest of this byte is padding; whole bytes after it are not.
        if (input.remaining() > 0) return ByteCount(input.remaining()) + " of packed data after the end code";
        return rle.Finish();
      }
      rle.Put(static_cast<std::uint8_t>(symbol));
      if (rle.failed()) return rle.Finish();
      node = 0;
    }
  }
  return rle.Finish();
}

// Methods 5 to 7: 12-bit codes naming the slots where the writer's hash put
// each string, so the table is rebuilt with the same hashing.
template <class Sink>
std::string UncrunchOld(PieceInput& input, bool new_hash, Sink& sink) {
  constexpr std::uint16_t kNone = 0xFFFF;
  std::vector<std::uint8_t> used(4096, 0), byte(4096, 0);
  std::vector<std::uint16_t> pred(4096, kNone), link(4096, 0);
  auto hash = [new_hash](std::uint16_t p, std::uint8_t c) -> std::uint32_t {
    const std::uint32_t sum = (static_cast<std::uint32_t>(p) + c) & 0xFFFF;
    if (new_hash) return (sum * 15073) & 0xFFF;
    const std::uint32_t k = sum | 0x0800;
    return ((k * k) >> 6) & 0xFFF;
  };
  auto insert = [&](std::uint16_t p, std::uint8_t c) {
    std::uint32_t slot = hash(p, c);
    if (used[slot]) {
      // Link 0 ends a chain even though slot 0 exists, as the writer does.
      while (link[slot] != 0) slot = link[slot];
      std::uint32_t free_slot = (slot + 101) & 0xFFF;
      while (used[free_slot]) free_slot = (free_slot + 1) & 0xFFF;
      link[slot] = static_cast<std::uint16_t>(free_slot);
      slot = free_slot;
    }
    used[slot] = 1;
    link[slot] = 0;
    pred[slot] = p;
    byte[slot] = c;
  };
  for (int c = 0; c < 256; ++c) insert(kNone, static_cast<std::uint8_t>(c));

  // Whole codes only: a last half byte is padding.
  const std::uint64_t codes = input.length() * 8 / 12;
  std::uint32_t held = 0;
  int held_bits = 0;
  auto next_code = [&]() -> std::uint16_t {
    while (held_bits < 12) {
      const int b = input.Next();
      held = held << 8 | static_cast<std::uint32_t>(b < 0 ? 0 : b);
      held_bits += 8;
    }
    held_bits -= 12;
    const auto code = static_cast<std::uint16_t>(held >> held_bits & 0xFFF);
    held &= (1u << held_bits) - 1;
    return code;
  };
  if (codes == 0) return sink.Finish();
  std::array<std::uint8_t, 4097> text;
  // The bytes of a slot's string, last first; 0 when the chain is broken.
  auto spell = [&](std::uint16_t slot) -> std::size_t {
    std::size_t n = 0;
    for (;;) {
      if (!used[slot] || n == 4096) return 0;
      text[n++] = byte[slot];
      if (pred[slot] == kNone) return n;
      slot = pred[slot];
    }
  };
  std::uint16_t prev = next_code();
  if (!used[prev] || pred[prev] != kNone) return "bad first crunch code";
  std::uint8_t first = byte[prev];
  sink.Put(first);
  int free_slots = 3840;
  for (std::uint64_t i = 1; i < codes && !sink.failed(); ++i) {
    const std::uint16_t code = next_code();
    std::size_t n;
    std::uint8_t f;
    if (used[code]) {
      n = spell(code);
      if (n == 0) return "broken crunch string";
      f = text[n - 1];
      while (n > 0) sink.Put(text[--n]);
    } else {
      n = spell(prev);
      if (n == 0) return "bad crunch code";
      f = first;
      while (n > 0) sink.Put(text[--n]);
      sink.Put(first);
    }
    if (free_slots > 0) {
      insert(prev, f);
      --free_slots;
    }
    prev = code;
    first = f;
  }
  return sink.Finish();
}

// The codes of methods 8 and 9, read in groups of w bytes (8 codes of w
// bits); a width change or CLEAR drops the rest of the group.
class CodeGroups {
 public:
  explicit CodeGroups(PieceInput& input) : input_(input) {}
  int width = 9;
  bool Read(std::uint32_t& code) {
    if (bit_ + width > len_ * 8) {
      // Bytes past the group read as 0, as past the member's end.
      group_.fill(0);
      len_ = 0;
      for (int b; len_ < static_cast<std::size_t>(width) && (b = input_.Next()) >= 0; ++len_) {
        group_[len_] = static_cast<std::uint8_t>(b);
      }
      bit_ = 0;
      if (len_ * 8 < static_cast<std::size_t>(width)) return false;
    }
    const std::size_t at = bit_ >> 3;
    const std::uint32_t v = static_cast<std::uint32_t>(group_[at]) | static_cast<std::uint32_t>(group_[at + 1]) << 8 |
                            static_cast<std::uint32_t>(group_[at + 2]) << 16;
    code = (v >> (bit_ & 7)) & ((1u << width) - 1);
    bit_ += width;
    return true;
  }
  void NewGroup() { bit_ = len_ * 8; }

 private:
  PieceInput& input_;
  std::array<std::uint8_t, 16> group_{};
  std::size_t len_ = 0;
  std::size_t bit_ = 0;
};

template <class Sink>
std::string UncrunchLzw(PieceInput& input, int max_width, Sink& sink) {
  constexpr std::uint32_t kClear = 256;
  const std::uint32_t table_size = 1u << max_width;
  std::vector<std::uint16_t> prefix(table_size, 0);
  std::vector<std::uint8_t> suffix(table_size, 0);
  std::vector<std::uint8_t> text(table_size + 1);
  CodeGroups groups(input);
  // Writes the string of code (known to be < next) and gives its first byte.
  auto emit = [&](std::uint32_t code) -> std::uint8_t {
    std::size_t n = 0;
    while (code >= 257) {
      text[n++] = suffix[code];
      code = prefix[code];
    }
    const std::uint8_t first = static_cast<std::uint8_t>(code);
    sink.Put(first);
    while (n > 0) sink.Put(text[--n]);
    return first;
  };
  std::uint32_t code;
  if (!groups.Read(code)) return sink.Finish();
  if (code >= 256) return "first LZW code not a byte";
  sink.Put(static_cast<std::uint8_t>(code));
  std::uint32_t prev = code;
  std::uint32_t next = 257;
  while (!sink.failed()) {
    if (next >= (1u << groups.width) && groups.width < max_width) {
      ++groups.width;
      groups.NewGroup();
    }
    if (!groups.Read(code)) break;
    if (code == kClear) {
      next = 257;
      groups.width = 9;
      groups.NewGroup();
      if (!groups.Read(code)) break;
      if (code >= 256) return "LZW code after CLEAR not a byte";
      sink.Put(static_cast<std::uint8_t>(code));
      prev = code;
      continue;
    }
    std::uint8_t first;
    if (code < next) {
      first = emit(code);
    } else if (code == next) {
      first = emit(prev);
      sink.Put(first);
    } else {
      return "LZW code " + std::to_string(code) + " beyond the table";
    }
    if (next < table_size) {
      prefix[next] = static_cast<std::uint16_t>(prev);
      suffix[next] = first;
      ++next;
    }
    prev = code;
  }
  return sink.Finish();
}

// Method 10: PAK's adaptive LZW with usage counts; a full table recycles the
// least used entry instead of starting over.
std::string Uncrush(PieceInput& input, Rle90& sink) {
  constexpr int kTable = 8192;
  constexpr int kEnd = 256;
  constexpr int kRing = 500;
  std::vector<std::uint16_t> prefix(kTable, 0);
  std::vector<std::uint8_t> suffix(kTable, 0);
  std::vector<std::uint8_t> usage(kTable, 0);
  std::vector<std::uint8_t> text(kTable + 1);
  std::array<bool, kRing> ring{};
  int ring_pos = 0;
  int strings = 0;
  bool literal_flags = true;
  int count = 257;
  int width = 1;
  int bump = 2;
  int scan = 257;
  int prev = -1;
  LsbBits bits(input);
  // A recycled entry may end up on its own prefix chain; such chains are
  // damage, so every walk is bounded by the table size.
  auto spell = [&](int code) -> std::size_t {
    std::size_t n = 0;
    while (code >= 257) {
      if (n == kTable) return 0;
      text[n++] = suffix[code];
      code = prefix[code];
    }
    if (code == kEnd) return 0;
    text[n++] = static_cast<std::uint8_t>(code);
    return n;
  };
  auto mark = [&](int code) -> bool {
    for (int steps = 0; code >= 257; ++steps) {
      if (steps == kTable) return false;
      usage[code] = 4;
      code = prefix[code];
    }
    return true;
  };
  while (!sink.failed()) {
    if (bits.AtEnd()) return "crushed data ends without end code";
    int x;
    if (literal_flags) {
      x = bits.Read(1) ? 256 + static_cast<int>(bits.Read(width)) : static_cast<int>(bits.Read(8));
    } else {
      const int v = static_cast<int>(bits.Read(width));
      x = v < 256 ? v ^ 0xFF : v;
    }
    if (x == kEnd) {
      if (std::string left = bits.Leftover(); !left.empty()) return left;
      break;
    }
    if (x > count || x >= kTable || (x == count && prev < 0)) return "bad crushed code";
    if (!mark(x < count ? x : prev)) return "crushed string loop";

    if (ring[ring_pos]) --strings;
    ring[ring_pos] = x >= 257;
    if (ring[ring_pos]) ++strings;
    ring_pos = (ring_pos + 1) % kRing;
    if ((strings < 375) != literal_flags) {
      literal_flags = !literal_flags;
      bump = (1 << width) - (literal_flags ? 0 : 256);
    }

    std::size_t n = spell(x < count ? x : prev);
    if (n == 0) return "crushed string loop";
    const std::uint8_t first = text[n - 1];
    while (n > 0) sink.Put(text[--n]);
    if (x == count) sink.Put(first);

    if (prev >= 0) {
      int entry;
      if (count < kTable) {
        entry = count++;
      } else {
        int i = scan;
        int best = -1;
        int best_usage = 1 << 30;
        do {
          if (++i == kTable) i = 257;
          if (usage[i] < best_usage) {
            best = i;
            best_usage = usage[i];
          }
          if (usage[i] > 0) --usage[i];
        } while (usage[i] != 0 && i != scan);
        scan = i;
        entry = best;
      }
      prefix[entry] = static_cast<std::uint16_t>(prev);
      suffix[entry] = first;
      usage[entry] = 2;
    }
    prev = x;
    if (count - 257 >= bump && width < 13) {
      ++width;
      bump = (1 << width) - (literal_flags ? 0 : 256);
    }
  }
  return sink.Finish();
}

// The fixed code of the high six bits of a distilled distance, bits in the
// order they are read.
constexpr std::array<const char*, 64> kDistanceCodes = {
    "000",      "0100",     "0010",     "0011",     "10000",    "01100",    "01010",    "01110",
    "10001",    "01101",    "01011",    "01111",    "101000",   "100100",   "101100",   "101010",
    "100110",   "101110",   "101001",   "100101",   "101101",   "101011",   "100111",   "101111",
    "1100000",  "1110000",  "1101000",  "1100100",  "1110100",  "1101100",  "1100010",  "1110010",
    "1101010",  "1100110",  "1110110",  "1101110",  "1100001",  "1110001",  "1101001",  "1100101",
    "1110101",  "1101101",  "1100011",  "1110011",  "1101011",  "1100111",  "1110111",  "1101111",
    "11110000", "11111000", "11110100", "11111100", "11110010", "11111010", "11110110", "11111110",
    "11110001", "11111001", "11110101", "11111101", "11110011", "11111011", "11110111", "11111111"};

struct DistanceEntry {
  std::uint8_t high = 0;
  std::uint8_t length = 0;
};

// Indexed by the next 8 bits, the first read in bit 0.
const std::array<DistanceEntry, 256>& DistanceTable() {
  static const std::array<DistanceEntry, 256> table = [] {
    std::array<DistanceEntry, 256> t{};
    for (int h = 0; h < 64; ++h) {
      const std::string code = kDistanceCodes[h];
      const int length = static_cast<int>(code.size());
      int value = 0;
      for (int i = 0; i < length; ++i) value |= (code[i] - '0') << i;
      for (int rest = 0; rest < 1 << (8 - length); ++rest) {
        t[value | rest << length] = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(length)};
      }
    }
    return t;
  }();
  return table;
}

// Method 11: LZ77 over an 8 KiB window with a Huffman code sent in the data.
std::string Undistill(PieceInput& input, Decoded& out) {
  if (input.length() < 3) return "truncated distilled tree";
  const int lo = input.Next(), hi = input.Next(), value_bits = input.Next();
  if (lo < 0 || hi < 0 || value_bits < 0) return "truncated distilled tree";
  const int nodes = lo | hi << 8;
  if (nodes < 2 || nodes > 628 || nodes % 2 != 0) return "bad distilled node count";
  if (value_bits < 1 || value_bits > 12) return "bad distilled value width";
  LsbBits bits(input);
  std::vector<int> values(nodes);
  // The window: before the member's first byte it holds blanks.
  constexpr std::size_t kWindow = 8192;
  std::vector<std::uint8_t> window(kWindow, 0x20);
  auto put = [&](std::uint8_t b) {
    window[out.size() & (kWindow - 1)] = b;
    out.Put(b);
  };
  for (int& v : values) v = static_cast<int>(bits.Read(value_bits));
  const auto& distances = DistanceTable();
  const int root = nodes - 2;
  for (;;) {
    if (out.failed()) break;
    if (bits.AtEnd()) return "distilled data ends without end code";
    int node = root;
    int symbol = -1;
    for (int depth = 0; symbol < 0; ++depth) {
      if (depth == 64) return "distilled code too long";
      const int v = values[node + bits.Read(1)];
      if (v >= nodes) {
        symbol = v - nodes;
      } else if (v > nodes - 2) {
        return "bad distilled tree";
      } else {
        node = v;
      }
    }
    if (symbol < 256) {
      put(static_cast<std::uint8_t>(symbol));
      continue;
    }
    if (symbol == 256) {
      if (std::string left = bits.Leftover(); !left.empty()) return left;
      break;
    }
    const int length = symbol - 254;
    const DistanceEntry high = distances[bits.Peek(8)];
    bits.Skip(high.length);
    const std::uint64_t pos = out.size();
    const int extra = pos < 4      ? 0
                      : pos < 68   ? 1
                      : pos < 196  ? 2
                      : pos < 452  ? 3
                      : pos < 964  ? 4
                      : pos < 1988 ? 5
                      : pos < 4036 ? 6
                                   : 7;
    const std::uint64_t back = (static_cast<std::uint64_t>(high.high) << extra | bits.Read(extra)) + 1;
    for (int i = 0; i < length && !out.failed(); ++i) {
      const std::uint64_t here = pos + static_cast<std::uint64_t>(i);
      put(here < back ? 0x20 : window[(here - back) & (kWindow - 1)]);
    }
  }
  return out.Finish();
}

}  // namespace

Unpacked UnpackStreamed(int method, const ReadAt& read, std::uint64_t from, std::uint64_t packed,
                        std::uint64_t limit, const DataSink& sink) {
  PieceInput input(read, from, packed, kPiece);
  Decoded out(sink, limit);
  Rle90 rle(out);
  auto decode = [&]() -> std::string {
    switch (method) {
      case 1:
      case 2:
        for (int b = input.Next(); b >= 0 && !out.failed(); b = input.Next()) out.Put(static_cast<std::uint8_t>(b));
        return out.Finish();
      case 3:
        for (int b = input.Next(); b >= 0 && !rle.failed(); b = input.Next()) rle.Put(static_cast<std::uint8_t>(b));
        return rle.Finish();
      case 4:
        return Unsqueeze(input, rle);
      case 5:
        return UncrunchOld(input, false, out);
      case 6:
        return UncrunchOld(input, false, rle);
      case 7:
        return UncrunchOld(input, true, rle);
      case 8: {
        const int width = input.Next();
        if (width < 0) return "missing crunch width";
        if (width != 12) return "unsupported crunch width " + std::to_string(width);
        return UncrunchLzw(input, 12, rle);
      }
      case 9:
        return UncrunchLzw(input, 13, out);
      case 10:
        return Uncrush(input, rle);
      case 11:
        return Undistill(input, out);
    }
    return "unsupported method " + std::to_string(method);
  };
  Unpacked result;
  result.error = decode();
  out.Flush();
  if (out.stopped()) {
    result.error = "stopped";
  } else if (input.failed()) {
    result.error = "cannot read the packed data";
  }
  result.size = out.size();
  result.crc = out.crc();
  return result;
}

std::string Unpack(int method, ByteView packed, std::size_t limit, Bytes& out) {
  out.clear();
  const DataSink sink = [&out](ByteView piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  };
  return UnpackStreamed(method, ReadAtBytes(packed), 0, packed.size(), limit, sink).error;
}

}  // namespace codec::arc
