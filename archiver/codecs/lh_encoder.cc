// The static-Huffman LZ encoder. The input is cut into segments; matches are
// found for every position of a segment with hash chains, the parse is the
// cheapest path through them under the code lengths of a trial parse, and
// the symbols go out in blocks whose codes are built from their own counts.
#include "archiver/codecs/lh_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace codec::lh {
namespace {

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 256;
constexpr int kMainSymbols = 510;  // 256 bytes and the lengths 3..256
constexpr int kPreSymbols = 19;
constexpr int kMaxCodeLength = 16;
constexpr int kMaxPositionSymbols = 17;
constexpr std::size_t kSegment = 1 << 15;    // input bytes parsed at once
constexpr std::size_t kBlockSymbols = 1 << 14;  // a block closes when the next segment would pass this
constexpr int kHashBits = 15;
constexpr int kHash3Bits = 14;
constexpr int kMaxChain = 8;
constexpr int kNiceLength = 32;  // a match this long is taken without searching inside it
constexpr int kGoodLength = 8;  // past this, a quarter of the chain is searched
constexpr int kLengthSpan = 8;  // lengths tried at each end of a match's range
constexpr int kMaxPairs = 24;   // matches of growing length kept per position
constexpr int kPasses = 2;      // parses of the first segment: a trial, then the one priced by it
// unar reads this many bits ahead of every code (or the table's longest
// code, if shorter), and fails when the stream ends sooner.
constexpr int kReadAhead = 10;
constexpr std::uint32_t kUnreachable = 0xFFFFFFFF;

struct Symbol {
  std::uint16_t main;      // a byte, or 253 + match length
  std::uint16_t position;  // a match's distance − 1
};

// The position symbol of a distance − 1: its bit length.
int BitLength(unsigned value) { return std::bit_width(value); }

class BitWriter {
 public:
  void Put(std::uint32_t value, int bits) {
    acc_ = acc_ << bits | value;
    count_ += bits;
    total_ += static_cast<std::uint64_t>(bits);
    while (count_ >= 8) {
      count_ -= 8;
      bytes_.push_back(static_cast<std::uint8_t>(acc_ >> count_));
    }
  }
  void PadToByte() {
    if (count_ > 0) Put(0, 8 - count_);
  }
  std::uint64_t total() const { return total_; }
  // Hands the whole bytes made so far to sink; the partial byte stays.
  void Drain(const Encoder::Sink& sink) {
    if (!bytes_.empty()) sink(ByteView(bytes_));
    bytes_.clear();
  }

 private:
  std::uint64_t acc_ = 0;
  int count_ = 0;
  std::uint64_t total_ = 0;
  Bytes bytes_;
};

// Code lengths of at most 16 bits for the non-zero counts (two or more):
// a Huffman tree, and while it is too deep, the tree of halved counts.
void BuildLengths(const std::uint32_t* counts, int symbols, std::uint8_t* lengths) {
  std::vector<std::uint32_t> weight_of(counts, counts + symbols);
  std::vector<int> leaves;
  std::vector<std::uint64_t> weight;
  std::vector<int> parent, depth;
  for (;;) {
    leaves.clear();
    for (int s = 0; s < symbols; ++s)
      if (weight_of[s] != 0) leaves.push_back(s);
    std::stable_sort(leaves.begin(), leaves.end(), [&](int a, int b) { return weight_of[a] < weight_of[b]; });
    const int m = static_cast<int>(leaves.size());
    weight.assign(static_cast<std::size_t>(2 * m - 1), 0);
    parent.assign(static_cast<std::size_t>(2 * m - 1), 0);
    for (int i = 0; i < m; ++i) weight[i] = weight_of[leaves[i]];
    // Leaves and merged nodes each come in order of weight: two queues.
    int leaf = 0, inner = m, next = m;
    auto take = [&] { return leaf < m && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++; };
    while (next < 2 * m - 1) {
      const int a = take(), b = take();
      weight[next] = weight[a] + weight[b];
      parent[a] = parent[b] = next;
      ++next;
    }
    depth.assign(static_cast<std::size_t>(2 * m - 1), 0);
    int deepest = 0;
    for (int i = 2 * m - 3; i >= 0; --i) {
      depth[i] = depth[parent[i]] + 1;
      deepest = std::max(deepest, depth[i]);
    }
    if (deepest <= kMaxCodeLength) {
      std::fill(lengths, lengths + symbols, 0);
      for (int i = 0; i < m; ++i) lengths[leaves[i]] = static_cast<std::uint8_t>(depth[i]);
      return;
    }
    for (std::uint32_t& w : weight_of)
      if (w != 0) w = (w + 1) / 2;
  }
}

// One code of a block: lengths and canonical codes, or the one-symbol form,
// which costs no bits per symbol.
struct Table {
  int single = -1;
  int symbols = 0;
  int sent = 0;     // 1 + the largest symbol with a length
  int longest = 0;
  std::array<std::uint8_t, kMainSymbols> length{};
  std::array<std::uint16_t, kMainSymbols> code{};

  void Build(const std::uint32_t* counts, int n) {
    symbols = n;
    int used = 0, last = 0;
    for (int s = 0; s < n; ++s)
      if (counts[s] != 0) ++used, last = s;
    length.fill(0);
    single = -1;
    sent = longest = 0;
    if (used < 2) {
      single = last;
      return;
    }
    BuildLengths(counts, n, length.data());
    std::array<std::uint32_t, kMaxCodeLength + 2> count{}, next{};
    for (int s = 0; s < n; ++s) count[length[s]]++;
    count[0] = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) next[l + 1] = (next[l] + count[l]) << 1;
    for (int s = 0; s < n; ++s) {
      if (length[s] == 0) continue;
      code[s] = static_cast<std::uint16_t>(next[length[s]]++);
      sent = s + 1;
      longest = std::max<int>(longest, length[s]);
    }
  }
};

// The bit costs a parse is priced with.
struct Costs {
  std::array<std::uint32_t, kMainSymbols> main{};
  std::array<std::uint32_t, kMaxPositionSymbols> position{};

  void SetDefault() {
    for (int s = 0; s < kMainSymbols; ++s) main[s] = s < 256 ? 8 : 9;
    for (std::uint32_t& p : position) p = 4;
  }
  // Lengths of codes built from counts; a symbol that was not used is
  // priced a little above the longest code, so that it may come in.
  static void FromCounts(const std::uint32_t* counts, int n, std::uint32_t* cost) {
    int used = 0;
    for (int s = 0; s < n; ++s) used += counts[s] != 0;
    if (used < 2) {
      for (int s = 0; s < n; ++s) cost[s] = counts[s] != 0 ? 1 : 8;
      return;
    }
    std::array<std::uint8_t, kMainSymbols> lengths{};
    BuildLengths(counts, n, lengths.data());
    int longest = 0;
    for (int s = 0; s < n; ++s) longest = std::max<int>(longest, lengths[s]);
    for (int s = 0; s < n; ++s) cost[s] = lengths[s] != 0 ? lengths[s] : static_cast<std::uint32_t>(longest + 2);
  }
  std::uint32_t Distance(unsigned position_value) const {
    const int k = BitLength(position_value);
    return position[k] + static_cast<std::uint32_t>(k > 1 ? k - 1 : 0);
  }
};

// Where the last code that unar peeks past lies: the stream must run to
// at least required bits.
struct Margin {
  std::uint64_t required = 0;
  void Code(const BitWriter& w, const Table& t) {
    if (t.single >= 0) return;
    required = std::max(required, w.total() + static_cast<std::uint64_t>(std::min(kReadAhead, t.longest)));
  }
};

void PutLength(BitWriter& w, int length) {
  if (length <= 6) {
    w.Put(static_cast<std::uint32_t>(length), 3);
  } else {
    w.Put(((1u << (length - 4)) - 1) << 1, length - 3);
  }
}

struct PreSymbol {
  std::uint8_t symbol;
  std::uint16_t extra;
};

}  // namespace

struct Encoder::State {
  Options options;
  Sink sink;
  std::size_t window;
  int position_symbols, position_bits;

  // The input from absolute position base on; parsed is where the next
  // segment starts. The window before it stays for the matches.
  Bytes buffer;
  std::size_t capacity;
  std::uint64_t base = 0, parsed = 0;
  // Positions in the hash tables are counted from origin, plus 1 (0 is
  // none): 32 bits keep the tables small, and origin moves before they
  // would overflow.
  std::uint64_t origin = 0;
  std::vector<std::uint32_t> head;  // the latest string of a hash
  std::vector<std::uint32_t> prev;  // the one before it, by position in the window
  std::vector<std::uint32_t> head3;

  // The segment's matches: for each position, pairs of growing length, each
  // at the nearest distance that reaches it.
  struct Pair {
    std::uint16_t length, position;
  };
  std::vector<Pair> pairs;
  std::vector<std::uint32_t> pair_start;
  std::vector<std::uint32_t> cost;
  std::vector<Symbol> chosen, parse;

  std::vector<Symbol> block;  // waiting to be sent, as it may be the last
  Costs model;
  bool have_model = false;
  BitWriter out;

  State(Options o, Sink s)
      : options(o),
        sink(std::move(s)),
        window(std::size_t{1} << o.dictionary_bits),
        position_symbols(o.dictionary_bits + 1),
        position_bits(o.dictionary_bits + 1 > 15 ? 5 : 4),
        capacity(window + kSegment),
        head(std::size_t{1} << kHashBits, 0),
        prev(window, 0),
        head3(std::size_t{1} << kHash3Bits, 0) {
    buffer.reserve(capacity);
  }

  static unsigned Hash3(const std::uint8_t* p) {
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
    return (v * 2654435761u) >> (32 - kHash3Bits);
  }
  static unsigned Hash4(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  // Strings of four bytes are chained; of three, only the latest is kept,
  // as a short match pays only when near.
  void Insert(std::uint64_t at, const std::uint8_t* p, int limit) {
    const auto slot = static_cast<std::uint32_t>(at - origin + 1);
    head3[Hash3(p)] = slot;
    if (limit < 4) return;
    const unsigned h = Hash4(p);
    prev[at & (window - 1)] = head[h];
    head[h] = slot;
  }

  // Moves origin up to the window before position from; what lies before
  // it is out of reach anyway.
  void Rebase(std::uint64_t from) {
    const std::uint64_t delta = from - window - origin;
    for (std::vector<std::uint32_t>* table : {&head, &prev, &head3})
      for (std::uint32_t& slot : *table) slot = slot > delta ? static_cast<std::uint32_t>(slot - delta) : 0;
    origin += delta;
  }

  // How many of the first limit bytes at m and p agree.
  static int MatchLength(const std::uint8_t* m, const std::uint8_t* p, int limit) {
    int length = 0;
    while (length + 8 <= limit) {
      std::uint64_t a, b;
      std::memcpy(&a, m + length, 8);
      std::memcpy(&b, p + length, 8);
      if (a != b) {
        const int same = std::endian::native == std::endian::little ? std::countr_zero(a ^ b) : std::countl_zero(a ^ b);
        return length + same / 8;
      }
      length += 8;
    }
    while (length < limit && m[length] == p[length]) ++length;
    return length;
  }

  // Records the matches at p (absolute at), which may run to limit bytes;
  // returns the longest.
  int Find(std::uint64_t at, const std::uint8_t* p, int limit) {
    int best = kMinMatch - 1;
    const std::size_t first = pairs.size();
    const std::uint64_t slot_base = origin - 1;  // a slot's position is slot_base + slot
    if (const std::uint32_t latest = head3[Hash3(p)]; latest != 0 && at - (slot_base + latest) <= window) {
      const std::uint64_t distance = at - (slot_base + latest);
      const std::uint8_t* m = p - distance;
      if (m[0] == p[0] && m[1] == p[1] && m[2] == p[2]) {
        best = MatchLength(m, p, limit);
        pairs.push_back({static_cast<std::uint16_t>(best), static_cast<std::uint16_t>(distance - 1)});
        if (best == limit || best >= kNiceLength) return best;
      }
    }
    if (limit < 4) return best;
    std::uint32_t candidate = head[Hash4(p)];
    for (int chain = kMaxChain; candidate != 0 && chain > 0; --chain) {
      const std::uint64_t c = slot_base + candidate;
      const std::uint64_t distance = at - c;
      if (distance > window) break;
      const std::uint8_t* m = p - distance;
      if (m[best] == p[best] && m[0] == p[0] && m[1] == p[1]) {
        const int length = MatchLength(m, p, limit);
        if (length > best) {
          // A good match found, the rest of the chain is worth less.
          if (best < kGoodLength && length >= kGoodLength) chain >>= 2;
          best = length;
          const Pair pair{static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance - 1)};
          if (pairs.size() - first < kMaxPairs) {
            pairs.push_back(pair);
          } else {
            pairs.back() = pair;
          }
          if (length == limit || length >= kNiceLength) break;
        }
      }
      const std::uint32_t next = prev[c & (window - 1)];
      if (next >= candidate) break;
      candidate = next;
    }
    return best;
  }

  // The cheapest parse of the segment's n bytes at s under costs, into parse.
  void CheapestParse(const std::uint8_t* s, std::size_t n, const Costs& costs) {
    cost.assign(n + 1, kUnreachable);
    chosen.resize(n + 1);
    cost[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t here = cost[i];
      const std::uint32_t literal = here + costs.main[s[i]];
      if (literal < cost[i + 1]) cost[i + 1] = literal, chosen[i + 1] = {s[i], 0};
      int shorter = kMinMatch - 1;
      for (std::uint32_t k = pair_start[i]; k < pair_start[i + 1]; ++k) {
        const Pair& pair = pairs[k];
        const std::uint32_t base_cost = here + costs.Distance(pair.position);
        // Of a long match only its shortest and longest lengths are tried:
        // those in between seldom lead anywhere cheaper.
        const int low_end = std::min<int>(pair.length, shorter + kLengthSpan);
        const int high_start = std::max(low_end + 1, pair.length - kLengthSpan + 1);
        auto offer = [&](int length) {
          const std::uint32_t c = base_cost + costs.main[253 + length];
          if (c < cost[i + length]) {
            cost[i + length] = c;
            chosen[i + length] = {static_cast<std::uint16_t>(253 + length), pair.position};
          }
        };
        for (int length = shorter + 1; length <= low_end; ++length) offer(length);
        for (int length = high_start; length <= pair.length; ++length) offer(length);
        shorter = pair.length;
      }
    }
    parse.clear();
    for (std::size_t i = n; i > 0;) {
      const Symbol& sym = chosen[i];
      parse.push_back(sym);
      i -= sym.main < 256 ? 1 : static_cast<std::size_t>(sym.main - 253);
    }
    std::reverse(parse.begin(), parse.end());
  }

  void Model(const std::vector<Symbol>& symbols, Costs& costs) const {
    std::array<std::uint32_t, kMainSymbols> main{};
    std::array<std::uint32_t, kMaxPositionSymbols> position{};
    for (const Symbol& sym : symbols) {
      ++main[sym.main];
      if (sym.main >= 256) ++position[BitLength(sym.position)];
    }
    Costs::FromCounts(main.data(), kMainSymbols, costs.main.data());
    Costs::FromCounts(position.data(), position_symbols, costs.position.data());
  }

  void ParseSegment(std::size_t n) {
    if (parsed + n - origin >= 0xC0000000u) Rebase(parsed);
    const std::uint8_t* s = buffer.data() + (parsed - base);
    pairs.clear();
    pair_start.assign(n + 1, 0);
    int skip = 0;
    for (std::size_t i = 0; i < n; ++i) {
      pair_start[i] = static_cast<std::uint32_t>(pairs.size());
      const int limit = static_cast<int>(std::min<std::size_t>(kMaxMatch, n - i));
      if (limit < kMinMatch) continue;
      if (skip > 0) {
        --skip;
      } else if (Find(parsed + i, s + i, limit) >= kNiceLength) {
        skip = pairs.back().length - 1;
      }
      Insert(parsed + i, s + i, limit);
    }
    pair_start[n] = static_cast<std::uint32_t>(pairs.size());

    Costs costs;
    if (have_model) {
      costs = model;
    } else {
      costs.SetDefault();
    }
    // The last segment's codes price this one well enough; the first gets
    // a trial parse of its own.
    const int passes = have_model ? kPasses - 1 : kPasses;
    for (int pass = 0; pass < passes; ++pass) {
      CheapestParse(s, n, costs);
      if (pass + 1 < passes) Model(parse, costs);
    }
    Model(parse, model);
    have_model = true;
    parsed += n;

    if (!block.empty() && block.size() + parse.size() > kBlockSymbols) {
      SendBlock(block, out, 0, 0, nullptr);
      out.Drain(sink);
      block.clear();
    }
    block.insert(block.end(), parse.begin(), parse.end());
  }

  void SendBlock(const std::vector<Symbol>& symbols, BitWriter& w, int extra_position, int extra_pre,
                 Margin* margin) {
    std::array<std::uint32_t, kMainSymbols> main_counts{};
    std::array<std::uint32_t, kMaxPositionSymbols> position_counts{};
    for (const Symbol& sym : symbols) {
      ++main_counts[sym.main];
      if (sym.main >= 256) ++position_counts[BitLength(sym.position)];
    }
    Table main, position, pre;
    main.Build(main_counts.data(), kMainSymbols);
    position.Build(position_counts.data(), position_symbols);

    w.Put(static_cast<std::uint32_t>(symbols.size()), 16);
    if (main.single >= 0) {
      w.Put(0, 5), w.Put(0, 5);
      w.Put(0, 9), w.Put(static_cast<std::uint32_t>(main.single), 9);
    } else {
      // The main lengths as pre-symbols: lengths + 2, and runs of zeros.
      std::vector<PreSymbol> run_coded;
      std::array<std::uint32_t, kPreSymbols> pre_counts{};
      for (int i = 0; i < main.sent;) {
        if (main.length[i] != 0) {
          run_coded.push_back({static_cast<std::uint8_t>(main.length[i] + 2), 0});
          ++i;
          continue;
        }
        int run = 1;
        while (i + run < main.sent && main.length[i + run] == 0) ++run;
        i += run;
        if (run <= 2) {
          for (int k = 0; k < run; ++k) run_coded.push_back({0, 0});
        } else if (run <= 18) {
          run_coded.push_back({1, static_cast<std::uint16_t>(run - 3)});
        } else if (run == 19) {
          run_coded.push_back({0, 0});
          run_coded.push_back({1, 15});
        } else {
          run_coded.push_back({2, static_cast<std::uint16_t>(run - 20)});
        }
      }
      for (const PreSymbol& p : run_coded) ++pre_counts[p.symbol];
      pre.Build(pre_counts.data(), kPreSymbols);
      if (pre.single >= 0) {
        w.Put(0, 5), w.Put(static_cast<std::uint32_t>(pre.single), 5);
      } else {
        const int sent = pre.sent + extra_pre;
        w.Put(static_cast<std::uint32_t>(sent), 5);
        for (int i = 0; i < sent; ++i) {
          PutLength(w, pre.length[i]);
          if (i == 2) {
            int skipped = 0;
            while (skipped < 3 && 3 + skipped < sent && pre.length[3 + skipped] == 0) ++skipped;
            w.Put(static_cast<std::uint32_t>(skipped), 2);
            i += skipped;
          }
        }
      }
      w.Put(static_cast<std::uint32_t>(main.sent), 9);
      for (const PreSymbol& p : run_coded) {
        if (pre.single < 0) w.Put(pre.code[p.symbol], pre.length[p.symbol]);
        if (p.symbol == 1) w.Put(p.extra, 4);
        if (p.symbol == 2) w.Put(p.extra, 9);
      }
    }
    if (position.single >= 0) {
      w.Put(0, position_bits), w.Put(static_cast<std::uint32_t>(position.single), position_bits);
    } else {
      const int sent = position.sent + extra_position;
      w.Put(static_cast<std::uint32_t>(sent), position_bits);
      for (int i = 0; i < sent; ++i) PutLength(w, position.length[i]);
    }

    for (const Symbol& sym : symbols) {
      if (margin) margin->Code(w, main);
      if (main.single < 0) w.Put(main.code[sym.main], main.length[sym.main]);
      if (sym.main < 256) continue;
      const int k = BitLength(sym.position);
      if (margin) margin->Code(w, position);
      if (position.single < 0) w.Put(position.code[k], position.length[k]);
      if (k > 1) w.Put(sym.position & ((1u << (k - 1)) - 1), k - 1);
    }
  }

  // What follows the last block: ZOO's zero block size, then the padding
  // of its last byte, as zoo's own members end (nothing more may follow).
  void End(BitWriter& w) const {
    if (options.end_marker) w.Put(0, 16);
    w.PadToByte();
  }

  // Sends the waiting block as the last one, with room after its last
  // codes for a reader that peeks ahead: the padding is moved by extra
  // zero lengths in a table, or else the last symbol gets a block of its own.
  void SendLast() {
    if (block.empty()) {
      End(out);
      return;
    }
    std::array<std::uint32_t, kMaxPositionSymbols> position_counts{};
    for (const Symbol& sym : block)
      if (sym.main >= 256) ++position_counts[BitLength(sym.position)];
    Table position;
    position.Build(position_counts.data(), position_symbols);
    for (int extra = 0; extra <= 7; ++extra) {
      int extra_position = 0, extra_pre = 0;
      if (extra > 0) {
        if (position.single < 0 && position.sent + extra <= position_symbols) {
          extra_position = extra;
        } else if (PreTableRoom(block, extra)) {
          extra_pre = extra;
        } else {
          break;
        }
      }
      BitWriter trial = out;
      Margin margin;
      SendBlock(block, trial, extra_position, extra_pre, &margin);
      End(trial);
      if (trial.total() >= margin.required) {
        out = std::move(trial);
        return;
      }
    }
    const Symbol last = block.back();
    block.pop_back();
    if (!block.empty()) SendBlock(block, out, 0, 0, nullptr);
    SendBlock({last}, out, 0, 0, nullptr);
    End(out);
  }

  // Whether extra zero lengths fit behind the pre-table of the block.
  bool PreTableRoom(const std::vector<Symbol>& symbols, int extra) const {
    std::array<std::uint32_t, kMainSymbols> main_counts{};
    for (const Symbol& sym : symbols) ++main_counts[sym.main];
    Table main;
    main.Build(main_counts.data(), kMainSymbols);
    if (main.single >= 0) return false;
    std::array<std::uint32_t, kPreSymbols> pre_counts{};
    for (int i = 0; i < main.sent;) {
      if (main.length[i] != 0) {
        ++pre_counts[main.length[i] + 2];
        ++i;
        continue;
      }
      int run = 1;
      while (i + run < main.sent && main.length[i + run] == 0) ++run;
      i += run;
      if (run <= 2) {
        pre_counts[0] += static_cast<std::uint32_t>(run);
      } else if (run <= 18) {
        ++pre_counts[1];
      } else if (run == 19) {
        ++pre_counts[0], ++pre_counts[1];
      } else {
        ++pre_counts[2];
      }
    }
    Table pre;
    pre.Build(pre_counts.data(), kPreSymbols);
    return pre.single < 0 && pre.sent + extra <= kPreSymbols;
  }

  void Write(ByteView data) {
    while (!data.empty()) {
      if (buffer.size() == capacity) {
        // Keep the window before the next segment, drop what lies before it.
        const std::uint64_t keep_from = parsed - std::min<std::uint64_t>(parsed - base, window);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keep_from - base));
        base = keep_from;
      }
      const std::size_t take = std::min(capacity - buffer.size(), data.size());
      buffer.insert(buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
      while (base + buffer.size() - parsed >= kSegment) ParseSegment(kSegment);
    }
  }

  void Finish() {
    const std::uint64_t end = base + buffer.size();
    if (end > parsed) ParseSegment(static_cast<std::size_t>(end - parsed));
    SendLast();
    out.Drain(sink);
  }
};

Encoder::Encoder(Options options, Sink sink) : state_(std::make_unique<State>(options, std::move(sink))) {}
Encoder::~Encoder() = default;
void Encoder::Write(ByteView data) { state_->Write(data); }
void Encoder::Finish() { state_->Finish(); }

Bytes Encode(ByteView data, Options options) {
  Bytes out;
  Encoder encoder(options, [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  encoder.Write(data);
  encoder.Finish();
  return out;
}

}  // namespace codec::lh
