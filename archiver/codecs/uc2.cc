// UC2 archives: the reader (central directory, masters, the LZ77 + Huffman
// engine, delta and turbo methods) and the writer, both a buffer at a time.
#include "archiver/codecs/uc2.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/coverage.h"

namespace codec {
namespace {

constexpr std::uint32_t kMagic = 0x1A324355;  // "UC2" Ctrl-Z
constexpr std::uint32_t kCompLenKey = 0x01B2C3D4;
constexpr std::size_t kFheadSize = 13;
constexpr std::size_t kFirstBlock = 29;  // after FHEAD and XHEAD
constexpr std::size_t kSupermasterSize = 49152;
constexpr std::uint16_t kSupermasterCheck = 0x1E55;
constexpr std::size_t kNoMasterSize = 512;
constexpr std::uint32_t kUnsetPrefix = 0xDEDEDEDE;  // allocator fill: means the supermaster
// The directory has no stored length: this cap is far beyond any real
// archive's (a record is 27 to 47 bytes).
constexpr std::size_t kCdirCap = std::size_t{16} << 20;
// What a comment may take in memory; UC2 keeps the archive comment as a file.
constexpr std::size_t kMaxComment = std::size_t{1} << 20;
// Decoded masters kept for the files that follow, and how deep one may be
// primed by another: UC2 never chains them, and each link holds 64 KiB.
constexpr std::size_t kMasterCacheBytes = std::size_t{8} << 20;
constexpr std::size_t kMaxMasterChain = 16;
constexpr std::uint32_t kMaxTagSize = 1000000;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxPathBytes = std::size_t{256} << 20;
constexpr std::uint16_t kNewestVersionNeeded = 202;

constexpr int kLdSymbols = 316;
constexpr int kLenSymbols = 28;
constexpr int kAllLengths = kLdSymbols + kLenSymbols;
constexpr int kTableBits = 13;
constexpr std::uint32_t kEndOfBlock = 64001;  // the distance that closes a block
constexpr std::size_t kMaxDistance = 64000;   // what UC2 itself writes at most
constexpr std::size_t kMaxMatch = 32760;      // UC2 breaks on matches above 32 768

using Lengths = std::array<std::uint8_t, kAllLengths>;
using Table = std::array<std::uint16_t, 1 << kTableBits>;  // symbol << 4 | length; 0 = no code

// The XOR of all 16-bit little-endian words, folded with 0xA55A.
// The same over data given in pieces, the parity of a byte's place counted
// from the start.
class Checksummer {
 public:
  void Add(ByteView data) {
    std::size_t i = 0;
    if (odd_ && !data.empty()) {
      sum_ ^= static_cast<std::uint16_t>(data[0] << 8);
      i = 1;
      odd_ = false;
    }
    for (; i + 1 < data.size(); i += 2) sum_ ^= static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
    if (i < data.size()) {
      sum_ ^= data[i];
      odd_ = true;
    }
  }
  std::uint16_t Value() const { return sum_ ^ 0xA55A; }

 private:
  std::uint16_t sum_ = 0;
  bool odd_ = false;
};

std::uint16_t Checksum(ByteView data) {
  Checksummer sum;
  sum.Add(data);
  return sum.Value();
}

Lengths DefaultLengths() {
  Lengths l{};
  for (int s = 0; s < 32; ++s) l[s] = 9;
  l[10] = l[12] = 7;
  l[32] = 7;
  for (int s = 33; s < 128; ++s) l[s] = 8;
  l['.'] = l[':'] = l['\\'] = 7;
  for (int s = 128; s < 256; ++s) l[s] = 10;
  for (int s = 256; s < 272; ++s) l[s] = 6;
  for (int s = 272; s < 284; ++s) l[s] = 7;
  for (int s = 284; s < 290; ++s) l[s] = 8;
  for (int s = 290; s < 300; ++s) l[s] = 9;
  for (int s = 300; s < 316; ++s) l[s] = 10;
  for (int s = 316; s < 325; ++s) l[s] = 4;
  for (int s = 325; s < 334; ++s) l[s] = 5;
  for (int s = 334; s < 344; ++s) l[s] = 6;
  return l;
}

const Lengths kDefaultLengths = DefaultLengths();

// New code length from the previous one (row) and the transmitted delta code (column).
constexpr std::uint8_t kDeltaToLength[14][14] = {
    {0, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0},
    {2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0}, {3, 2, 4, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0},
    {4, 3, 5, 2, 6, 1, 7, 8, 9, 10, 11, 12, 13, 0}, {5, 4, 6, 3, 7, 2, 8, 1, 9, 10, 11, 12, 13, 0},
    {6, 5, 7, 4, 8, 3, 9, 2, 10, 1, 11, 12, 13, 0}, {7, 6, 8, 5, 9, 4, 10, 3, 11, 2, 12, 1, 13, 0},
    {8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 0, 1}, {9, 8, 10, 7, 11, 6, 12, 5, 13, 4, 0, 3, 2, 1},
    {10, 9, 11, 8, 12, 7, 13, 6, 0, 5, 4, 3, 2, 1}, {11, 10, 12, 9, 13, 8, 0, 7, 6, 5, 4, 3, 2, 1},
    {12, 11, 13, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {13, 12, 0, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
};

// Fills the 13-bit lookup table of a canonical code; false when the lengths
// over-subscribe the code space. Unused entries stay 0 (no symbol).
bool BuildTable(const std::uint8_t* lengths, int count, Table& table) {
  std::size_t index = 0;
  for (int len = 1; len <= kTableBits; ++len) {
    const std::size_t span = std::size_t{1} << (kTableBits - len);
    for (int s = 0; s < count; ++s) {
      if (lengths[s] != len) continue;
      if (index + span > table.size()) return false;
      std::fill_n(table.begin() + index, span, static_cast<std::uint16_t>(s << 4 | len));
      index += span;
    }
  }
  std::fill(table.begin() + index, table.end(), 0);
  return true;
}

// 16-bit little-endian words, each read from its top bit down. Past the last
// word it supplies zero bits; Overrun() tells when more bits were consumed
// than the stream holds.
// The bytes of one block of the archive, in order, read a buffer at a time.
class BlockInput {
 public:
  BlockInput(const ReadAt& read, std::uint64_t offset, std::uint64_t length)
      : read_(read),
        at_(offset),
        left_(length),
        buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(length, kBuffer))) {}

  // The next byte; false at the block's end, or when the archive cannot be
  // read there (failed()).
  bool Next(std::uint8_t& byte) {
    if (pos_ == have_ && !Fill()) return false;
    byte = buffer_[pos_++];
    return true;
  }
  bool failed() const { return failed_; }

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;

  bool Fill() {
    if (left_ == 0 || failed_) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    const std::size_t got = read_(at_, buffer_.data(), want);
    if (got != want) failed_ = true;
    if (got == 0) return false;
    at_ += got;
    left_ -= got;
    pos_ = 0;
    have_ = got;
    return true;
  }

  const ReadAt& read_;
  std::uint64_t at_, left_;
  Bytes buffer_;
  std::size_t pos_ = 0, have_ = 0;
  bool failed_ = false;
};

// 16-bit little-endian words, each read from its top bit down. Past the last
// word it supplies zero bits; Overrun() tells when more bits were consumed
// than the stream holds (or the archive could not be read).
class BitReader {
 public:
  BitReader(const ReadAt& read, std::uint64_t offset, std::uint64_t length)
      : input_(read, offset, length), size_(length), end_(length & ~std::uint64_t{1}) {
    Refill();
  }

  std::uint32_t Peek13() const { return static_cast<std::uint32_t>(bits_ >> (64 - kTableBits)); }
  void Skip(int n) {
    bits_ <<= n;
    count_ -= n;
    consumed_ += static_cast<std::uint64_t>(n);
    if (count_ < 32) Refill();
  }
  std::uint32_t Read(int n) {
    if (n == 0) return 0;
    const auto value = static_cast<std::uint32_t>(bits_ >> (64 - n));
    Skip(n);
    return value;
  }
  // Decodes one symbol of table; -1 when the bits name no symbol.
  int Decode(const Table& table) {
    const std::uint16_t entry = table[Peek13()];
    if (entry == 0) return -1;
    Skip(entry & 15);
    return entry >> 4;
  }
  bool Overrun() const { return input_.failed() || consumed_ > end_ * 8; }
  // The stream's bytes up to the word that holds the last bit read.
  std::uint64_t UsedBytes() const { return (consumed_ + 15) / 16 * 2; }
  std::uint64_t Size() const { return size_; }

 private:
  void Refill() {
    while (count_ <= 48) {
      std::uint8_t low = 0, high = 0;
      if (pos_ >= end_ || !input_.Next(low) || !input_.Next(high)) {
        count_ = 64;  // the buffer's low bits are already zero: the padding
        return;
      }
      const std::uint64_t word = low | high << 8;
      bits_ |= word << (48 - count_);
      count_ += 16;
      pos_ += 2;
    }
  }

  BlockInput input_;
  std::uint64_t size_, end_;
  std::uint64_t pos_ = 0;
  std::uint64_t bits_ = 0;
  int count_ = 0;
  std::uint64_t consumed_ = 0;
};

enum class StreamEnd { kAtLength, kAtMarker };

// The positions whose lengths a block sends, in the order it sends them:
// the controls (all, or only 9, 10, 12 and 13), the rest of the low half,
// the high half if sent, the distance and length symbols.
int SentPositions(bool low_controls, bool high_half, std::array<std::uint16_t, kAllLengths>& positions) {
  int count = 0;
  if (low_controls) {
    for (int p = 0; p < 32; ++p) positions[count++] = static_cast<std::uint16_t>(p);
  } else {
    for (int p : {9, 10, 12, 13}) positions[count++] = static_cast<std::uint16_t>(p);
  }
  for (int p = 32; p < 128; ++p) positions[count++] = static_cast<std::uint16_t>(p);
  if (high_half) {
    for (int p = 128; p < 256; ++p) positions[count++] = static_cast<std::uint16_t>(p);
  }
  for (int p = 256; p < kAllLengths; ++p) positions[count++] = static_cast<std::uint16_t>(p);
  return count;
}

// Reads the code lengths of one block into lengths (and previous, the lengths
// of the block before, which deltas refer to). Returns an error or nullptr.
const char* ReadLengths(BitReader& in, Lengths& previous, Lengths& lengths) {
  if (in.Read(1) == 0) {
    previous = lengths = kDefaultLengths;
    return nullptr;
  }
  const std::uint32_t flags = in.Read(2);
  const bool low_controls = flags & 1, high_half = flags & 2;
  std::uint8_t delta_lengths[15];
  for (auto& l : delta_lengths) l = static_cast<std::uint8_t>(in.Read(3));
  Table delta;
  if (!BuildTable(delta_lengths, 15, delta)) return "over-subscribed code lengths";

  std::array<std::uint16_t, kAllLengths> positions;
  const int count = SentPositions(low_controls, high_half, positions);

  std::array<std::uint8_t, kAllLengths> codes;
  int have = 0, last = 0;
  while (have < count) {
    const int s = in.Decode(delta);
    if (s < 0) return "invalid code";
    if (s <= 13) {
      codes[have++] = static_cast<std::uint8_t>(s);
      last = s;
    } else {
      const int c = in.Decode(delta);
      if (c < 0) return "invalid code";
      for (int r = 0; r < c + 5 && have < count; ++r) codes[have++] = static_cast<std::uint8_t>(last);
    }
    if (in.Overrun()) return "compressed data ends early";
  }
  lengths.fill(0);
  for (int k = 0; k < count; ++k) lengths[positions[k]] = kDeltaToLength[previous[positions[k]]][codes[k]];
  previous = lengths;
  return nullptr;
}

// A match length from its symbol t and the extra bits that follow it.
std::size_t MatchLength(BitReader& in, int t) {
  if (t < 8) return static_cast<std::size_t>(t) + 3;
  if (t < 16) return 11 + static_cast<std::size_t>(t - 8) * 2 + in.Read(1);
  if (t < 24) return 27 + static_cast<std::size_t>(t - 16) * 8 + in.Read(3);
  if (t == 24) return 91 + in.Read(6);
  if (t == 25) return 155 + in.Read(9);
  if (t == 26) return 667 + in.Read(11);
  return 2715 + in.Read(15);
}

// Where decoded data goes, a piece at a time; false stops the decoding.
using PieceSink = std::function<bool(ByteView)>;

constexpr const char* kStopped = "stopped";

// Decodes one engine stream into sink. The window holds the priming bytes
// (the history that matches may copy from) and what was decoded since, up
// to the greatest distance; the priming bytes are not given out. limit
// bounds the decoded bytes: for kAtLength it is the exact length, for
// kAtMarker a cap. used, where given, gets the stream's bytes up to its end;
// else a stream that goes on past that is damage. Returns an error or nullptr.
const char* DecodeEngine(BitReader& in, ByteView prime, std::uint64_t limit, StreamEnd end, const PieceSink& sink,
                         std::uint64_t* used = nullptr) {
  constexpr std::size_t kHistory = 65536;  // more than the greatest distance
  constexpr std::size_t kLongest = 35482;  // the longest match the codes can say
  constexpr std::size_t kWindow = 5 * kHistory;
  std::unique_ptr<std::uint8_t[]> window(new std::uint8_t[kWindow]);
  std::copy(prime.begin(), prime.end(), window.get());
  std::size_t pos = prime.size(), given = pos;
  std::uint64_t produced = 0;
  auto give = [&]() {
    if (pos > given && !sink(ByteView(window.get() + given, pos - given))) return false;
    given = pos;
    return true;
  };
  // Room for the longest match: what was decoded goes out, the last
  // kHistory bytes move to the front.
  auto room = [&]() {
    if (kWindow - pos >= kLongest) return true;
    if (!give()) return false;
    std::memmove(window.get(), window.get() + pos - kHistory, kHistory);
    pos = given = kHistory;
    return true;
  };

  Lengths previous = kDefaultLengths, lengths;
  Table ld, len;
  // The stream runs to its end bit, also for a file: past the stored length
  // only the end of the block and the end bit may follow. The one exception
  // is a last match cut short by the length: UC2 sends a file of 1 or 2
  // bytes inside its master as a match with a broken length code, so what
  // follows such a match cannot be read and is passed over, as UC2 does.
  bool cut = false;
  while (!cut) {
    if (in.Read(1) == 0) {
      if (in.Overrun()) return "compressed data ends early";
      if (end == StreamEnd::kAtLength && produced != limit) return "compressed data ends before the stored length";
      break;
    }
    if (const char* error = ReadLengths(in, previous, lengths)) return error;
    if (!BuildTable(lengths.data(), kLdSymbols, ld) || !BuildTable(lengths.data() + kLdSymbols, kLenSymbols, len)) {
      return "over-subscribed code lengths";
    }
    const char* too_long = end == StreamEnd::kAtMarker ? "directory too large" : "data longer than the stored length";
    for (;;) {
      const int s = in.Decode(ld);
      if (s < 0) return "invalid code";
      if (!room()) return kStopped;
      if (s < 256) {
        if (in.Overrun()) return "compressed data ends early";
        if (produced == limit) return too_long;
        window[pos++] = static_cast<std::uint8_t>(s);
        ++produced;
      } else {
        const int d = s - 256;
        std::size_t distance;
        if (d < 15) {
          distance = static_cast<std::size_t>(d) + 1;
        } else if (d < 30) {
          distance = static_cast<std::size_t>(d - 14) * 16 + in.Read(4);
        } else if (d < 45) {
          distance = static_cast<std::size_t>(d - 29) * 256 + in.Read(8);
        } else {
          distance = static_cast<std::size_t>(d - 44) * 4096 + in.Read(12);
        }
        const int t = in.Decode(len);
        if (t < 0) return "invalid code";
        std::size_t length = MatchLength(in, t);
        if (in.Overrun()) return "compressed data ends early";
        if (distance == kEndOfBlock) break;
        if (distance > prime.size() + produced) return "match before the start of the data";
        if (length > limit - produced) {
          if (end == StreamEnd::kAtMarker) return too_long;
          length = static_cast<std::size_t>(limit - produced);
          cut = true;
        }
        std::uint8_t* to = window.get() + pos;
        const std::uint8_t* from = to - distance;
        if (distance >= length) {
          std::memcpy(to, from, length);
        } else {
          for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
        }
        pos += length;
        produced += length;
        if (cut) break;
      }
    }
  }
  if (!give()) return kStopped;
  if (!cut) {
    const std::uint64_t reached = std::min(in.UsedBytes(), in.Size());
    if (used) {
      *used = reached;
    } else if (reached < in.Size()) {
      return "compressed data goes on after its end";
    }
  }
  return nullptr;
}

// Method 80: a predictor over two context bytes, in length-prefixed chunks.
const char* DecodeTurbo(const ReadAt& read, std::uint64_t offset, std::uint64_t stream_length, ByteView prime,
                        std::uint64_t length, const PieceSink& sink) {
  std::vector<std::uint8_t> table(32768, 0);
  if (prime.size() > 10) {
    for (std::size_t i = 0; i + 10 < prime.size(); ++i) table[(prime[i] << 7) ^ prime[i + 1]] = prime[i + 2];
  }
  BlockInput in(read, offset, stream_length);
  std::uint64_t consumed = 0;
  auto next = [&](std::uint8_t& byte) {
    if (!in.Next(byte)) return false;
    ++consumed;
    return true;
  };
  Bytes out;
  out.reserve(64 * 1024);
  std::uint64_t produced = 0;
  unsigned a = 0, b = 0;
  for (;;) {
    std::uint8_t low, high;
    if (!next(low) || !next(high)) return "compressed data ends early";
    const std::size_t n = low | high << 8;
    if (n == 0) break;
    if (n > stream_length - consumed) return "compressed data ends early";
    const std::uint64_t chunk_end = consumed + n;
    while (consumed < chunk_end) {
      std::uint8_t control_byte;
      if (!next(control_byte)) return "compressed data ends early";
      unsigned control = control_byte;
      for (int step = 0; step < 8; ++step) {
        if (consumed == chunk_end && (control & 0xFF) == 0) break;
        const bool predicted = control & 0x80;
        control = (control << 1) & 0xFF;
        std::uint8_t& guess = table[(a << 7) ^ b];
        std::uint8_t byte;
        if (predicted) {
          byte = guess;
        } else {
          if (consumed == chunk_end || !next(byte)) return "compressed data ends early";
          guess = byte;
        }
        if (produced == length) return "data longer than the stored length";
        out.push_back(byte);
        ++produced;
        if (out.size() == out.capacity()) {
          if (!sink(out)) return kStopped;
          out.clear();
        }
        a = b;
        b = byte;
      }
    }
  }
  if (produced != length) return "data shorter than the stored length";
  if (consumed != stream_length) return "compressed data goes on after its end";
  if (!out.empty() && !sink(out)) return kStopped;
  return nullptr;
}

// The delta distance of a method, 0 for none.
int DeltaDistance(std::uint16_t method) {
  if (method >= 21 && method <= 29) return 1;
  if (method >= 30 && method <= 37) return method - 29;
  if (method >= 40 && method <= 47) return method - 39;
  return 0;
}

bool KnownMethod(std::uint16_t method) {
  return (method >= 1 && method <= 9) || DeltaDistance(method) != 0 || method == 80;
}

void DeltaEncode(Bytes& data, int distance) {
  for (std::size_t i = data.size(); i-- > static_cast<std::size_t>(distance);) data[i] -= data[i - distance];
}

void DeltaDecode(Bytes& data, int distance) {
  for (std::size_t i = static_cast<std::size_t>(distance); i < data.size(); ++i) data[i] += data[i - distance];
}

// Undoes a delta filter over data that comes in pieces.
class DeltaUndo {
 public:
  explicit DeltaUndo(int distance) : distance_(static_cast<std::size_t>(distance)) {}
  void Apply(std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t& before = last_[at_];
      data[i] = before = static_cast<std::uint8_t>(data[i] + before);
      if (++at_ == distance_) at_ = 0;
    }
  }

 private:
  std::size_t distance_;
  std::size_t at_ = 0;
  std::array<std::uint8_t, 8> last_{};  // the last distance bytes, oldest at at_
};

struct Compress {
  std::uint32_t length = 0;
  std::uint16_t method = 0;
  std::uint32_t prefix = 0;
};

struct Location {
  std::uint32_t volume = 0;
  std::uint32_t offset = 0;
};

struct Object {  // a directory or file record
  bool is_dir = false;
  std::uint32_t parent = 0;
  std::uint8_t attributes = 0;
  std::uint16_t time = 0, date = 0;
  std::string name_bytes;    // the 11 bytes as stored
  std::uint32_t index = 0;   // directories
  std::uint32_t length = 0;  // files
  std::uint16_t check = 0;
  Compress compress;
  Location location;
  std::string comment;  // the data of an AIP:Comment tag
};

struct Master {
  std::uint32_t index = 0;
  std::uint16_t length = 0;
  Compress compress;
  Location location;
  bool decoding = false;
  bool decoded = false;
  Bytes data;
};

Compress ParseCompress(ByteView d, std::size_t p) { return {*Get32(d, p), *Get16(d, p + 4), *Get32(d, p + 6)}; }

Location ParseLocation(ByteView d, std::size_t p) { return {*Get32(d, p), *Get32(d, p + 4)}; }

// "README  " + "TXT" -> "README.TXT".
std::string NameFromBytes(const std::string& raw) {
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
  };
  std::string base = trim(raw.substr(0, 8)), ext = trim(raw.substr(8, 3));
  return ext.empty() ? base : base + "." + ext;
}

// The file in the root that UC2 shows as the archive comment.
const std::string kCommentName = "U$~COMM TXT";
constexpr std::size_t kNoObject = static_cast<std::size_t>(-1);

bool IsCommentFile(const Object& o) {
  if (o.is_dir || o.parent != 0) return false;
  std::string upper = o.name_bytes;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == kCommentName;
}

class Reader {
 public:
  Reader(const ReadAt& read, std::uint64_t size, ByteView supermaster)
      : read_(read), size_(size), supermaster_(supermaster.begin(), supermaster.end()) {
    at_ = [this](std::uint64_t offset, std::uint8_t* to, std::size_t n) { return ReadRepaired(offset, to, n); };
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Everything but the files' data: headers, directory, the archive comment,
  // and the proof that the structure covers the file.
  std::string Directory(StreamedRead& result);
  // A file member's data, checked against its stored checksum.
  std::string Data(std::size_t index, const DataSink& sink);
  std::uint16_t version_needed() const { return version_needed_; }

 private:
  std::size_t ReadRepaired(std::uint64_t offset, std::uint8_t* to, std::size_t n) const;
  bool ReadExactly(std::uint64_t offset, std::uint8_t* to, std::size_t n) const {
    return at_(offset, to, n) == n;
  }
  std::string ReadHeaders();
  std::string RepairSectors();
  std::string ParseDirectory(const Bytes& cdir);
  std::string Paths();
  const char* Prime(std::uint32_t prefix, int delta, Bytes& scratch, ByteView& prime);
  const char* DecodeBlock(const Compress& compress, const Location& location, std::uint64_t length,
                          const PieceSink& sink);
  std::string DecodeFile(const Object& o, const PieceSink& sink);
  const char* MasterData(std::uint32_t index, ByteView& data);
  std::string Uncovered(std::uint64_t cdir_used) const;
  std::string UncoveredIn(std::uint64_t from, std::uint64_t to) const;

  ReadAt read_;
  ReadAt at_;  // read_ with the sectors rebuilt from their parity laid over it
  std::uint64_t size_;
  Bytes supermaster_;
  std::map<std::uint64_t, std::array<std::uint8_t, 512>> repaired_;  // by sector
  std::uint64_t component_end_ = 0;
  bool protected_ = false;  // damage-protection records follow the component
  std::uint32_t cdir_offset_ = 0;
  std::uint16_t cdir_check_ = 0;
  std::uint16_t version_needed_ = 0;
  std::vector<Object> objects_;
  std::vector<Master> masters_;
  std::size_t master_bytes_ = 0;  // what the decoded masters hold
  std::map<std::uint32_t, std::size_t> dir_at_, master_at_;
  std::vector<std::string> dir_path_;  // by position in objects_
  std::vector<std::size_t> member_object_;  // by member: its object, kNoObject for a directory
};

std::size_t Reader::ReadRepaired(std::uint64_t offset, std::uint8_t* to, std::size_t n) const {
  const std::size_t got = read_(offset, to, n);
  for (auto it = repaired_.lower_bound(offset / 512); it != repaired_.end(); ++it) {
    const std::uint64_t start = it->first * 512;
    if (start >= offset + got) break;
    const std::uint64_t from = std::max(start, offset), to_end = std::min(start + 512, offset + got);
    std::memcpy(to + (from - offset), it->second.data() + (from - start), static_cast<std::size_t>(to_end - from));
  }
  return got;
}

std::string Reader::ReadHeaders() {
  std::array<std::uint8_t, kFirstBlock> head{};
  std::array<std::uint8_t, kFheadSize> spare{};
  const bool whole = size_ >= kFirstBlock + kFheadSize;
  const std::size_t got = read_(0, head.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size_, kFirstBlock)));
  const ByteView first(head.data(), got);
  const bool encrypted = got >= 3 && head[0] == 'U' && head[1] == 'E' && head[2] == '2';
  if (!whole) {
    if (encrypted) return "encrypted UC2 archive";
    return got >= 4 && *Get32(first, 0) == kMagic ? "truncated archive" : "not a UC2 archive";
  }
  if (got != kFirstBlock || !ReadExactly(size_ - kFheadSize, spare.data(), kFheadSize)) {
    return "cannot read the archive";
  }
  auto valid = [](ByteView h) { return *Get32(h, 0) == kMagic && *Get32(h, 8) == *Get32(h, 4) + kCompLenKey; };
  ByteView header = ByteView(head.data(), kFheadSize);
  if (!valid(header)) {
    if (encrypted) return "encrypted UC2 archive";
    // The spare copy at the end stands in for a damaged first header.
    if (*Get32(header, 0) != kMagic && *Get32(spare, 0) != kMagic) return "not a UC2 archive";
    if (!valid(spare)) return "damaged archive header";
    header = ByteView(spare);
  }
  const std::uint64_t end = kFheadSize + std::uint64_t{*Get32(header, 4)};
  if (end < kFirstBlock || end > size_ - kFheadSize) return "truncated archive";
  component_end_ = end;
  protected_ = header[12] != 0;
  if (protected_) {
    if (std::string error = RepairSectors(); !error.empty()) return error;
    if (!ReadExactly(0, head.data(), kFirstBlock)) return "cannot read the archive";
  }
  const ByteView x(head);
  if (*Get32(x, 13) != 1) return "damaged archive header";
  cdir_offset_ = *Get32(x, 17);
  cdir_check_ = *Get16(x, 21);
  version_needed_ = *Get16(x, 26);
  if (cdir_offset_ < kFirstBlock || std::uint64_t{cdir_offset_} + 10 > component_end_) return "damaged archive header";
  return "";
}

// Damage protection: behind the component the archive is padded to whole
// 512-byte sectors, followed by XOR parity sectors and a checksum for every
// sector. A sector whose checksum fails is rebuilt from its group's parity
// when it is the only bad one there. Records that fail their own checksum
// are ignored (the member checksums still guard the data). One pass over
// the sectors: the XOR of a group without its bad sector is the XOR of all
// of them with the bad one's bytes taken out again.
std::string Reader::RepairSectors() {
  constexpr std::size_t kSector = 512;
  const std::uint64_t sectors = component_end_ / kSector + 1;
  const std::size_t groups = sectors < 200 ? 1 : sectors < 400 ? 2 : sectors < 800 ? 4 : sectors < 1600 ? 8 : 16;
  const std::uint64_t parity = sectors * kSector, table = parity + groups * kSector;
  if (size_ < table + 2 * sectors + 2) return "";
  constexpr std::uint64_t kRun = 128;  // sectors read at a time
  Bytes data(kRun * kSector), checks(2 * kRun);
  Checksummer table_sum;
  for (std::uint64_t i = 0; i < sectors; i += kRun) {
    const std::size_t n = static_cast<std::size_t>(std::min(kRun, sectors - i));
    if (!ReadExactly(table + 2 * i, checks.data(), 2 * n)) return "cannot read the archive";
    table_sum.Add(ByteView(checks.data(), 2 * n));
  }
  std::array<std::uint8_t, 2> stored;
  if (!ReadExactly(table + 2 * sectors, stored.data(), 2)) return "cannot read the archive";
  if (table_sum.Value() != *Get16(stored, 0)) return "";

  std::vector<std::array<std::uint8_t, kSector>> xor_of(groups), bad_bytes(groups);
  for (auto& x : xor_of) x.fill(0);
  std::vector<std::uint64_t> bad(groups, 0);
  std::vector<int> bad_count(groups, 0);
  for (std::uint64_t i = 0; i < sectors; i += kRun) {
    const std::size_t n = static_cast<std::size_t>(std::min(kRun, sectors - i));
    if (!ReadExactly(i * kSector, data.data(), n * kSector) || !ReadExactly(table + 2 * i, checks.data(), 2 * n)) {
      return "cannot read the archive";
    }
    for (std::size_t s = 0; s < n; ++s) {
      const ByteView sector(data.data() + s * kSector, kSector);
      const std::size_t k = static_cast<std::size_t>((i + s) % groups);
      for (std::size_t j = 0; j < kSector; ++j) xor_of[k][j] ^= sector[j];
      if (Checksum(sector) == *Get16(checks, 2 * s)) continue;
      if (++bad_count[k] > 1) return "damaged sectors beyond what the protection records rebuild";
      bad[k] = i + s;
      std::copy(sector.begin(), sector.end(), bad_bytes[k].begin());
    }
  }
  for (std::size_t k = 0; k < groups; ++k) {
    if (bad_count[k] == 0) continue;
    std::array<std::uint8_t, kSector> rebuilt;
    if (!ReadExactly(parity + k * kSector, rebuilt.data(), kSector)) return "cannot read the archive";
    for (std::size_t j = 0; j < kSector; ++j) rebuilt[j] ^= xor_of[k][j] ^ bad_bytes[k][j];
    std::array<std::uint8_t, 2> check;
    if (!ReadExactly(table + 2 * bad[k], check.data(), 2)) return "cannot read the archive";
    if (Checksum(rebuilt) != *Get16(check, 0)) return "damaged sectors beyond what the protection records rebuild";
    repaired_[bad[k]] = rebuilt;
  }
  return "";
}

std::string Reader::ParseDirectory(const Bytes& cdir) {
  const ByteView d(cdir);
  std::size_t p = 0;
  // Tags (OS/2 extended attributes and the like) have no place in a member;
  // a comment tag is the member's comment.
  auto read_tags = [&](Object& o) -> bool {
    for (;;) {
      if (d.size() - p < 21) return false;
      const std::uint32_t size = *Get32(d, p + 16);
      const bool more = d[p + 20] != 0;
      if (size > kMaxTagSize || size > d.size() - p - 21) return false;
      const char* name = reinterpret_cast<const char*>(&d[p]);
      if (std::string(name, strnlen(name, 16)) == "AIP:Comment") {
        o.comment.assign(reinterpret_cast<const char*>(&d[p + 21]), size);
        // The end of a C string is framing, not the comment's.
        while (!o.comment.empty() && o.comment.back() == '\0') o.comment.pop_back();
      }
      p += 21 + size;
      if (!more) return true;
    }
  };
  for (;;) {
    if (p >= d.size()) return "damaged central directory: no end of list";
    const std::uint8_t type = d[p++];
    if (type == 4) {
      if (d.size() - p < 21) return "damaged central directory: truncated record";
      return "";
    }
    if (type == 3) {
      if (d.size() - p < 38) return "damaged central directory: truncated record";
      Master m;
      m.index = *Get32(d, p);
      m.length = *Get16(d, p + 16);
      m.compress = ParseCompress(d, p + 20);
      m.location = ParseLocation(d, p + 30);
      p += 38;
      if (!master_at_.emplace(m.index, masters_.size()).second) {
        return "damaged central directory: two masters with one number";
      }
      masters_.push_back(std::move(m));
      continue;
    }
    if (type != 1 && type != 2) return "damaged central directory: unknown record type";
    const std::size_t fixed = type == 1 ? 26 : 46;
    if (d.size() - p < fixed) return "damaged central directory: truncated record";
    Object o;
    o.is_dir = type == 1;
    o.parent = *Get32(d, p);
    o.attributes = d[p + 4];
    o.time = *Get16(d, p + 5);
    o.date = *Get16(d, p + 7);
    o.name_bytes.assign(reinterpret_cast<const char*>(&d[p + 9]), 11);
    const bool tagged = d[p + 21] != 0;
    if (o.is_dir) {
      o.index = *Get32(d, p + 22);
      if (o.index == 0 || !dir_at_.emplace(o.index, objects_.size()).second) {
        return "damaged central directory: bad directory number";
      }
    } else {
      o.length = *Get32(d, p + 22);
      o.check = *Get16(d, p + 26);
      o.compress = ParseCompress(d, p + 28);
      o.location = ParseLocation(d, p + 38);
    }
    p += fixed;
    if (tagged && !read_tags(o)) return "damaged central directory: bad tag";
    objects_.push_back(std::move(o));
  }
}
// Resolves every directory's path through its parents; a parent that names
// no directory, or a loop of parents, is damage.
std::string Reader::Paths() {
  dir_path_.assign(objects_.size(), "");
  std::vector<char> known(objects_.size(), 0);
  std::vector<std::size_t> chain;
  std::size_t total = 0;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    if (!objects_[i].is_dir || known[i]) continue;
    chain.clear();
    std::size_t at = i;
    std::string prefix;
    for (;;) {
      chain.push_back(at);
      if (chain.size() > dir_at_.size()) return "damaged central directory: directories form a loop";
      const std::uint32_t parent = objects_[at].parent;
      if (parent == 0) break;
      const auto found = dir_at_.find(parent);
      if (found == dir_at_.end()) return "damaged central directory: missing parent directory";
      at = found->second;
      if (known[at]) {
        prefix = dir_path_[at] + "/";
        break;
      }
    }
    for (std::size_t k = chain.size(); k-- > 0;) {
      const std::size_t dir = chain[k];
      dir_path_[dir] = prefix + NameFromBytes(objects_[dir].name_bytes);
      // A deep chain of parents could make the paths grow with the square
      // of the directory's size.
      total += dir_path_[dir].size();
      if (dir_path_[dir].size() > kMaxPath || total > kMaxPathBytes) {
        return "damaged central directory: directory tree too deep";
      }
      known[dir] = 1;
      prefix = dir_path_[dir] + "/";
    }
  }
  return "";
}

// The bytes that prime the window for a prefix; delta methods see a master
// in their own domain.
const char* Reader::Prime(std::uint32_t prefix, int delta, Bytes& scratch, ByteView& prime) {
  static const std::array<std::uint8_t, kNoMasterSize> kZeros{};
  if (prefix == 0 || prefix == kUnsetPrefix) {
    if (supermaster_.size() != kSupermasterSize || Checksum(supermaster_) != kSupermasterCheck) {
      return "the built-in dictionary is missing or wrong";
    }
    prime = ByteView(supermaster_);
    return nullptr;
  }
  if (prefix == 1) {
    prime = ByteView(kZeros);
    return nullptr;
  }
  if (const char* error = MasterData(prefix, prime)) return error;
  if (delta != 0) {
    scratch.assign(prime.begin(), prime.end());
    DeltaEncode(scratch, delta);
    prime = ByteView(scratch);
  }
  return nullptr;
}

const char* Reader::DecodeBlock(const Compress& compress, const Location& location, std::uint64_t length,
                                const PieceSink& sink) {
  if (location.volume != 1) return "not in this volume";
  if (std::uint64_t{location.offset} + compress.length > component_end_) return "data past the end of the archive";
  if (!KnownMethod(compress.method)) {
    return compress.method == 38 || compress.method == 39 || compress.method == 48 || compress.method == 49
               ? "unsupported method"
               : "unknown method";
  }
  const int delta = DeltaDistance(compress.method);
  Bytes scratch;
  ByteView prime;
  if (const char* error = Prime(compress.prefix, delta, scratch, prime)) return error;
  if (compress.method == 80) return DecodeTurbo(at_, location.offset, compress.length, prime, length, sink);
  BitReader in(at_, location.offset, compress.length);
  return DecodeEngine(in, prime, length, StreamEnd::kAtLength, sink);
}

// A file's data through sink, its checksum tested on the way (in the delta
// domain for the delta methods, before the filter is undone).
std::string Reader::DecodeFile(const Object& o, const PieceSink& sink) {
  const int delta = DeltaDistance(o.compress.method);
  Checksummer sum;
  DeltaUndo undo(delta);
  Bytes scratch;
  const char* error = DecodeBlock(o.compress, o.location, o.length, [&](ByteView piece) {
    sum.Add(piece);
    if (delta == 0) return sink(piece);
    scratch.assign(piece.begin(), piece.end());
    undo.Apply(scratch.data(), scratch.size());
    return sink(ByteView(scratch));
  });
  if (error) return error;
  if (sum.Value() != o.check) return "checksum mismatch";
  return "";
}

// A master's content, decoded once and kept while the kept ones stay within
// their budget. UC2 never chains masters, but the records could: the chain
// is walked without recursion, bounded in depth, and a loop is damage.
const char* Reader::MasterData(std::uint32_t index, ByteView& data) {
  std::vector<std::size_t> chain;
  std::uint32_t at_index = index;
  for (;;) {
    const auto found = master_at_.find(at_index);
    if (found == master_at_.end()) return "names a missing master";
    Master& m = masters_[found->second];
    if (m.decoded) break;
    if (m.decoding) return "masters form a loop";
    if (chain.size() == kMaxMasterChain) return "masters chained too deep";
    m.decoding = true;
    chain.push_back(found->second);
    const std::uint32_t prefix = m.compress.prefix;
    if (prefix == 0 || prefix == 1 || prefix == kUnsetPrefix) break;
    at_index = prefix;
  }
  const char* error = nullptr;
  for (std::size_t k = chain.size(); k-- > 0 && error == nullptr;) {
    Master& m = masters_[chain[k]];
    m.data.clear();
    error = DecodeBlock(m.compress, m.location, m.length, [&m](ByteView piece) {
      m.data.insert(m.data.end(), piece.begin(), piece.end());
      return true;
    });
    if (error) break;
    if (const int delta = DeltaDistance(m.compress.method)) DeltaDecode(m.data, delta);
    m.decoded = true;
    master_bytes_ += m.data.size();
  }
  for (std::size_t k : chain) masters_[k].decoding = false;
  if (error) return error;
  data = ByteView(masters_[master_at_[index]].data);
  return nullptr;
}

std::string Reader::Directory(StreamedRead& result) {
  if (std::string error = ReadHeaders(); !error.empty()) return error;
  std::array<std::uint8_t, 10> record;
  if (!ReadExactly(cdir_offset_, record.data(), record.size())) return "cannot read the archive";
  const Compress cdir_compress = ParseCompress(record, 0);
  if (cdir_compress.method < 1 || cdir_compress.method > 9) return "damaged central directory: bad method";
  static const std::array<std::uint8_t, kNoMasterSize> kZeros{};
  Bytes cdir;
  std::uint64_t cdir_used = 0;
  BitReader in(at_, cdir_offset_ + 10, component_end_ - cdir_offset_ - 10);
  if (const char* error = DecodeEngine(in, ByteView(kZeros), kCdirCap, StreamEnd::kAtMarker,
                                       [&cdir](ByteView piece) {
                                         cdir.insert(cdir.end(), piece.begin(), piece.end());
                                         return true;
                                       },
                                       &cdir_used)) {
    return std::string("damaged central directory: ") + error;
  }
  if (Checksum(cdir) != cdir_check_) return "damaged central directory: checksum mismatch";
  if (std::string error = ParseDirectory(cdir); !error.empty()) return error;
  cdir = Bytes();
  if (std::string error = Paths(); !error.empty()) return error;

  // Revisions share parent and name; the last record is the current one,
  // and each earlier one is NAME;N, N counting back from it, as UC2 lists
  // them. The older ones are data too.
  std::map<std::pair<std::uint32_t, std::string>, std::size_t> later;
  for (const Object& o : objects_) {
    if (o.is_dir) continue;
    if (o.parent != 0 && dir_at_.find(o.parent) == dir_at_.end()) {
      return "damaged central directory: missing parent directory";
    }
    ++later[{o.parent, o.name_bytes}];
  }
  std::size_t comment_at = kNoObject;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const Object& o = objects_[i];
    Member m;
    m.attributes = o.attributes;
    m.dos_time = std::uint32_t{o.date} << 16 | o.time;
    m.comment = o.comment;
    if (o.is_dir) {
      m.name = dir_path_[i];
      m.kind = Kind::kDirectory;
      result.members.push_back(std::move(m));
      result.sizes.push_back(0);
      member_object_.push_back(kNoObject);
      continue;
    }
    const std::size_t revision = --later[{o.parent, o.name_bytes}];
    // The current archive comment is no member; older ones stay files.
    if (revision == 0 && IsCommentFile(o)) {
      comment_at = i;
      continue;
    }
    std::string name = NameFromBytes(o.name_bytes);
    if (revision != 0) name += ";" + std::to_string(revision);
    m.name = o.parent == 0 ? name : dir_path_[dir_at_[o.parent]] + "/" + name;
    result.members.push_back(std::move(m));
    result.sizes.push_back(o.length);
    member_object_.push_back(i);
  }
  // A block that lies elsewhere is named before the bytes it leaves uncovered.
  auto placed = [&](const Location& location, const Compress& compress) -> const char* {
    if (location.volume != 1) return "not in this volume";
    if (std::uint64_t{location.offset} + compress.length > component_end_) return "data past the end of the archive";
    return nullptr;
  };
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const Object& o = objects_[i];
    if (o.is_dir) continue;
    if (const char* error = placed(o.location, o.compress)) {
      return (o.parent == 0 ? NameFromBytes(o.name_bytes)
                            : dir_path_[dir_at_[o.parent]] + "/" + NameFromBytes(o.name_bytes)) +
             ": " + error;
    }
  }
  for (const Master& m : masters_) {
    if (const char* error = placed(m.location, m.compress)) return "master " + std::to_string(m.index) + ": " + error;
  }
  if (std::string error = Uncovered(cdir_used); !error.empty()) return error;
  if (comment_at != kNoObject) {
    const Object& o = objects_[comment_at];
    const std::string shown = NameFromBytes(o.name_bytes);
    if (o.length > kMaxComment) return shown + ": archive comment larger than " + ByteCount(kMaxComment);
    std::string error = DecodeFile(o, [&result](ByteView piece) {
      result.comment.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    });
    if (!error.empty()) return shown + ": " + error;
  }
  return "";
}

std::string Reader::Data(std::size_t index, const DataSink& sink) {
  if (index >= member_object_.size() || member_object_[index] == kNoObject) return "";
  // Decoded masters stay for the files after, up to a budget.
  if (master_bytes_ > kMasterCacheBytes) {
    for (Master& m : masters_) {
      m.data = Bytes();
      m.decoded = false;
    }
    master_bytes_ = 0;
  }
  return DecodeFile(objects_[member_object_[index]], sink);
}

// The headers, the directory, every file's data (older revisions too) and
// every master, then the protection records and the spare header, must make
// up the whole file; data need not lie in order.
std::string Reader::Uncovered(std::uint64_t cdir_used) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, length
  auto cover = [&](std::uint64_t offset, std::uint64_t length) {
    if (length != 0) ranges.emplace_back(offset, length);
  };
  cover(0, kFirstBlock);
  cover(cdir_offset_, 10 + cdir_used);
  auto cover_block = [&](const Compress& compress, const Location& location) {
    if (location.volume == 1 && std::uint64_t{location.offset} + compress.length <= component_end_) {
      cover(location.offset, compress.length);
    }
  };
  for (const Object& o : objects_) {
    if (!o.is_dir) cover_block(o.compress, o.location);
  }
  for (const Master& m : masters_) cover_block(m.compress, m.location);
  std::uint64_t tail = component_end_;
  if (protected_) {
    // Padding to whole sectors, the parity sectors, the sector checksums
    // and their own checksum, as RepairSectors reads them.
    const std::uint64_t sectors = component_end_ / 512 + 1;
    const std::uint64_t groups = sectors < 200 ? 1 : sectors < 400 ? 2 : sectors < 800 ? 4 : sectors < 1600 ? 8 : 16;
    tail = (sectors + groups) * 512 + 2 * sectors + 2;
  }
  const std::uint64_t tail_end = std::min(size_, tail + kFheadSize);
  if (tail_end > component_end_) cover(component_end_, tail_end - component_end_);
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t reached = 0;
  for (const auto& [offset, length] : ranges) {
    if (offset >= size_) break;
    if (offset > reached) {
      if (std::string error = UncoveredIn(reached, offset); !error.empty()) return error;
    }
    reached = std::max(reached, offset + std::min(length, size_ - offset));
  }
  if (reached >= size_) return "";
  // The spare header's cover always ends past the component: what is left
  // may only be transfer padding.
  Bytes rest(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - reached, kPaddingLimit)));
  if (size_ - reached < kPaddingLimit && ReadExactly(reached, rest.data(), rest.size()) && IsTransferPadding(rest)) {
    return "";
  }
  return UncoveredRun(reached, size_ - reached);
}

// The first uncovered run between from and to, where nothing else covers
// them. Adding to an archive, UC2 writes the new directory elsewhere and
// blanks the old one with zeros: such runs inside the component hold
// nothing.
std::string Reader::UncoveredIn(std::uint64_t from, std::uint64_t to) const {
  Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 64 * 1024)));
  std::uint64_t start = to;  // the first byte of the run, once found
  for (std::uint64_t at = from; at < to;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, buffer.size()));
    if (!ReadExactly(at, buffer.data(), n)) {
      const std::uint64_t run = start < to ? start : at;
      return UncoveredRun(run, to - run);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const bool blank = at + i >= kFirstBlock && at + i < component_end_ && buffer[i] == 0;
      if (start == to && !blank) start = at + i;
      if (start != to && blank) return UncoveredRun(start, at + i - start);
    }
    at += n;
  }
  return start == to ? "" : UncoveredRun(start, to - start);
}

}  // namespace

StreamedRead ReadUc2Streamed(const ReadAt& read, std::uint64_t size, ByteView supermaster) {
  StreamedRead result;
  auto reader = std::make_shared<Reader>(read, size, supermaster);
  result.error = reader->Directory(result);
  // A later UC2 may use a compression profile (another dictionary) that
  // this reader cannot have; the checksums decide, the error says why.
  const std::uint16_t needed = reader->version_needed();
  const std::string why_later = needed > kNewestVersionNeeded ? " (archive needs UC2 " + std::to_string(needed / 100) +
                                                                    "." + std::to_string(needed % 100) + ")"
                                                              : "";
  if (!result.ok()) {
    result.error += why_later;
    result.members.clear();
    result.sizes.clear();
    result.comment.clear();
    return result;
  }
  result.data = [reader, why_later](std::size_t index, const DataSink& sink) {
    std::string error = reader->Data(index, sink);
    if (!error.empty() && error != kStopped) error += why_later;
    return error;
  };
  return result;
}

ReadResult ReadUc2(ByteView archive, ByteView supermaster) {
  ReadResult result;
  StreamedRead streamed = ReadUc2Streamed(ReadAtBytes(archive), archive.size(), supermaster);
  result.error = streamed.error;
  if (!streamed.ok()) return result;
  result.comment = std::move(streamed.comment);
  for (std::size_t i = 0; i < streamed.members.size(); ++i) {
    Member& m = streamed.members[i];
    if (m.kind == Kind::kFile) {
      std::string error = streamed.data(i, [&m](ByteView piece) {
        m.data.insert(m.data.end(), piece.begin(), piece.end());
        return true;
      });
      if (!error.empty()) {
        result.error = m.name + ": " + error;
        result.members.clear();
        result.comment.clear();
        return result;
      }
    }
    result.members.push_back(std::move(m));
  }
  return result;
}

namespace {

// ---- Writing ----

// 16-bit words filled from their top bit, written little-endian.
class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  void Put(std::uint32_t value, int n) {
    acc_ = acc_ << n | value;
    count_ += n;
    while (count_ >= 16) {
      count_ -= 16;
      const auto word = static_cast<std::uint16_t>(acc_ >> count_);
      out_.push_back(static_cast<std::uint8_t>(word));
      out_.push_back(static_cast<std::uint8_t>(word >> 8));
    }
  }
  void Finish() {
    if (count_ > 0) Put(0, 16 - count_);
  }

 private:
  Bytes& out_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

// Canonical codes for lengths, in the order the decoder's table assigns them.
void CanonicalCodes(const std::uint8_t* lengths, int count, std::uint16_t* codes) {
  std::uint32_t index = 0;
  for (int len = 1; len <= kTableBits; ++len) {
    for (int s = 0; s < count; ++s) {
      if (lengths[s] != len) continue;
      codes[s] = static_cast<std::uint16_t>(index >> (kTableBits - len));
      index += 1u << (kTableBits - len);
    }
  }
}

// Huffman code lengths for counts, none above limit: the counts are halved
// until the longest code fits. Unused symbols get 0.
void HuffmanLengths(const std::uint32_t* counts, int count, int limit, std::uint8_t* lengths) {
  std::vector<std::uint64_t> weight(counts, counts + count);
  using Node = std::pair<std::uint64_t, int>;
  for (;;) {
    std::fill_n(lengths, count, 0);
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> queue;
    for (int s = 0; s < count; ++s) {
      if (weight[s]) queue.push({weight[s], s});
    }
    if (queue.empty()) return;
    if (queue.size() == 1) {
      lengths[queue.top().second] = 1;
      return;
    }
    std::vector<int> parent(2 * count, -1);
    int next = count;
    while (queue.size() > 1) {
      const Node a = queue.top();
      queue.pop();
      const Node b = queue.top();
      queue.pop();
      parent[a.second] = parent[b.second] = next;
      queue.push({a.first + b.first, next++});
    }
    // Every node's parent was made after it: walk from the root down.
    std::vector<int> depth(next, 0);
    for (int node = next - 2; node >= 0; --node) {
      if (parent[node] >= 0) depth[node] = depth[parent[node]] + 1;
    }
    int longest = 0;
    for (int s = 0; s < count; ++s) {
      if (weight[s]) {
        lengths[s] = static_cast<std::uint8_t>(depth[s]);
        longest = std::max(longest, depth[s]);
      }
    }
    if (longest <= limit) return;
    for (auto& w : weight) w = (w + 1) / 2;
  }
}

struct Coded {
  int symbol;
  std::uint32_t extra;
  int extra_bits;
};

Coded DistanceCode(std::size_t distance) {
  const auto d = static_cast<std::uint32_t>(distance);
  if (d < 16) return {static_cast<int>(255 + d), 0, 0};
  if (d < 256) return {static_cast<int>(270 + d / 16), d % 16, 4};
  if (d < 4096) return {static_cast<int>(285 + d / 256), d % 256, 8};
  return {static_cast<int>(300 + d / 4096), d % 4096, 12};
}

// The length symbol (0-27, before the offset of the length alphabet).
Coded LengthCode(std::size_t length) {
  const auto l = static_cast<std::uint32_t>(length);
  if (l <= 10) return {static_cast<int>(l - 3), 0, 0};
  if (l <= 26) return {static_cast<int>(8 + (l - 11) / 2), (l - 11) % 2, 1};
  if (l <= 90) return {static_cast<int>(16 + (l - 27) / 8), (l - 27) % 8, 3};
  if (l <= 154) return {24, l - 91, 6};
  if (l <= 666) return {25, l - 155, 9};
  if (l <= 2714) return {26, l - 667, 11};
  return {27, l - 2715, 15};
}

// Gives each code two used symbols at least: a code of one symbol would
// leave half of the decoder's table without an entry.
void AtLeastTwo(std::uint32_t* counts, int count) {
  int used = static_cast<int>(std::count_if(counts, counts + count, [](std::uint32_t c) { return c != 0; }));
  for (int s = 0; s < count && used < 2; ++s) {
    if (counts[s] == 0) {
      counts[s] = 1;
      ++used;
    }
  }
}

// The bits that send lengths as delta codes against previous, as
// (value, bit count) pairs after the T bit.
std::vector<std::pair<std::uint32_t, int>> LengthsHeader(const Lengths& lengths, const Lengths& previous) {
  bool low_controls = false, high_half = false;
  for (int p = 0; p < 32; ++p) {
    if (lengths[p] != 0 && p != 9 && p != 10 && p != 12 && p != 13) low_controls = true;
  }
  for (int p = 128; p < 256; ++p) {
    if (lengths[p] != 0) high_half = true;
  }
  std::array<std::uint16_t, kAllLengths> positions;
  const int count = SentPositions(low_controls, high_half, positions);
  std::array<std::uint8_t, kAllLengths> deltas;
  for (int k = 0; k < count; ++k) {
    const auto& row = kDeltaToLength[previous[positions[k]]];
    deltas[k] = static_cast<std::uint8_t>(std::find(row, row + 14, lengths[positions[k]]) - row);
  }
  // Runs of one delta code become symbol 14 and a repeat count of 5-19.
  std::vector<std::uint8_t> symbols;
  for (int k = 0; k < count;) {
    const std::uint8_t value = deltas[k++];
    symbols.push_back(value);
    int run = 0;
    while (k + run < count && deltas[k + run] == value) ++run;
    while (run >= 5) {
      const int repeat = std::min(run, 19);
      symbols.push_back(14);
      symbols.push_back(static_cast<std::uint8_t>(repeat - 5));
      run -= repeat;
      k += repeat;
    }
  }
  std::array<std::uint32_t, 15> counts{};
  for (std::uint8_t sym : symbols) ++counts[sym];
  AtLeastTwo(counts.data(), 15);
  std::uint8_t delta_lengths[15];
  HuffmanLengths(counts.data(), 15, 7, delta_lengths);
  std::uint16_t delta_codes[15];
  CanonicalCodes(delta_lengths, 15, delta_codes);

  std::vector<std::pair<std::uint32_t, int>> header;
  header.push_back({(low_controls ? 1u : 0u) | (high_half ? 2u : 0u), 2});
  for (std::uint8_t l : delta_lengths) header.push_back({l, 3});
  for (std::uint8_t sym : symbols) header.push_back({delta_codes[sym], delta_lengths[sym]});
  return header;
}

// Gathers items into blocks of about UC2's own size and sends each with
// Huffman codes built for it, or with the default codes when they cost less.
class BlockCoder {
 public:
  explicit BlockCoder(Bytes& out) : bits_(out) {}

  void Literal(std::uint8_t byte) {
    tokens_.push_back({0, byte});
    if (++words_ >= kBlockWords) Flush();
  }
  void Match(std::size_t distance, std::size_t length) {
    tokens_.push_back({static_cast<std::uint32_t>(distance), static_cast<std::uint32_t>(length)});
    words_ += 2;
    if (words_ >= kBlockWords) Flush();
  }
  void Finish() {
    Flush();
    bits_.Put(0, 1);  // end of stream
    bits_.Finish();
  }

 private:
  static constexpr std::size_t kBlockWords = 12000;  // one per literal, two per match
  struct Token {
    std::uint32_t distance;  // 0 for a literal
    std::uint32_t value;     // the byte, or the match length
  };
  void Flush();

  BitWriter bits_;
  Lengths previous_ = kDefaultLengths;
  std::vector<Token> tokens_;
  std::size_t words_ = 0;
};

void BlockCoder::Flush() {
  if (tokens_.empty()) return;
  tokens_.push_back({kEndOfBlock, 3});
  std::array<std::uint32_t, kAllLengths> counts{};
  for (const Token& t : tokens_) {
    if (t.distance == 0) {
      ++counts[t.value];
    } else {
      ++counts[DistanceCode(t.distance).symbol];
      ++counts[kLdSymbols + LengthCode(t.value).symbol];
    }
  }
  AtLeastTwo(counts.data(), kLdSymbols);
  AtLeastTwo(counts.data() + kLdSymbols, kLenSymbols);
  Lengths custom{};
  HuffmanLengths(counts.data(), kLdSymbols, kTableBits, custom.data());
  HuffmanLengths(counts.data() + kLdSymbols, kLenSymbols, kTableBits, custom.data() + kLdSymbols);
  const auto header = LengthsHeader(custom, previous_);
  std::uint64_t custom_cost = 0, default_cost = 0;
  for (const auto& field : header) custom_cost += static_cast<std::uint64_t>(field.second);
  for (int s = 0; s < kAllLengths; ++s) {
    custom_cost += std::uint64_t{counts[s]} * custom[s];
    default_cost += std::uint64_t{counts[s]} * kDefaultLengths[s];
  }
  const bool use_custom = custom_cost < default_cost;
  const Lengths& lengths = use_custom ? custom : kDefaultLengths;
  std::array<std::uint16_t, kAllLengths> codes{};
  CanonicalCodes(lengths.data(), kLdSymbols, codes.data());
  CanonicalCodes(lengths.data() + kLdSymbols, kLenSymbols, codes.data() + kLdSymbols);

  bits_.Put(1, 1);  // a block follows
  bits_.Put(use_custom ? 1 : 0, 1);
  if (use_custom) {
    for (const auto& field : header) bits_.Put(field.first, field.second);
  }
  previous_ = lengths;
  auto symbol = [&](int s) { bits_.Put(codes[s], lengths[s]); };
  for (const Token& t : tokens_) {
    if (t.distance == 0) {
      symbol(static_cast<int>(t.value));
      continue;
    }
    const Coded d = DistanceCode(t.distance), l = LengthCode(t.value);
    symbol(d.symbol);
    bits_.Put(d.extra, d.extra_bits);
    symbol(kLdSymbols + l.symbol);
    bits_.Put(l.extra, l.extra_bits);
  }
  tokens_.clear();
  words_ = 0;
}

// The bits a match costs with the default codes: the writer's guide to
// whether a short match beats its bytes as literals.
int MatchCost(std::size_t distance, std::size_t length) {
  const Coded d = DistanceCode(distance), l = LengthCode(length);
  return kDefaultLengths[d.symbol] + d.extra_bits + kDefaultLengths[kLdSymbols + l.symbol] + l.extra_bits;
}

// The data of one stream as the encoder reads it: a window that keeps what
// matches may reach back to and what they may reach ahead, filled from a
// pull a buffer at a time. Positions are counted from the data's start.
class InputWindow {
 public:
  InputWindow(const Pull& pull, std::uint64_t size) : pull_(pull), size_(size), buffer_(kCapacity) {}

  std::uint64_t size() const { return size_; }
  std::uint8_t operator[](std::uint64_t pos) const { return buffer_[static_cast<std::size_t>(pos - base_)]; }
  const std::uint8_t* At(std::uint64_t pos) const { return buffer_.data() + (pos - base_); }

  // Makes the bytes from at - kKeep to at + kAhead (as far as the data
  // goes) available; false when the source gives other than its size.
  bool Ensure(std::uint64_t at) {
    const std::uint64_t want = std::min(size_, at + kAhead);
    if (end_ >= want) return true;
    if (at > base_ + kKeep) {
      const std::size_t drop = static_cast<std::size_t>(at - kKeep - base_);
      std::memmove(buffer_.data(), buffer_.data() + drop, static_cast<std::size_t>(end_ - base_) - drop);
      base_ += drop;
    }
    while (end_ < size_ && end_ - base_ < buffer_.size()) {
      const std::size_t room = buffer_.size() - static_cast<std::size_t>(end_ - base_);
      const std::size_t n = pull_(buffer_.data() + (end_ - base_),
                                  static_cast<std::size_t>(std::min<std::uint64_t>(room, size_ - end_)));
      if (n == 0) return false;
      sum_.Add(ByteView(At(end_), n));
      end_ += n;
    }
    return end_ >= want;
  }
  // Reads on to the data's end, which must be where its size says.
  bool Finish() {
    while (end_ < size_) {
      if (!Ensure(end_)) return false;
    }
    std::uint8_t probe;
    return pull_(&probe, 1) == 0;
  }
  std::uint16_t check() const { return sum_.Value(); }

 private:
  static constexpr std::size_t kKeep = 65536;           // more than the greatest distance
  static constexpr std::size_t kAhead = kMaxMatch + 64;  // the longest match and a search's look past it
  static constexpr std::size_t kCapacity = kKeep + kAhead + (std::size_t{1} << 20);

  const Pull& pull_;
  std::uint64_t size_;
  Bytes buffer_;
  std::uint64_t base_ = 0, end_ = 0;  // the positions of the buffer's first byte and past its last
  Checksummer sum_;
};

// Finds matches over hash chains of four bytes, the last position of each
// three-byte hash standing in for shorter matches; positions are entered in
// order as they are searched or skipped.
class MatchFinder {
 public:
  // Tables sized for data, up to what the window needs.
  explicit MatchFinder(const InputWindow& data)
      : data_(data),
        size_(data.size()),
        hash_bits_(std::clamp(static_cast<int>(std::bit_width(data.size())), 8, 16)),
        ring_mask_(static_cast<std::size_t>(std::min<std::uint64_t>(kRing, std::bit_ceil(data.size()))) - 1),
        head3_(std::size_t{1} << hash_bits_, kNone),
        head4_(std::size_t{1} << hash_bits_, kNone),
        prev_(ring_mask_ + 1, kNone) {}

  // The longest match at at (0 when none of 3 bytes or more), at the
  // nearest distance found; enters at. Call for at = 0, 1, 2, ... with Skip
  // for the positions inside a match taken.
  void Next(std::uint64_t at, std::size_t& best, std::size_t& best_distance) {
    best = best_distance = 0;
    const std::uint64_t n = size_;
    if (at + 3 > n) return;
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxMatch, n - at));
    const std::uint32_t h3 = Hash3(at);
    std::uint32_t c3 = head3_[h3];
    if (c3 != kNone && at - c3 <= kMaxDistance) {
      const std::size_t l = Common(c3, at, 0, std::min<std::size_t>(limit, 8));
      if (l >= 3) {
        best = l;
        best_distance = static_cast<std::size_t>(at - c3);
      }
    }
    const std::size_t stop = std::min(limit, kNiceLength);
    if (at + 4 <= n && best < stop) {
      std::uint32_t candidate = head4_[Hash4(at)];
      for (int chain = 0; chain < kMaxChain && candidate != kNone; ++chain) {
        const std::uint64_t c = candidate;
        if (at - c > kMaxDistance) break;
        // Only a candidate that reaches past the best so far can beat it.
        if (data_[c + best] == data_[at + best]) {
          const std::size_t l = Common(c, at, 0, stop);
          if (l > best) {
            best = l;
            best_distance = static_cast<std::size_t>(at - c);
            if (l == stop) break;
          }
        }
        const std::uint32_t next = prev_[c & ring_mask_];
        if (next == kNone || next >= candidate) break;  // the ring slot was reused
        candidate = next;
      }
    }
    // A match as long as the search compares is followed to its end.
    if (best == kNiceLength) best = Common(at - best_distance, at, best, limit);
    Enter(at);
  }

  void Skip(std::uint64_t at) {
    if (at + 3 <= size_) Enter(at);
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no position: data stays below 4 GiB
  static constexpr std::size_t kRing = 65536;          // more than the greatest distance
  static constexpr int kMaxChain = 64;
  // Bytes compared at most while searching: longer runs and repeats would
  // make the search quadratic in their length.
  static constexpr std::size_t kNiceLength = 64;

  void Enter(std::uint64_t at) {
    head3_[Hash3(at)] = static_cast<std::uint32_t>(at);
    if (at + 4 > size_) return;
    std::uint32_t& head = head4_[Hash4(at)];
    prev_[at & ring_mask_] = head;
    head = static_cast<std::uint32_t>(at);
  }

  // How many bytes at a and b agree, from from on and up to limit; eight
  // at a time.
  std::size_t Common(std::uint64_t a, std::uint64_t b, std::size_t from, std::size_t limit) const {
    std::size_t l = from;
    const std::uint8_t* pa = data_.At(a);
    const std::uint8_t* pb = data_.At(b);
    while (l + 8 <= limit) {
      std::uint64_t x, y;
      std::memcpy(&x, pa + l, 8);
      std::memcpy(&y, pb + l, 8);
      if (x != y) return l + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
      l += 8;
    }
    while (l < limit && pa[l] == pb[l]) ++l;
    return l;
  }

  std::uint32_t Hash3(std::uint64_t i) const {
    const std::uint8_t* p = data_.At(i);
    const std::uint32_t v = p[0] | p[1] << 8 | p[2] << 16;
    return (v * 2654435761u) >> (32 - hash_bits_);
  }
  std::uint32_t Hash4(std::uint64_t i) const {
    std::uint32_t v;
    std::memcpy(&v, data_.At(i), 4);
    return (v * 2654435761u) >> (32 - hash_bits_);
  }

  const InputWindow& data_;
  std::uint64_t size_;
  int hash_bits_;
  std::size_t ring_mask_;
  std::vector<std::uint32_t> head3_, head4_;
  std::vector<std::uint32_t> prev_;
};

// Where an encoded stream goes, a piece at a time; false when it failed.
using StreamSink = std::function<bool(ByteView)>;

struct EncodedStream {
  std::uint64_t length = 0;  // the stream's bytes
  std::uint16_t check = 0;   // the data's checksum
  std::string error;         // empty, or "the data is not the size given" or "cannot write"
};

// One stream of data: the longest matches with one step of lazy
// evaluation, never referring back before the data's own first byte.
EncodedStream EncodeStream(const Pull& pull, std::uint64_t size, const StreamSink& emit) {
  EncodedStream result;
  InputWindow data(pull, size);
  Bytes out;
  auto give = [&](std::size_t least) {
    if (out.size() < least) return true;
    result.length += out.size();
    const bool ok = emit(out);
    out.clear();
    if (!ok && result.error.empty()) result.error = "cannot write";
    return ok;
  };
  auto finish = [&]() {
    if (!data.Finish() && result.error.empty()) result.error = "the data is not the size given";
    result.check = data.check();
    return result;
  };
  if (size == 0) {
    out = {0, 0};  // just the end-of-stream bit, as UC2 writes an empty file
    give(0);
    return finish();
  }
  constexpr std::size_t kGive = 64 * 1024;
  BlockCoder enc(out);
  MatchFinder finder(data);
  const std::uint64_t n = size;
  // Short matches far away cost more than their bytes as literals.
  auto worth = [&](std::uint64_t at, std::size_t length, std::size_t distance) {
    if (length < 3) return false;
    if (length >= 12) return true;
    int literal_cost = 0;
    for (std::size_t k = 0; k < length; ++k) literal_cost += kDefaultLengths[data[at + k]];
    return MatchCost(distance, length) < literal_cost;
  };
  std::uint64_t i = 0;
  std::size_t best = 0, distance = 0;
  if (!data.Ensure(0)) return finish();
  finder.Next(0, best, distance);
  while (i < n) {
    if (!data.Ensure(i)) return finish();
    std::size_t next_best = 0, next_distance = 0;
    if (i + 1 < n) finder.Next(i + 1, next_best, next_distance);
    // One step of lazy evaluation: a longer match at the next byte wins.
    const bool take = worth(i, best, distance) && !(next_best > best && worth(i + 1, next_best, next_distance));
    if (!take) {
      enc.Literal(data[i]);
      ++i;
      best = next_best;
      distance = next_distance;
    } else {
      enc.Match(distance, best);
      const std::uint64_t end = i + best;
      for (std::uint64_t k = i + 2; k < end; ++k) finder.Skip(k);
      i = end;
      if (i < n) {
        if (!data.Ensure(i)) return finish();
        finder.Next(i, best, distance);
      }
    }
    if (!give(kGive)) return finish();
  }
  enc.Finish();
  give(0);
  return finish();
}

// A pull over bytes in memory: the master and the directory.
Pull PullBytes(ByteView bytes) {
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at](std::uint8_t* to, std::size_t n) {
    const std::size_t got = std::min(n, bytes.size() - *at);
    if (got != 0) std::memcpy(to, bytes.data() + *at, got);
    *at += got;
    return got;
  };
}

bool DosNameByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

// The base and extension of a name that the 8.3 field holds as it is, or
// why it cannot: a name is kept byte for byte (its case too), so that what
// comes back is what went in, and a name it would have to change is refused.
std::string SplitDosName(const std::string& name, std::string& base, std::string& ext) {
  const std::size_t dot = name.rfind('.');
  base = dot == std::string::npos ? name : name.substr(0, dot);
  ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // NAME;N, an older version of a file, says so rather than "not 8.3".
  if (name.find(';') != std::string::npos) return "a ';', which DOS names cannot hold";
  if (base.empty() || base.size() > 8 || ext.size() > 3) return "not a DOS 8.3 name";
  for (unsigned char c : base + ext) {
    if (!DosNameByte(c)) return "a character DOS names cannot hold";
  }
  std::string upper = base;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::set<std::string> kDevices = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",  "COM4",
                                                 "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",  "LPT3",
                                                 "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CLOCK$"};
  if (kDevices.count(upper)) return "a DOS device name";
  // U$~ names are comments, banners and locks to UC2.
  if (upper.compare(0, 3, "U$~") == 0) return "a name UC2 keeps for itself";
  return "";
}

std::string NameBytes(const std::string& base, const std::string& ext) {
  std::string raw(11, ' ');
  raw.replace(0, base.size(), base);
  raw.replace(8, ext.size(), ext);
  return raw;
}

struct WriteObject {
  bool is_dir = false;
  std::uint32_t parent = 0, index = 0;
  std::uint8_t attributes = 0;
  std::uint32_t dos_time = 0;
  std::string name_bytes;
  const SourceMember* source = nullptr;
};

class Writer {
 public:
  std::string Add(const SourceMember& source);
  // Writes the archive, the archive comment as UC2 keeps it: a file of its
  // own in the root.
  std::string Finish(const std::string& comment, const Output& out);

 private:
  // The 11 name bytes of name in directory parent, or "" after setting
  // error_: DOS tells names apart without regard to case.
  std::string NameIn(std::uint32_t parent, const std::string& name);
  std::uint32_t Directory(const std::vector<std::string>& parts, std::size_t count, std::uint32_t dos_time);
  std::string error_;

  std::vector<WriteObject> objects_;
  std::map<std::string, std::uint32_t> dir_index_;  // by path as given
  std::set<std::pair<std::uint32_t, std::string>> used_;
  std::uint32_t next_dir_ = 1;
};

std::string Writer::NameIn(std::uint32_t parent, const std::string& name) {
  std::string base, ext;
  const std::string why = SplitDosName(name, base, ext);
  if (!why.empty()) {
    if (error_.empty()) error_ = "UC2 cannot hold " + name + ": " + why;
    return "";
  }
  const std::string raw = NameBytes(base, ext);
  std::string folded = raw;
  for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!used_.insert({parent, folded}).second) {
    if (error_.empty()) error_ = "UC2 cannot hold " + name + ": another name differs from it only in case";
    return "";
  }
  return raw;
}

std::uint32_t Writer::Directory(const std::vector<std::string>& parts, std::size_t count, std::uint32_t dos_time) {
  std::uint32_t parent = 0;
  std::string path;
  for (std::size_t k = 0; k < count; ++k) {
    path += parts[k] + "/";
    const auto found = dir_index_.find(path);
    if (found != dir_index_.end()) {
      parent = found->second;
      continue;
    }
    WriteObject o;
    o.is_dir = true;
    o.parent = parent;
    o.index = next_dir_++;
    o.attributes = 0x10;
    o.dos_time = dos_time;
    o.name_bytes = NameIn(parent, parts[k]);
    objects_.push_back(o);
    dir_index_[path] = o.index;
    parent = o.index;
  }
  return parent;
}

std::string Writer::Add(const SourceMember& source) {
  const Member& member = source.member;
  if (member.kind == Kind::kLink) return member.name + ": UC2 cannot hold links";
  if (source.size > 0xFFFFFFFFu) return member.name + ": too large for UC2";
  // The records have room for a comment only as a tag whose form nothing
  // describes; UC2 itself writes none.
  if (!member.comment.empty()) return "UC2 cannot hold the comment of " + member.name;
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= member.name.size()) {
    std::size_t to = member.name.find('/', from);
    if (to == std::string::npos) to = member.name.size();
    const std::string part = member.name.substr(from, to - from);
    if (!part.empty() && part != ".") parts.push_back(part);
    from = to + 1;
  }
  if (parts.empty()) return "a member without a name";
  const std::uint32_t dos_time = member.dos_time != 0 ? member.dos_time : 0x00210000;  // 1980-01-01
  if (member.kind == Kind::kDirectory) {
    Directory(parts, parts.size(), dos_time);
    return error_;
  }
  WriteObject o;
  o.parent = Directory(parts, parts.size() - 1, dos_time);
  o.attributes = member.attributes & 0x27;  // read-only, hidden, system, archive
  o.dos_time = dos_time;
  o.name_bytes = NameIn(o.parent, parts.back());
  o.source = &source;
  objects_.push_back(o);
  return error_;
}

void PutCompress(Bytes& out, std::uint32_t length, std::uint16_t method, std::uint32_t prefix) {
  Put32(out, length);
  Put16(out, method);
  Put32(out, prefix);
}

void PutOsMeta(Bytes& out, const WriteObject& o) {
  Put32(out, o.parent);
  out.push_back(o.attributes);
  Put16(out, static_cast<std::uint16_t>(o.dos_time));
  Put16(out, static_cast<std::uint16_t>(o.dos_time >> 16));
  out.insert(out.end(), o.name_bytes.begin(), o.name_bytes.end());
  out.push_back(0);  // hidden
  out.push_back(0);  // no tags
}


std::string Writer::Finish(const std::string& comment, const Output& out) {
  // The DOS program accepts any number of files only when each of them
  // names a master: one of 512 zero bytes, itself against the supermaster.
  constexpr std::uint32_t kMasterIndex = 2;
  constexpr std::uint16_t kMethod = 4;
  constexpr std::uint32_t kLastOffset = 0xFFFFFFF0u;
  std::uint64_t written = 0;
  auto append = [&](ByteView piece) {
    if (!out.append(piece)) return false;
    written += piece.size();
    return true;
  };
  const Bytes head_space(kFirstBlock, 0);
  if (!append(head_space)) return "cannot write the archive";
  const Bytes zeros(kNoMasterSize, 0);
  const std::uint64_t master_offset = written;
  const EncodedStream master = EncodeStream(PullBytes(zeros), zeros.size(), append);
  if (!master.error.empty()) return "cannot write the archive";

  Bytes cdir;
  for (const WriteObject& o : objects_) {
    if (!o.is_dir) continue;
    cdir.push_back(1);
    PutOsMeta(cdir, o);
    Put32(cdir, o.index);
  }
  std::uint64_t total = 0;
  std::uint32_t files = 0;
  // One file record: its data encoded from pull.
  auto put_file = [&](const WriteObject& o, const Pull& pull, std::uint64_t size, const std::string& shown) {
    const std::uint64_t offset = written;
    const EncodedStream stream = EncodeStream(pull, size, append);
    if (stream.error == "cannot write") return std::string("cannot write the archive");
    if (!stream.error.empty()) return shown + ": " + stream.error;
    if (offset + stream.length > kLastOffset) return std::string("archive too large for UC2");
    cdir.push_back(2);
    PutOsMeta(cdir, o);
    Put32(cdir, static_cast<std::uint32_t>(size));
    Put16(cdir, stream.check);
    PutCompress(cdir, static_cast<std::uint32_t>(stream.length), kMethod, kMasterIndex);
    Put32(cdir, 1);
    Put32(cdir, static_cast<std::uint32_t>(offset));
    total += size;
    ++files;
    return std::string();
  };
  if (!comment.empty()) {
    if (comment.size() > kMaxComment) return "the archive comment is larger than " + ByteCount(kMaxComment);
    WriteObject o;
    o.dos_time = 0x00210000;  // 1980-01-01
    o.name_bytes = kCommentName;
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(comment.data()), comment.size());
    if (std::string error = put_file(o, PullBytes(bytes), bytes.size(), "the archive comment"); !error.empty()) {
      return error;
    }
  }
  for (const WriteObject& o : objects_) {
    if (o.is_dir) continue;
    const Pull pull = o.source->open();
    if (std::string error = put_file(o, pull, o.source->size, o.source->member.name); !error.empty()) return error;
  }
  cdir.push_back(3);
  Put32(cdir, kMasterIndex);
  Put32(cdir, 0);  // key
  Put32(cdir, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu)));
  Put32(cdir, files);
  Put16(cdir, static_cast<std::uint16_t>(kNoMasterSize));
  Put16(cdir, Checksum(zeros));
  PutCompress(cdir, static_cast<std::uint32_t>(master.length), kMethod, 0);
  Put32(cdir, 1);
  Put32(cdir, static_cast<std::uint32_t>(master_offset));
  cdir.push_back(4);
  cdir.insert(cdir.end(), 17 + 4, 0);  // XTAIL and serial

  const std::uint64_t cdir_offset = written;
  Bytes compress;
  PutCompress(compress, 0, kMethod, 1);
  if (!append(compress)) return "cannot write the archive";
  const EncodedStream cdir_stream = EncodeStream(PullBytes(cdir), cdir.size(), append);
  if (!cdir_stream.error.empty()) return "cannot write the archive";
  if (written > kLastOffset) return "archive too large for UC2";

  const auto comp_len = static_cast<std::uint32_t>(written - kFheadSize);
  Bytes head;
  Put32(head, kMagic);
  Put32(head, comp_len);
  Put32(head, comp_len + kCompLenKey);
  head.push_back(0);  // no damage protection
  Put32(head, 1);     // the directory's volume
  Put32(head, static_cast<std::uint32_t>(cdir_offset));
  Put16(head, Checksum(cdir));
  head.push_back(0);  // not busy
  Put16(head, 202);   // made by
  Put16(head, 200);   // needed
  head.push_back(0);
  if (!out.patch(0, head) || !append(ByteView(head.data(), kFheadSize))) return "cannot write the archive";
  return "";
}

}  // namespace

StreamedWrite WriteUc2Streamed(const std::vector<SourceMember>& members, const std::string& comment,
                               const Output& out) {
  StreamedWrite result;
  Writer writer;
  for (const SourceMember& m : members) {
    result.error = writer.Add(m);
    if (!result.error.empty()) return result;
  }
  result.error = writer.Finish(comment, out);
  return result;
}

WriteResult WriteUc2(const std::vector<Member>& members) {
  WriteResult result;
  std::vector<SourceMember> sources;
  for (const Member& m : members) sources.push_back(SourceFromMember(m));
  const StreamedWrite written = WriteUc2Streamed(sources, "", OutputToBytes(&result.bytes));
  result.error = written.error;
  if (!result.error.empty()) result.bytes.clear();
  return result;
}

}  // namespace codec
