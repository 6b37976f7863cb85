// UC2 archives: the reader (central directory, masters, the LZ77 + Huffman
// engine, delta and turbo methods) and the writer.
#include <algorithm>
#include <bit>
#include <cctype>
#include <array>
#include <cstring>
#include <functional>
#include <map>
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
constexpr std::size_t kCdirCap = std::size_t{64} << 20;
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
std::uint16_t Checksum(ByteView data) {
  std::uint16_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum ^= static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
  if (i < data.size()) sum ^= data[i];
  return sum ^ 0xA55A;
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
class BitReader {
 public:
  explicit BitReader(ByteView data) : data_(data), end_(data.size() & ~std::size_t{1}) { Refill(); }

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
  bool Overrun() const { return consumed_ > static_cast<std::uint64_t>(end_) * 8; }
  // The stream's bytes up to the word that holds the last bit read.
  std::size_t UsedBytes() const { return static_cast<std::size_t>((consumed_ + 15) / 16 * 2); }
  std::size_t Size() const { return data_.size(); }

 private:
  void Refill() {
    while (count_ <= 48) {
      if (pos_ >= end_) {
        count_ = 64;  // the buffer's low bits are already zero: the padding
        return;
      }
      const std::uint64_t word = data_[pos_] | data_[pos_ + 1] << 8;
      bits_ |= word << (48 - count_);
      count_ += 16;
      pos_ += 2;
    }
  }

  ByteView data_;
  std::size_t end_;
  std::size_t pos_ = 0;
  std::uint64_t bits_ = 0;
  int count_ = 0;
  std::uint64_t consumed_ = 0;
};

// Files and masters stop at their stored length; the directory has none and
// runs to the end-of-stream bit.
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

// Decodes one engine stream. The output begins with the priming bytes
// (the history that matches may copy from), which are removed at the end.
// limit bounds the decoded bytes: for kAtLength it is the exact length, for
// kAtMarker a cap. used, where given, gets the stream's bytes up to its end;
// else a stream that goes on past that is damage. Returns an error or nullptr.
const char* DecodeEngine(ByteView stream, ByteView prime, std::size_t limit, StreamEnd end, Bytes& out,
                         std::size_t* used = nullptr) {
  BitReader in(stream);
  out.assign(prime.begin(), prime.end());
  const std::size_t start = prime.size();
  const std::size_t stop = start + limit;
  std::size_t pos = start;
  out.resize(start + std::min<std::size_t>(limit, 65536));
  auto grow = [&](std::size_t need) {
    if (pos + need <= out.size()) return;
    out.resize(std::min(stop, std::max(out.size() * 2, pos + need)));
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
      if (end == StreamEnd::kAtLength && pos != stop) return "compressed data ends before the stored length";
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
      if (s < 256) {
        if (in.Overrun()) return "compressed data ends early";
        if (pos == stop) return too_long;
        grow(1);
        out[pos++] = static_cast<std::uint8_t>(s);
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
        if (distance > pos) return "match before the start of the data";
        if (length > stop - pos) {
          if (end == StreamEnd::kAtMarker) return too_long;
          length = stop - pos;
          cut = true;
        }
        grow(length);
        std::uint8_t* to = out.data() + pos;
        const std::uint8_t* from = to - distance;
        if (distance >= length) {
          std::memcpy(to, from, length);
        } else {
          for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
        }
        pos += length;
        if (cut) break;
      }
    }
  }
  if (!cut) {
    const std::size_t reached = std::min(in.UsedBytes(), stream.size());
    if (used) {
      *used = reached;
    } else if (reached < stream.size()) {
      return "compressed data goes on after its end";
    }
  }
  out.resize(pos);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return nullptr;
}

// Method 80: a predictor over two context bytes, in length-prefixed chunks.
const char* DecodeTurbo(ByteView stream, ByteView prime, std::size_t length, Bytes& out) {
  std::vector<std::uint8_t> table(32768, 0);
  if (prime.size() > 10) {
    for (std::size_t i = 0; i + 10 < prime.size(); ++i) table[(prime[i] << 7) ^ prime[i + 1]] = prime[i + 2];
  }
  out.clear();
  unsigned a = 0, b = 0;
  std::size_t p = 0;
  for (;;) {
    const auto n = Get16(stream, p);
    if (!n) return "compressed data ends early";
    p += 2;
    if (*n == 0) break;
    if (*n > stream.size() - p) return "compressed data ends early";
    const std::size_t chunk_end = p + *n;
    while (p < chunk_end) {
      unsigned control = stream[p++];
      for (int step = 0; step < 8; ++step) {
        if (p == chunk_end && (control & 0xFF) == 0) break;
        const bool predicted = control & 0x80;
        control = (control << 1) & 0xFF;
        std::uint8_t& guess = table[(a << 7) ^ b];
        std::uint8_t byte;
        if (predicted) {
          byte = guess;
        } else {
          if (p == chunk_end) return "compressed data ends early";
          byte = guess = stream[p++];
        }
        if (out.size() == length) return "data longer than the stored length";
        out.push_back(byte);
        a = b;
        b = byte;
      }
    }
  }
  if (out.size() != length) return "data shorter than the stored length";
  if (p != stream.size()) return "compressed data goes on after its end";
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
};

struct Master {
  std::uint32_t index = 0;
  std::uint16_t length = 0;
  Compress compress;
  Location location;
  int state = 0;  // 0 not decoded, 1 being decoded, 2 decoded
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

class Reader {
 public:
  Reader(ByteView archive, ByteView supermaster) : archive_(archive), supermaster_(supermaster) {}

  std::string Run(std::vector<Member>& members);
  std::uint16_t version_needed() const { return version_needed_; }

 private:
  std::string ReadHeaders();
  std::string RepairSectors();
  std::string ParseDirectory(const Bytes& cdir);
  std::string Paths();
  const char* Prime(std::uint32_t prefix, int delta, Bytes& scratch, ByteView& prime);
  const char* DecodeBlock(const Compress& compress, const Location& location, std::size_t length, Bytes& out);
  const char* MasterData(std::uint32_t index, ByteView& data);
  std::string Uncovered(std::size_t cdir_used) const;

  ByteView archive_, supermaster_;
  Bytes repaired_;  // the archive with sectors rebuilt from their parity
  std::size_t component_end_ = 0;
  bool protected_ = false;  // damage-protection records follow the component
  std::uint32_t cdir_offset_ = 0;
  std::uint16_t cdir_check_ = 0;
  std::uint16_t version_needed_ = 0;
  std::vector<Object> objects_;
  std::vector<Master> masters_;
  std::map<std::uint32_t, std::size_t> dir_at_, master_at_;
  std::vector<std::string> dir_path_;  // by position in objects_
};

std::string Reader::ReadHeaders() {
  if (archive_.size() < kFirstBlock + kFheadSize) {
    if (archive_.size() >= 3 && archive_[0] == 'U' && archive_[1] == 'E' && archive_[2] == '2') {
      return "encrypted UC2 archive";
    }
    return archive_.size() >= 4 && *Get32(archive_, 0) == kMagic ? "truncated archive" : "not a UC2 archive";
  }
  auto valid = [&](std::size_t at) {
    return *Get32(archive_, at) == kMagic && *Get32(archive_, at + 8) == *Get32(archive_, at + 4) + kCompLenKey;
  };
  std::size_t header = 0;
  if (!valid(0)) {
    if (archive_[0] == 'U' && archive_[1] == 'E' && archive_[2] == '2') return "encrypted UC2 archive";
    // The spare copy at the end stands in for a damaged first header.
    if (*Get32(archive_, 0) != kMagic && *Get32(archive_, archive_.size() - kFheadSize) != kMagic) {
      return "not a UC2 archive";
    }
    if (!valid(archive_.size() - kFheadSize)) return "damaged archive header";
    header = archive_.size() - kFheadSize;
  }
  const std::uint64_t end = kFheadSize + std::uint64_t{*Get32(archive_, header + 4)};
  if (end < kFirstBlock || end > archive_.size() - kFheadSize) return "truncated archive";
  component_end_ = static_cast<std::size_t>(end);
  protected_ = archive_[header + 12] != 0;
  if (protected_) {
    if (std::string error = RepairSectors(); !error.empty()) return error;
  }
  if (*Get32(archive_, 13) != 1) return "damaged archive header";
  cdir_offset_ = *Get32(archive_, 17);
  cdir_check_ = *Get16(archive_, 21);
  version_needed_ = *Get16(archive_, 26);
  if (cdir_offset_ < kFirstBlock || std::uint64_t{cdir_offset_} + 10 > component_end_) return "damaged archive header";
  return "";
}

// Damage protection: behind the component the archive is padded to whole
// 512-byte sectors, followed by XOR parity sectors and a checksum for every
// sector. A sector whose checksum fails is rebuilt from its group's parity
// when it is the only bad one there. Records that fail their own checksum
// are ignored (the member checksums still guard the data).
std::string Reader::RepairSectors() {
  constexpr std::size_t kSector = 512;
  const std::size_t sectors = component_end_ / kSector + 1;
  const std::size_t groups = sectors < 200 ? 1 : sectors < 400 ? 2 : sectors < 800 ? 4 : sectors < 1600 ? 8 : 16;
  const std::size_t parity = sectors * kSector, table = parity + groups * kSector;
  if (archive_.size() < table + 2 * sectors + 2) return "";
  const ByteView checks = archive_.subspan(table, 2 * sectors);
  if (Checksum(checks) != *Get16(archive_, table + 2 * sectors)) return "";
  auto sector_ok = [&](ByteView data, std::size_t i) { return Checksum(data) == *Get16(checks, 2 * i); };
  std::vector<std::vector<std::size_t>> bad(groups);
  bool any = false;
  for (std::size_t i = 0; i < sectors; ++i) {
    if (!sector_ok(archive_.subspan(i * kSector, kSector), i)) {
      bad[i % groups].push_back(i);
      any = true;
    }
  }
  if (!any) return "";
  repaired_.assign(archive_.begin(), archive_.end());
  for (std::size_t k = 0; k < groups; ++k) {
    if (bad[k].empty()) continue;
    if (bad[k].size() > 1) return "damaged sectors beyond what the protection records rebuild";
    const std::size_t target = bad[k][0];
    std::array<std::uint8_t, kSector> rebuilt;
    std::copy_n(archive_.begin() + static_cast<std::ptrdiff_t>(parity + k * kSector), kSector, rebuilt.begin());
    for (std::size_t i = k; i < sectors; i += groups) {
      if (i == target) continue;
      for (std::size_t j = 0; j < kSector; ++j) rebuilt[j] ^= archive_[i * kSector + j];
    }
    if (!sector_ok(rebuilt, target)) return "damaged sectors beyond what the protection records rebuild";
    std::copy(rebuilt.begin(), rebuilt.end(), repaired_.begin() + static_cast<std::ptrdiff_t>(target * kSector));
  }
  archive_ = ByteView(repaired_);
  return "";
}

std::string Reader::ParseDirectory(const Bytes& cdir) {
  const ByteView d(cdir);
  std::size_t p = 0;
  auto skip_tags = [&]() -> bool {
    for (;;) {
      if (d.size() - p < 21) return false;
      const std::uint32_t size = *Get32(d, p + 16);
      const bool more = d[p + 20] != 0;
      if (size > kMaxTagSize || size > d.size() - p - 21) return false;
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
    // Tags (OS/2 extended attributes and the like) have no place in a member.
    if (tagged && !skip_tags()) return "damaged central directory: bad tag";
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
    prime = supermaster_;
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

const char* Reader::DecodeBlock(const Compress& compress, const Location& location, std::size_t length, Bytes& out) {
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
  const ByteView stream = archive_.subspan(location.offset, compress.length);
  if (compress.method == 80) return DecodeTurbo(stream, prime, length, out);
  return DecodeEngine(stream, prime, length, StreamEnd::kAtLength, out);
}

// A master's content, decoded once. UC2 never chains masters, but the
// records could: the chain is walked without recursion and a loop is damage.
const char* Reader::MasterData(std::uint32_t index, ByteView& data) {
  std::vector<std::size_t> chain;
  std::uint32_t at_index = index;
  for (;;) {
    const auto found = master_at_.find(at_index);
    if (found == master_at_.end()) return "names a missing master";
    Master& m = masters_[found->second];
    if (m.state == 2) break;
    if (m.state == 1) return "masters form a loop";
    m.state = 1;
    chain.push_back(found->second);
    const std::uint32_t prefix = m.compress.prefix;
    if (prefix == 0 || prefix == 1 || prefix == kUnsetPrefix) break;
    at_index = prefix;
  }
  for (std::size_t k = chain.size(); k-- > 0;) {
    Master& m = masters_[chain[k]];
    if (const char* error = DecodeBlock(m.compress, m.location, m.length, m.data)) return error;
    if (const int delta = DeltaDistance(m.compress.method)) DeltaDecode(m.data, delta);
    m.state = 2;
  }
  data = ByteView(masters_[master_at_[index]].data);
  return nullptr;
}

std::string Reader::Run(std::vector<Member>& members) {
  if (std::string error = ReadHeaders(); !error.empty()) return error;
  const Compress cdir_compress = ParseCompress(archive_, cdir_offset_);
  if (cdir_compress.method < 1 || cdir_compress.method > 9) return "damaged central directory: bad method";
  static const std::array<std::uint8_t, kNoMasterSize> kZeros{};
  Bytes cdir;
  const ByteView cdir_stream = archive_.subspan(cdir_offset_ + 10, component_end_ - cdir_offset_ - 10);
  std::size_t cdir_used = 0;
  if (const char* error =
          DecodeEngine(cdir_stream, ByteView(kZeros), kCdirCap, StreamEnd::kAtMarker, cdir, &cdir_used)) {
    return std::string("damaged central directory: ") + error;
  }
  if (Checksum(cdir) != cdir_check_) return "damaged central directory: checksum mismatch";
  if (std::string error = ParseDirectory(cdir); !error.empty()) return error;
  if (std::string error = Paths(); !error.empty()) return error;

  // Revisions share parent and name; the last record is the current one,
  // and each earlier one is NAME;N, N counting back from it, as UC2 lists
  // them. The older ones are data too.
  std::map<std::pair<std::uint32_t, std::string>, std::size_t> later;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const Object& o = objects_[i];
    if (o.is_dir) continue;
    if (o.parent != 0 && dir_at_.find(o.parent) == dir_at_.end()) {
      return "damaged central directory: missing parent directory";
    }
    ++later[{o.parent, o.name_bytes}];
  }

  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const Object& o = objects_[i];
    Member m;
    m.attributes = o.attributes;
    m.dos_time = std::uint32_t{o.date} << 16 | o.time;
    if (o.is_dir) {
      m.name = dir_path_[i];
      m.kind = Kind::kDirectory;
      members.push_back(std::move(m));
      continue;
    }
    const std::size_t revision = --later[{o.parent, o.name_bytes}];
    std::string name = NameFromBytes(o.name_bytes);
    if (revision != 0) name += ";" + std::to_string(revision);
    m.name = o.parent == 0 ? name : dir_path_[dir_at_[o.parent]] + "/" + name;
    if (const char* error = DecodeBlock(o.compress, o.location, o.length, m.data)) {
      return m.name + ": " + error;
    }
    if (Checksum(m.data) != o.check) return m.name + ": checksum mismatch";
    if (const int delta = DeltaDistance(o.compress.method)) DeltaDecode(m.data, delta);
    members.push_back(std::move(m));
  }
  return Uncovered(cdir_used);
}

// The headers, the directory, every file's data (older revisions too) and
// every master, then the protection records and the spare header, must make
// up the whole file; data need not lie in order.
std::string Reader::Uncovered(std::size_t cdir_used) const {
  Coverage covered;
  covered.Cover(0, kFirstBlock);
  covered.Cover(cdir_offset_, 10 + cdir_used);
  auto cover_block = [&](const Compress& compress, const Location& location) {
    if (location.volume == 1 && std::uint64_t{location.offset} + compress.length <= component_end_) {
      covered.Cover(location.offset, compress.length);
    }
  };
  for (const Object& o : objects_) {
    if (!o.is_dir) cover_block(o.compress, o.location);
  }
  for (const Master& m : masters_) cover_block(m.compress, m.location);
  // Adding to an archive, UC2 writes the new directory elsewhere and blanks
  // the old one with zeros: such runs inside the component hold nothing.
  for (std::size_t at = kFirstBlock; at < component_end_;) {
    if (archive_[at] != 0) {
      ++at;
      continue;
    }
    const std::size_t from = at;
    while (at < component_end_ && archive_[at] == 0) ++at;
    covered.CoverUpTo(from, at);
  }
  std::size_t tail = component_end_;
  if (protected_) {
    // Padding to whole sectors, the parity sectors, the sector checksums
    // and their own checksum, as RepairSectors reads them.
    const std::size_t sectors = component_end_ / 512 + 1;
    const std::size_t groups = sectors < 200 ? 1 : sectors < 400 ? 2 : sectors < 800 ? 4 : sectors < 1600 ? 8 : 16;
    tail = (sectors + groups) * 512 + 2 * sectors + 2;
  }
  covered.CoverUpTo(component_end_, std::min(archive_.size(), tail + kFheadSize));
  return UncoveredBytes(archive_, covered);
}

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

// Finds matches over hash chains of four bytes, the last position of each
// three-byte hash standing in for shorter matches; positions are entered in
// order as they are searched or skipped.
class MatchFinder {
 public:
  // Tables sized for data, up to what the window needs.
  explicit MatchFinder(ByteView data)
      : data_(data),
        hash_bits_(std::clamp(static_cast<int>(std::bit_width(data.size())), 8, 16)),
        ring_mask_(std::min<std::size_t>(kRing, std::bit_ceil(data.size())) - 1),
        head3_(std::size_t{1} << hash_bits_, kNone),
        head4_(std::size_t{1} << hash_bits_, kNone),
        prev_(ring_mask_ + 1, kNone) {}

  // The longest match at at (0 when none of 3 bytes or more), at the
  // nearest distance found; enters at. Call for at = 0, 1, 2, ... with Skip
  // for the positions inside a match taken.
  void Next(std::size_t at, std::size_t& best, std::size_t& best_distance) {
    best = best_distance = 0;
    const std::size_t n = data_.size();
    if (at + 3 > n) return;
    const std::size_t limit = std::min(kMaxMatch, n - at);
    const std::uint32_t h3 = Hash3(at);
    std::uint32_t c3 = head3_[h3];
    if (c3 != kNone && at - c3 <= kMaxDistance) {
      const std::size_t l = Common(c3, at, 0, std::min<std::size_t>(limit, 8));
      if (l >= 3) {
        best = l;
        best_distance = at - c3;
      }
    }
    const std::size_t stop = std::min(limit, kNiceLength);
    if (at + 4 <= n && best < stop) {
      std::uint32_t candidate = head4_[Hash4(at)];
      for (int chain = 0; chain < kMaxChain && candidate != kNone; ++chain) {
        const std::size_t c = candidate;
        if (at - c > kMaxDistance) break;
        // Only a candidate that reaches past the best so far can beat it.
        if (data_[c + best] == data_[at + best]) {
          const std::size_t l = Common(c, at, 0, stop);
          if (l > best) {
            best = l;
            best_distance = at - c;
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

  void Skip(std::size_t at) {
    if (at + 3 <= data_.size()) Enter(at);
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no position: data stays below 4 GiB
  static constexpr std::size_t kRing = 65536;          // more than the greatest distance
  static constexpr int kMaxChain = 64;
  // Bytes compared at most while searching: longer runs and repeats would
  // make the search quadratic in their length.
  static constexpr std::size_t kNiceLength = 64;

  void Enter(std::size_t at) {
    head3_[Hash3(at)] = static_cast<std::uint32_t>(at);
    if (at + 4 > data_.size()) return;
    std::uint32_t& head = head4_[Hash4(at)];
    prev_[at & ring_mask_] = head;
    head = static_cast<std::uint32_t>(at);
  }

  // How many bytes at a and b agree, from from on and up to limit; eight
  // at a time.
  std::size_t Common(std::size_t a, std::size_t b, std::size_t from, std::size_t limit) const {
    std::size_t l = from;
    while (l + 8 <= limit) {
      std::uint64_t x, y;
      std::memcpy(&x, data_.data() + a + l, 8);
      std::memcpy(&y, data_.data() + b + l, 8);
      if (x != y) return l + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
      l += 8;
    }
    while (l < limit && data_[a + l] == data_[b + l]) ++l;
    return l;
  }

  std::uint32_t Hash3(std::size_t i) const {
    const std::uint32_t v = data_[i] | data_[i + 1] << 8 | data_[i + 2] << 16;
    return (v * 2654435761u) >> (32 - hash_bits_);
  }
  std::uint32_t Hash4(std::size_t i) const {
    std::uint32_t v;
    std::memcpy(&v, data_.data() + i, 4);
    return (v * 2654435761u) >> (32 - hash_bits_);
  }

  ByteView data_;
  int hash_bits_;
  std::size_t ring_mask_;
  std::vector<std::uint32_t> head3_, head4_;
  std::vector<std::uint32_t> prev_;
};

// One stream of data: the longest matches with one step of lazy
// evaluation, never referring back before the data's own first byte.
Bytes EncodeStream(ByteView data) {
  Bytes out;
  out.reserve(data.size() / 2 + 16);
  if (data.empty()) {
    out = {0, 0};  // just the end-of-stream bit, as UC2 writes an empty file
    return out;
  }
  BlockCoder enc(out);
  MatchFinder finder(data);
  const std::size_t n = data.size();
  // Short matches far away cost more than their bytes as literals.
  auto worth = [&](std::size_t at, std::size_t length, std::size_t distance) {
    if (length < 3) return false;
    if (length >= 12) return true;
    int literal_cost = 0;
    for (std::size_t k = 0; k < length; ++k) literal_cost += kDefaultLengths[data[at + k]];
    return MatchCost(distance, length) < literal_cost;
  };
  std::size_t i = 0, best = 0, distance = 0;
  finder.Next(0, best, distance);
  while (i < n) {
    std::size_t next_best = 0, next_distance = 0;
    if (i + 1 < n) finder.Next(i + 1, next_best, next_distance);
    // One step of lazy evaluation: a longer match at the next byte wins.
    const bool take = worth(i, best, distance) && !(next_best > best && worth(i + 1, next_best, next_distance));
    if (!take) {
      enc.Literal(data[i]);
      ++i;
      best = next_best;
      distance = next_distance;
      continue;
    }
    enc.Match(distance, best);
    const std::size_t end = i + best;
    for (std::size_t k = i + 2; k < end; ++k) finder.Skip(k);
    i = end;
    if (i < n) finder.Next(i, best, distance);
  }
  enc.Finish();
  return out;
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
  const Bytes* data = nullptr;
};

class Writer {
 public:
  std::string Add(const Member& member);
  std::string Finish(Bytes& out);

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

std::string Writer::Add(const Member& member) {
  if (member.kind == Kind::kLink) return member.name + ": UC2 cannot hold links";
  if (member.data.size() > 0xFFFFFFFFu) return member.name + ": too large for UC2";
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
  o.data = &member.data;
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

std::string Writer::Finish(Bytes& out) {
  // The DOS program accepts any number of files only when each of them
  // names a master: one of 512 zero bytes, itself against the supermaster.
  constexpr std::uint32_t kMasterIndex = 2;
  constexpr std::uint16_t kMethod = 4;
  out.assign(kFirstBlock, 0);
  const Bytes zeros(kNoMasterSize, 0);
  const Bytes master_stream = EncodeStream(zeros);
  const std::size_t master_offset = out.size();
  out.insert(out.end(), master_stream.begin(), master_stream.end());

  Bytes cdir;
  for (const WriteObject& o : objects_) {
    if (!o.is_dir) continue;
    cdir.push_back(1);
    PutOsMeta(cdir, o);
    Put32(cdir, o.index);
  }
  std::uint64_t total = 0;
  std::uint32_t files = 0;
  for (const WriteObject& o : objects_) {
    if (o.is_dir) continue;
    const Bytes stream = EncodeStream(*o.data);
    const std::size_t offset = out.size();
    if (offset + stream.size() > 0xFFFFFFF0u) return "archive too large for UC2";
    out.insert(out.end(), stream.begin(), stream.end());
    cdir.push_back(2);
    PutOsMeta(cdir, o);
    Put32(cdir, static_cast<std::uint32_t>(o.data->size()));
    Put16(cdir, Checksum(*o.data));
    PutCompress(cdir, static_cast<std::uint32_t>(stream.size()), kMethod, kMasterIndex);
    Put32(cdir, 1);
    Put32(cdir, static_cast<std::uint32_t>(offset));
    total += o.data->size();
    ++files;
  }
  cdir.push_back(3);
  Put32(cdir, kMasterIndex);
  Put32(cdir, 0);  // key
  Put32(cdir, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu)));
  Put32(cdir, files);
  Put16(cdir, static_cast<std::uint16_t>(kNoMasterSize));
  Put16(cdir, Checksum(zeros));
  PutCompress(cdir, static_cast<std::uint32_t>(master_stream.size()), kMethod, 0);
  Put32(cdir, 1);
  Put32(cdir, static_cast<std::uint32_t>(master_offset));
  cdir.push_back(4);
  cdir.insert(cdir.end(), 17 + 4, 0);  // XTAIL and serial

  const Bytes cdir_stream = EncodeStream(cdir);
  const std::size_t cdir_offset = out.size();
  if (cdir_offset + 10 + cdir_stream.size() > 0xFFFFFFF0u) return "archive too large for UC2";
  PutCompress(out, 0, kMethod, 1);
  out.insert(out.end(), cdir_stream.begin(), cdir_stream.end());

  const auto comp_len = static_cast<std::uint32_t>(out.size() - kFheadSize);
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
  std::copy(head.begin(), head.end(), out.begin());
  out.insert(out.end(), head.begin(), head.begin() + kFheadSize);
  return "";
}

}  // namespace

ReadResult ReadUc2(ByteView archive, ByteView supermaster) {
  ReadResult result;
  Reader reader(archive, supermaster);
  result.error = reader.Run(result.members);
  // A later UC2 may use a compression profile (another dictionary) that
  // this reader cannot have; the checksums decide, the error says why.
  if (!result.error.empty() && reader.version_needed() > kNewestVersionNeeded) {
    result.error += " (archive needs UC2 " + std::to_string(reader.version_needed() / 100) + "." +
                    std::to_string(reader.version_needed() % 100) + ")";
  }
  return result;
}

WriteResult WriteUc2(const std::vector<Member>& members) {
  WriteResult result;
  Writer writer;
  for (const Member& m : members) {
    result.error = writer.Add(m);
    if (!result.error.empty()) return result;
  }
  result.error = writer.Finish(result.bytes);
  if (!result.error.empty()) result.bytes.clear();
  return result;
}

}  // namespace codec
