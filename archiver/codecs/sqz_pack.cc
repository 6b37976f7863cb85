// SQZ squeezing: a match finder over hash chains, a parse that takes the
// cheapest path through the matches at the prices of the codes of the block
// before (of a greedy first guess, for the first block), and the block coder
// of methods 1 to 4.
#include "archiver/codecs/sqz_pack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "archiver/codecs/sqz_codes.h"

namespace codec {
namespace {

constexpr int kWindow = 32768;
constexpr int kMinMatch = 3;
constexpr int kMaxMatchLong = 514;   // length variant 2 (methods 3 and 4)
constexpr int kMaxMatchShort = 320;  // length variant 1 (methods 1 and 2)
constexpr int kMaxItems = 16383;     // a block's item count has 14 bits
constexpr int kCodeLimit = 16;       // longest code length the lists can hold
constexpr int kCSymbols = 511;
constexpr int kPSymbols = 31;
constexpr int kTSymbols = 19;

// Positions parsed for one block at most, and what the buffer holds beyond
// them, so that it is moved once every 32 KiB of input, not every byte.
constexpr int kChunk = 1 << 16;
constexpr int kSlack = 1 << 15;
constexpr int kCapacity = kWindow + kChunk + kMaxMatchLong + kSlack;

// The match finder: how far it walks a hash chain, the match length that
// ends the walk, the one after which only a quarter of the walk is left,
// and the one from which the positions inside a match get no search of
// their own, so that long runs cost little. Longer walks gain a few tenths
// of a per cent and cost speed.
constexpr int kHashBits = 15;
constexpr int kHash3Bits = 12;
constexpr int kHash4Bits = 14;
constexpr int kChainLimit = 4;
constexpr int kNiceLength = 128;
constexpr int kGoodLength = 32;
constexpr int kSkipLength = 32;
constexpr int kMaxCandidates = 12;

// The initial window: zeros, then 64 spaces at its end. Positions this far
// before the data are put into the hash chains, so that a member may begin
// with a match into them; older ones hold nothing a nearer one does not.
constexpr int kPrefixSearched = 1024;

// The stream position of the buffer's first byte at the start: empty hash
// entries (0) are then farther back than any match may reach.
constexpr std::uint32_t kEmptyReach = 1u << 16;

using sqz::kDistanceBase;
using sqz::kDistanceExtra;
using sqz::kLengthBase;
using sqz::kLengthExtra;

// The symbol of every length of variant 2 and of every distance value of
// variant 2, looked up rather than searched.
struct SymbolTables {
  std::array<std::uint8_t, kMaxMatchLong + 1> length{};
  std::array<std::uint8_t, kWindow> distance{};

  constexpr SymbolTables() {
    for (int i = 0; i < 32; ++i) {
      for (int x = 0; x < 1 << kLengthExtra[i]; ++x) {
        int l = kMinMatch + kLengthBase[i] + x;
        if (l <= kMaxMatchLong) length[l] = static_cast<std::uint8_t>(i);
      }
    }
    for (int d = 0; d < 31; ++d) {
      for (int x = 0; x < 1 << kDistanceExtra[d]; ++x) {
        int v = kDistanceBase[d] + x;
        if (v < kWindow) distance[v] = static_cast<std::uint8_t>(d);
      }
    }
  }
};

constexpr SymbolTables kTables;

// A symbol with the extra bits that follow its code.
struct Coded {
  int symbol;
  int bits;
  std::uint32_t extra;
};

[[gnu::always_inline]] inline Coded LengthCode(bool long_lengths, int length) {
  if (long_lengths) {
    int i = kTables.length[length];
    return {256 + i, kLengthExtra[i], static_cast<std::uint32_t>(length - kMinMatch - kLengthBase[i])};
  }
  if (length <= 194) return {length + 253, 0, 0};
  return {448 + (length - 195) / 2, 1, static_cast<std::uint32_t>((length - 195) & 1)};
}

// value is the distance less one, as the stream holds it.
[[gnu::always_inline]] inline Coded DistanceCode(bool wide_distances, std::uint32_t value) {
  if (wide_distances) {
    int d = kTables.distance[value];
    return {d, kDistanceExtra[d], value - kDistanceBase[d]};
  }
  if (value < 2) return {static_cast<int>(value), 0, 0};
  int d = std::bit_width(value);
  return {d, d - 1, value - (1u << (d - 1))};
}

// Fields most significant bit first, as the decoder reads them.
class BitWriter {
 public:
  void Put(std::uint32_t value, int bits) {
    acc_ = acc_ << bits | value;
    count_ += bits;
    while (count_ >= 8) {
      count_ -= 8;
      out_.push_back(static_cast<std::uint8_t>(acc_ >> count_));
    }
  }
  // A code length of the T and P lists: 3 bits, and from 7 on a 1 for each
  // step above 7 and a closing 0.
  void PutLengthField(int length) {
    if (length < 7) {
      Put(static_cast<std::uint32_t>(length), 3);
      return;
    }
    Put(7, 3);
    Put(((1u << (length - 7)) - 1) << 1, length - 7 + 1);
  }
  // The last byte filled with zero bits.
  void Flush() {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - count_)));
    count_ = 0;
  }
  Bytes& bytes() { return out_; }

 private:
  std::uint64_t acc_ = 0;
  int count_ = 0;
  Bytes out_;
};

}  // namespace

int SqzCodeLengths(const std::uint32_t* freq, int n, std::uint8_t* lengths) {
  std::fill(lengths, lengths + n, 0);
  std::array<std::uint16_t, kCSymbols> symbols;
  int used = 0;
  for (int s = 0; s < n; ++s) {
    if (freq[s] != 0) symbols[used++] = static_cast<std::uint16_t>(s);
  }
  if (used < 2) return used;
  // Rarest first.
  std::sort(symbols.begin(), symbols.begin() + used, [&](std::uint16_t a, std::uint16_t b) {
    return freq[a] != freq[b] ? freq[a] < freq[b] : a > b;
  });

  // Huffman's construction with two queues: the sorted leaves, and the
  // inner nodes, which are made in order of weight.
  std::array<std::uint64_t, 1024> weight;
  std::array<std::uint16_t, 1024> parent;
  for (int i = 0; i < used; ++i) weight[i] = freq[symbols[i]];
  int leaf = 0;
  int inner = used;
  auto take = [&](int made) {
    if (leaf < used && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
    return inner++;
  };
  for (int made = used; made < 2 * used - 1; ++made) {
    int a = take(made);
    int b = take(made);
    weight[made] = weight[a] + weight[b];
    parent[a] = parent[b] = static_cast<std::uint16_t>(made);
  }
  std::array<std::uint16_t, 1024> depth;
  depth[2 * used - 2] = 0;
  std::array<int, 1024> count{};
  int deepest = 0;
  for (int i = 2 * used - 3; i >= 0; --i) {
    depth[i] = static_cast<std::uint16_t>(depth[parent[i]] + 1);
    if (i < used) {
      ++count[depth[i]];
      deepest = std::max<int>(deepest, depth[i]);
    }
  }

  // Too deep a code: the deepest pair of leaves moves up, one into its
  // parent's place, the other below a shallower leaf, which keeps the code
  // complete, until none is below the limit.
  for (int l = deepest; l > kCodeLimit; --l) {
    while (count[l] > 0) {
      int j = l - 2;
      while (count[j] == 0) --j;
      count[l] -= 2;
      count[l - 1] += 1;
      count[j + 1] += 2;
      count[j] -= 1;
    }
  }
  // The shortest lengths to the most frequent symbols.
  int next = used - 1;
  for (int l = 1; l <= kCodeLimit; ++l) {
    for (int k = 0; k < count[l]; ++k) lengths[symbols[next--]] = static_cast<std::uint8_t>(l);
  }
  return used;
}

namespace {

// Canonical codes: by length, then by symbol.
void BuildCodes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
  std::array<int, kCodeLimit + 2> count{};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  std::array<std::uint32_t, kCodeLimit + 2> next{};
  for (int l = 1; l <= kCodeLimit; ++l) next[l + 1] = (next[l] + static_cast<std::uint32_t>(count[l])) << 1;
  for (int s = 0; s < n; ++s) codes[s] = lengths[s] != 0 ? static_cast<std::uint16_t>(next[lengths[s]]++) : 0;
}

// One step of the parse: a literal (length 1, value the byte) or a match
// (length 3 and up, value the distance less one).
struct Item {
  std::uint16_t length;
  std::uint16_t value;
};

// A match of variant 2's length split into pieces that variant 1 can code,
// none shorter than three; at most two, as 514 < 2 × 320.
int ShortPieces(int length, int* pieces) {
  if (length <= kMaxMatchShort) {
    pieces[0] = length;
    return 1;
  }
  pieces[0] = length - kMaxMatchShort >= kMinMatch ? kMaxMatchShort : length - kMinMatch;
  pieces[1] = length - pieces[0];
  return 2;
}

// A code of fewer than two symbols made one of two, with a symbol that never
// comes up beside the one that does: the constant form a list may take
// instead was never seen in a sample, so nothing shows that the original
// program reads it. Costs a bit per symbol coded.
void TwoAtLeast(const std::uint32_t* freq, std::uint8_t* lengths, int& used) {
  if (used >= 2) return;
  int symbol = 0;
  if (used == 1) {
    while (freq[symbol] == 0) ++symbol;
  }
  lengths[symbol] = 1;
  lengths[symbol == 0 ? 1 : 0] = 1;
  used = 2;
}

// The codes of one block for one method, from the items' symbols.
struct BlockCodes {
  bool long_lengths;
  bool wide_distances;
  int items = 0;  // R, the pieces counted
  int c_used = 0;
  int p_used = 0;
  std::array<std::uint32_t, kCSymbols> c_freq{};
  std::array<std::uint32_t, kPSymbols> p_freq{};
  std::array<std::uint8_t, kCSymbols> c_length{};
  std::array<std::uint8_t, kPSymbols> p_length{};

  BlockCodes(int method, const std::vector<Item>& block) : long_lengths(method >= 3), wide_distances(method % 2 == 0) {
    int pieces[2];
    for (const Item& it : block) {
      if (it.length == 1) {
        ++c_freq[it.value];
        ++items;
        continue;
      }
      int n = long_lengths ? (pieces[0] = it.length, 1) : ShortPieces(it.length, pieces);
      for (int k = 0; k < n; ++k) {
        ++c_freq[LengthCode(long_lengths, pieces[k]).symbol];
        ++p_freq[DistanceCode(wide_distances, it.value).symbol];
        ++items;
      }
    }
    c_used = SqzCodeLengths(c_freq.data(), kCSymbols, c_length.data());
    p_used = SqzCodeLengths(p_freq.data(), kPSymbols, p_length.data());
    TwoAtLeast(c_freq.data(), c_length.data(), c_used);
    TwoAtLeast(p_freq.data(), p_length.data(), p_used);
  }
};

// A step of the C code's length list in T symbols: 0 one zero, 1 a run of
// 3 to 18, 2 a run of 20 and more, 3 to 18 a length of 1 to 16.
struct TStep {
  std::uint8_t symbol;
  std::uint16_t extra;
};

void PutCodeLengthList(BitWriter& out, const BlockCodes& codes) {
  int n = kCSymbols;
  while (codes.c_length[n - 1] == 0) --n;
  std::vector<TStep> steps;
  steps.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n;) {
    if (codes.c_length[i] != 0) {
      steps.push_back({static_cast<std::uint8_t>(codes.c_length[i] + 2), 0});
      ++i;
      continue;
    }
    int run = 0;
    while (codes.c_length[i + run] == 0) ++run;  // ends before n, at a used symbol
    i += run;
    if (run >= 20) {
      steps.push_back({2, static_cast<std::uint16_t>(run - 20)});
    } else if (run == 19) {
      steps.push_back({0, 0});
      steps.push_back({1, 15});
    } else if (run >= 3) {
      steps.push_back({1, static_cast<std::uint16_t>(run - 3)});
    } else {
      for (int k = 0; k < run; ++k) steps.push_back({0, 0});
    }
  }
  std::array<std::uint32_t, kTSymbols> t_freq{};
  for (const TStep& s : steps) ++t_freq[s.symbol];
  std::array<std::uint8_t, kTSymbols> t_length{};
  std::array<std::uint16_t, kTSymbols> t_code{};
  int t_used = SqzCodeLengths(t_freq.data(), kTSymbols, t_length.data());
  TwoAtLeast(t_freq.data(), t_length.data(), t_used);
  BuildCodes(t_length.data(), kTSymbols, t_code.data());
  // At least three lengths, so that the zero count after the third is
  // always there, as it is in the original's own streams.
  int t_n = kTSymbols;
  while (t_length[t_n - 1] == 0) --t_n;
  t_n = std::max(t_n, 3);
  out.Put(static_cast<std::uint32_t>(t_n), 5);
  for (int i = 0; i < t_n;) {
    out.PutLengthField(t_length[i++]);
    if (i == 3) {
      int zeros = 0;
      while (zeros < 3 && i + zeros < t_n && t_length[i + zeros] == 0) ++zeros;
      out.Put(static_cast<std::uint32_t>(zeros), 2);
      i += zeros;
    }
  }
  out.Put(static_cast<std::uint32_t>(n), 9);
  for (const TStep& s : steps) {
    out.Put(t_code[s.symbol], t_length[s.symbol]);
    if (s.symbol == 1) {
      out.Put(s.extra, 4);
    } else if (s.symbol == 2) {
      std::uint32_t rest = s.extra;
      for (; rest >= 127; rest -= 127) out.Put(127, 7);
      out.Put(rest, 7);
    }
  }
}

void PutBlock(BitWriter& out, const BlockCodes& codes, const std::vector<Item>& block) {
  out.Put(static_cast<std::uint32_t>(codes.items), 14);

  std::array<std::uint16_t, kCSymbols> c_code{};
  BuildCodes(codes.c_length.data(), kCSymbols, c_code.data());
  PutCodeLengthList(out, codes);

  std::array<std::uint16_t, kPSymbols> p_code{};
  BuildCodes(codes.p_length.data(), kPSymbols, p_code.data());
  int n = kPSymbols;
  while (codes.p_length[n - 1] == 0) --n;
  out.Put(static_cast<std::uint32_t>(n), 5);
  for (int i = 0; i < n; ++i) out.PutLengthField(codes.p_length[i]);

  int pieces[2];
  for (const Item& it : block) {
    if (it.length == 1) {
      out.Put(c_code[it.value], codes.c_length[it.value]);
      continue;
    }
    int count = codes.long_lengths ? (pieces[0] = it.length, 1) : ShortPieces(it.length, pieces);
    Coded distance = DistanceCode(codes.wide_distances, it.value);
    for (int k = 0; k < count; ++k) {
      Coded length = LengthCode(codes.long_lengths, pieces[k]);
      out.Put(c_code[length.symbol], codes.c_length[length.symbol]);
      out.Put(length.extra, length.bits);
      out.Put(p_code[distance.symbol], codes.p_length[distance.symbol]);
      out.Put(distance.extra, distance.bits);
    }
  }
}

// Chains join positions of the same five bytes; three- and four-byte
// matches, which pay only when near, come from the latest position of the
// same three and four.
std::uint32_t Hash3(const std::uint8_t* p, int bits) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
  return (v * 2654435761u) >> (32 - bits);
}

std::uint32_t Hash4(const std::uint8_t* p, int bits) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return (v * 2654435761u) >> (32 - bits);
}

std::uint32_t Hash5(const std::uint8_t* p, int bits) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  std::uint64_t w = v | static_cast<std::uint64_t>(p[4]) << 32;
  return static_cast<std::uint32_t>((w * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint16_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

int MatchLength(const std::uint8_t* a, const std::uint8_t* b, int limit) {
  int length = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (length + 8 <= limit) {
      std::uint64_t x, y;
      std::memcpy(&x, a + length, 8);
      std::memcpy(&y, b + length, 8);
      if (x != y) return length + std::countr_zero(x ^ y) / 8;
      length += 8;
    }
  }
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

}  // namespace

struct SqzSqueezer::State {
  struct Stream {
    int method;
    BitWriter bits;
  };

  Sink sink;
  std::vector<Stream> streams;
  bool long_lengths;    // of the method the parse is priced for
  bool wide_distances;
  bool any_short;       // a method with variant 1 lengths, whose long matches take two items
  int longest;          // the longest match the parse takes

  // The window and the data not yet parsed, in one buffer; abs_base is the
  // position of its first byte in the stream, which the hash tables hold.
  // Every chain entry is older than the position it belongs to, so a walk
  // ends by distance; the positions are brought down before they could
  // wrap (Slide).
  Bytes buffer;
  std::uint32_t abs_base = kEmptyReach;
  int parse_pos = kWindow;
  int find_pos = kWindow;
  int insert_pos = kWindow - kPrefixSearched;
  // Made at the first search, sized to the data when they are all there.
  int bits3 = 0;
  int bits4 = 0;
  int bits5 = 0;
  std::vector<std::uint32_t> head;  // of the chains
  std::vector<std::uint32_t> head3;
  std::vector<std::uint32_t> head4;
  // Not cleared: a walk reads only the entries of positions inserted.
  std::unique_ptr<std::uint32_t[]> chain;

  // The matches found for the positions from parse_pos to find_pos:
  // position parse_pos + k has those from first[k] to first[k + 1].
  struct Candidate {
    std::uint16_t length;
    std::uint16_t value;
    std::uint8_t symbol;  // of the distance, in the variant priced
  };
  std::vector<std::uint32_t> first{0};
  std::vector<Candidate> candidates;

  // Bits of a literal, of a match length and of a distance symbol with its
  // extra bits, at the codes of the latest block.
  bool priced = false;
  std::array<std::uint32_t, 256> literal_price{};
  std::array<std::uint32_t, kMaxMatchLong + 1> length_price{};
  std::array<std::uint32_t, kPSymbols> distance_price{};

  std::vector<std::uint32_t> cost;
  std::vector<Item> step;
  std::vector<Item> block;

  int DataEnd() const { return static_cast<int>(buffer.size()); }

  // A position needs five bytes for its chain; the last four of the data
  // get only the short tables.
  void Insert(int q) {
    const std::uint8_t* p = buffer.data() + q;
    std::uint32_t at = abs_base + static_cast<std::uint32_t>(q);
    head3[Hash3(p, bits3)] = at;
    if (q + 4 > DataEnd()) return;
    head4[Hash4(p, bits4)] = at;
    if (q + 5 > DataEnd()) return;
    std::uint32_t h = Hash5(p, bits5);
    chain[at & (kWindow - 1)] = head[h];
    head[h] = at;
  }

  void InsertUpTo(int end) {
    while (insert_pos < end && insert_pos + kMinMatch <= DataEnd()) Insert(insert_pos++);
  }

  // Records the matches at p, each longer and farther than the one before;
  // returns the longest length, 0 for none.
  int Search(int p) {
    const int limit = std::min(longest, DataEnd() - p);
    if (limit < kMinMatch) return 0;
    const std::uint8_t* s = buffer.data() + p;
    const std::uint32_t at = abs_base + static_cast<std::uint32_t>(p);
    std::array<Candidate, kMaxCandidates> found;
    int count = 0;
    auto record = [&](int length, std::uint32_t distance) {
      if (count == kMaxCandidates) --count;  // the longer one replaces the last
      found[count++] = {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance - 1),
                        static_cast<std::uint8_t>(DistanceCode(wide_distances, distance - 1).symbol)};
    };
    int best = kMinMatch - 1;

    std::uint32_t distance = at - head3[Hash3(s, bits3)];
    if (distance <= kWindow) {
      const std::uint8_t* m = s - distance;
      if (m[0] == s[0] && m[1] == s[1] && m[2] == s[2]) {
        best = MatchLength(s, m, limit);
        record(best, distance);
      }
    }
    if (limit >= 4 && best < limit) {
      distance = at - head4[Hash4(s, bits4)];
      if (distance <= kWindow) {
        const std::uint8_t* m = s - distance;
        if (Load32(m) == Load32(s) && m[best] == s[best]) {
          best = MatchLength(s, m, limit);
          record(best, distance);
        }
      }
    }
    if (limit >= 5 && best < limit && best < kNiceLength) {
      std::uint32_t from = head[Hash5(s, bits5)];
      // The two bytes that end a longer match than the best are compared
      // first: most candidates fail there.
      std::uint16_t tail = Load16(s + best - 1);
      for (int walk = kChainLimit; walk > 0; --walk) {
        distance = at - from;
        if (distance > kWindow) break;
        const std::uint8_t* m = s - distance;
        if (Load16(m + best - 1) == tail) {
          int length = MatchLength(s, m, limit);
          if (length > best) {
            best = length;
            record(length, distance);
            if (length >= kNiceLength || length == limit) break;
            tail = Load16(s + best - 1);
            // A good match found: the rest of the chain is seldom worth all of it.
            if (length >= kGoodLength && walk > kChainLimit / 4) walk = kChainLimit / 4;
          }
        }
        from = chain[from & (kWindow - 1)];
      }
    }
    for (int k = 0; k < count; ++k) candidates.push_back(found[k]);
    return best >= kMinMatch ? best : 0;
  }

  // Finds the matches of every position that has its longest match's worth
  // of data after it (or of every position, when finishing).
  void Find(bool finishing) {
    if (!chain) {
      // A small member gets small tables, whose clearing would otherwise
      // cost more than its squeezing.
      int bits = kHashBits;
      if (finishing) {
        unsigned positions = static_cast<unsigned>(DataEnd() - insert_pos);
        bits = std::clamp(static_cast<int>(std::bit_width(positions)), 10, kHashBits);
      }
      bits5 = bits;
      bits4 = std::min(bits, kHash4Bits);
      bits3 = std::min(bits, kHash3Bits);
      head.assign(std::size_t{1} << bits5, 0);
      head4.assign(std::size_t{1} << bits4, 0);
      head3.assign(std::size_t{1} << bits3, 0);
      chain.reset(new std::uint32_t[kWindow]);
    }
    const int limit = finishing ? DataEnd() : DataEnd() - kMaxMatchLong;
    while (find_pos < limit) {
      int p = find_pos;
      // The next position's table entries are fetched while this one is
      // searched: the walk waits on memory more than it computes.
      if (p + 6 <= DataEnd()) {
        const std::uint8_t* next = buffer.data() + p + 1;
        __builtin_prefetch(&head3[Hash3(next, bits3)]);
        __builtin_prefetch(&head4[Hash4(next, bits4)]);
        __builtin_prefetch(&head[Hash5(next, bits5)]);
      }
      InsertUpTo(p);
      int best = Search(p);
      first.push_back(static_cast<std::uint32_t>(candidates.size()));
      if (insert_pos == p) InsertUpTo(p + 1);
      find_pos = p + 1;
      if (best >= kSkipLength) {
        for (int q = p + 1; q < p + best; ++q) first.push_back(static_cast<std::uint32_t>(candidates.size()));
        find_pos = p + best;
      }
    }
    InsertUpTo(find_pos);
  }

  void SetPrices(const BlockCodes& codes) {
    // A symbol the block did not use is priced a little above its longest
    // code, and no lower than a byte: after a block of one run, the next
    // one should not take literals for cheap.
    auto price = [](const std::uint8_t* lengths, int n, std::uint32_t* out) {
      int longest_code = 0;
      for (int s = 0; s < n; ++s) longest_code = std::max<int>(longest_code, lengths[s]);
      const auto unused = static_cast<std::uint32_t>(std::max(longest_code + 1, 8));
      for (int s = 0; s < n; ++s) out[s] = lengths[s] != 0 ? lengths[s] : unused;
    };
    std::array<std::uint32_t, kCSymbols> c{};
    std::array<std::uint32_t, kPSymbols> p{};
    price(codes.c_length.data(), kCSymbols, c.data());
    price(codes.p_length.data(), kPSymbols, p.data());
    for (int b = 0; b < 256; ++b) literal_price[b] = c[b];
    for (int l = kMinMatch; l <= longest; ++l) {
      Coded code = LengthCode(long_lengths, l);
      length_price[l] = c[code.symbol] + static_cast<std::uint32_t>(code.bits);
    }
    int distances = wide_distances ? kPSymbols : 16;
    for (int d = 0; d < distances; ++d) {
      int extra = wide_distances ? kDistanceExtra[d] : std::max(d - 1, 0);
      distance_price[d] = p[d] + static_cast<std::uint32_t>(extra);
    }
  }

  // A first guess at a block, to price its parse by when no block came
  // before: the longest match wherever there is one. Returns the positions
  // it covers, as Parse does.
  int Greedy(int n) {
    block.clear();
    const std::uint8_t* data = buffer.data() + parse_pos;
    int weight = 0;
    int i = 0;
    while (i < n) {
      Item it = {1, data[i]};
      if (first[i + 1] > first[i]) {
        const Candidate& longest_here = candidates[first[i + 1] - 1];
        int length = std::min<int>(longest_here.length, n - i);
        if (length >= kMinMatch) it = {static_cast<std::uint16_t>(length), longest_here.value};
      }
      weight += any_short && it.length > kMaxMatchShort ? 2 : 1;
      if (weight > kMaxItems) break;
      block.push_back(it);
      i += it.length;
    }
    return i;
  }

  // The cheapest path through positions parse_pos .. parse_pos + n at the
  // current prices, into block; cut where the block would hold too many
  // items. Returns the positions the block covers.
  int Parse(int n) {
    if (cost.size() < static_cast<std::size_t>(n) + 1) {
      cost.resize(static_cast<std::size_t>(n) + 1);
      step.resize(static_cast<std::size_t>(n) + 1);
    }
    std::fill(cost.begin(), cost.begin() + n + 1, UINT32_MAX);
    cost[0] = 0;
    const std::uint8_t* data = buffer.data() + parse_pos;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t here = cost[i];
      std::uint32_t c = here + literal_price[data[i]];
      if (c < cost[i + 1]) {
        cost[i + 1] = c;
        step[i + 1] = {1, data[i]};
      }
      int shortest = kMinMatch;
      for (std::uint32_t k = first[i]; k < first[i + 1]; ++k) {
        const Candidate& m = candidates[k];
        int length = std::min<int>(m.length, n - i);
        if (length < shortest) continue;
        const std::uint32_t base = here + distance_price[m.symbol];
        for (int l = shortest; l <= length; ++l) {
          c = base + length_price[l];
          if (c < cost[i + l]) {
            cost[i + l] = c;
            step[i + l] = {static_cast<std::uint16_t>(l), m.value};
          }
        }
        shortest = length + 1;
      }
    }
    block.clear();
    for (int i = n; i > 0; i -= step[i].length) block.push_back(step[i]);
    std::reverse(block.begin(), block.end());

    int weight = 0;
    int covered = 0;
    for (std::size_t k = 0; k < block.size(); ++k) {
      weight += any_short && block[k].length > kMaxMatchShort ? 2 : 1;
      if (weight > kMaxItems) {
        block.resize(k);
        return covered;
      }
      covered += block[k].length;
    }
    return n;
  }

  void ParseBlock() {
    int n = std::min(kChunk, find_pos - parse_pos);
    if (!priced) {
      n = Greedy(n);
      SetPrices(BlockCodes(streams[0].method, block));
      priced = true;
    }
    n = Parse(n);
    for (Stream& s : streams) {
      BlockCodes codes(s.method, block);
      PutBlock(s.bits, codes, block);
      if (&s == &streams[0]) SetPrices(codes);
      if (s.bits.bytes().size() >= 1 << 14) {
        sink(s.method, s.bits.bytes());
        s.bits.bytes().clear();
      }
    }
    // The positions parsed leave the candidate store.
    const std::uint32_t gone = first[static_cast<std::size_t>(n)];
    candidates.erase(candidates.begin(), candidates.begin() + gone);
    first.erase(first.begin(), first.begin() + n);
    for (std::uint32_t& f : first) f -= gone;
    parse_pos += n;
  }

  void Progress(bool finishing) {
    Find(finishing);
    while (find_pos - parse_pos >= kChunk || (finishing && parse_pos < DataEnd())) ParseBlock();
  }

  // Drops what neither the parse nor the window still needs.
  void Slide() {
    int gone = std::min(parse_pos, find_pos - kWindow);
    if (gone <= 0) return;
    buffer.erase(buffer.begin(), buffer.begin() + gone);
    parse_pos -= gone;
    find_pos -= gone;
    insert_pos -= gone;
    abs_base += static_cast<std::uint32_t>(gone);
    if (abs_base >= 1u << 31) {
      // Everything out of the window's reach becomes 0, which stays out of
      // it, as the buffer begins at kEmptyReach again.
      const std::uint32_t down = abs_base - kEmptyReach;
      auto lower = [down](std::uint32_t& at) { at = at >= down ? at - down : 0; };
      for (auto* table : {&head, &head3, &head4}) std::for_each(table->begin(), table->end(), lower);
      // By now every chain entry has been written.
      std::for_each(chain.get(), chain.get() + kWindow, lower);
      abs_base = kEmptyReach;
    }
  }
};

SqzSqueezer::SqzSqueezer(std::vector<int> methods, Sink sink) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.sink = std::move(sink);
  for (int m : methods) s.streams.push_back({m, BitWriter()});
  const int priced_for = methods.empty() ? 4 : methods[0];
  s.long_lengths = priced_for >= 3;
  s.wide_distances = priced_for % 2 == 0;
  s.any_short = std::any_of(methods.begin(), methods.end(), [](int m) { return m < 3; });
  s.longest = s.long_lengths ? kMaxMatchLong : kMaxMatchShort;
  s.buffer.assign(kWindow, 0);
  std::fill(s.buffer.end() - 64, s.buffer.end(), ' ');
}

SqzSqueezer::~SqzSqueezer() = default;

void SqzSqueezer::Add(ByteView data) {
  State& s = *state_;
  while (!data.empty()) {
    if (s.DataEnd() == kCapacity) {
      s.Progress(false);
      s.Slide();
    }
    std::size_t take = std::min<std::size_t>(data.size(), static_cast<std::size_t>(kCapacity - s.DataEnd()));
    s.buffer.insert(s.buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
  }
}

void SqzSqueezer::Finish() {
  State& s = *state_;
  s.Progress(true);
  for (State::Stream& stream : s.streams) {
    stream.bits.Flush();
    if (!stream.bits.bytes().empty()) s.sink(stream.method, stream.bits.bytes());
    stream.bits.bytes().clear();
  }
}

Bytes SqzSqueeze(ByteView data, int method) {
  Bytes out;
  SqzSqueezer squeezer({method}, [&](int, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); });
  squeezer.Add(data);
  squeezer.Finish();
  return out;
}

}  // namespace codec
