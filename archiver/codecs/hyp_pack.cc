// The HP encoder. The member is parsed greedily into tokens, each a literal
// or a reference to a pair of neighbouring earlier tokens (the longest such
// phrase that matches); a block's tokens are then coded with the same
// adaptive symbol tree and value list that the decoder keeps, choosing for
// each token the cheapest of the ways the decoder offers.
#include "archiver/codecs/hyp_pack.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "archiver/codecs/hyp_model.h"

namespace codec {
namespace {

using hp::kFirstPosition;
using hp::kKeep;  // tokens the decoder keeps when a full table is compacted
using hp::kMaxNodes;
using hp::kTableSize;
// Longer phrases are not used: this bounds the lookahead, the bytes kept
// for a compacted table and the phrase index.
constexpr std::uint32_t kMaxPhrase = 2048;
// A compaction keeps fewer than kKeep tokens and then everything the last
// one kept refers to; a token of n bytes refers to fewer than 2n others.
// So a full table always leaves room for a block of some size.
static_assert(kFirstPosition + kKeep + 2 * static_cast<int>(kMaxPhrase) < kTableSize - 1024);
constexpr std::size_t kPiece = 64 * 1024;  // input taken in at a time
constexpr std::size_t kFlush = 64 * 1024;  // output handed on at a time

// Bits least significant first, as the decoder reads them; at most 28 in
// one call.
class BitOutput {
 public:
  void Put(std::uint32_t value, int bits) {
    buffer_ |= static_cast<std::uint64_t>(value) << held_;
    held_ += bits;
    if (held_ >= 32) {
      const std::uint8_t word[4] = {static_cast<std::uint8_t>(buffer_), static_cast<std::uint8_t>(buffer_ >> 8),
                                    static_cast<std::uint8_t>(buffer_ >> 16), static_cast<std::uint8_t>(buffer_ >> 24)};
      out_.insert(out_.end(), word, word + 4);
      buffer_ >>= 32;
      held_ -= 32;
    }
  }
  // Ends the stream on a whole byte, the last one filled with zero bits.
  void Pad() {
    for (; held_ > 0; held_ -= 8) {
      out_.push_back(static_cast<std::uint8_t>(buffer_));
      buffer_ >>= 8;
    }
    held_ = 0;
  }
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
  std::uint64_t buffer_ = 0;
  int held_ = 0;
};

// The block model driven from the encoding side: the bits of a symbol's
// path in the tree, and the cheapest way to a value through the list.
class Model {
 public:
  explicit Model(BitOutput& bits) : bits_(bits) {}

  void Start(int end) {
    greatest = 156 * (end - kFirstPosition) / 7936 / 2 + 2;
    first_back = 8;
    near_offset = -3;
    first_class = first_back + greatest + 1;
    initial = first_class + 3;
    block_.Start(initial);
  }

  void AtPosition(int p) { block_.AtPosition(p, greatest); }

  int CodeLength(int symbol) const {
    int length = 0;
    for (int node = block_.home(symbol); node != 0; node = block_.parent(node)) ++length;
    return length;
  }

  void Code(int symbol) {
    // The walk goes leaf to root; the decoder reads root to leaf, which is
    // the order the bits come off the low end of path.
    std::uint64_t path = 0;
    int length = 0;
    for (int node = block_.home(symbol); node != 0; node = block_.parent(node)) {
      std::uint64_t bit = static_cast<std::uint64_t>(node - block_.content(block_.parent(node)));
      if (length < 56) {
        path = path << 1 | bit;
      } else {
        path_[length - 56] = static_cast<std::uint8_t>(bit);
      }
      ++length;
    }
    // A tree this deep hardly happens; its top bits wait in path_.
    for (int i = length - 57; i >= 0; --i) bits_.Put(path_[i], 1);
    bits_.Put(static_cast<std::uint32_t>(path), std::min(length, 28));
    if (length > 28) bits_.Put(static_cast<std::uint32_t>(path >> 28), std::min(length, 56) - 28);
    block_.Grow(block_.home(symbol));
  }

  // The ways to reach a value through the value list: a promoted symbol,
  // or a class symbol and a bounded number. False when it cannot be reached.
  struct Pick {
    int symbol = 0;
    int slot = 0;
    int x = 0, limit = 0;  // the bounded number, when limit > 0
    int cost = 0;
  };
  bool ListPick(int value, Pick& pick) const {
    int slot = block_.slot(value);
    pick.slot = slot;
    if (slot < block_.bound(3)) {
      pick.symbol = initial + slot;
      pick.limit = 0;
      pick.cost = CodeLength(pick.symbol);
      return true;
    }
    int k = block_.value_class(slot);
    int lo = block_.bound(k + 1);
    int hi = block_.bound(k);
    if (slot > hi || hi - lo <= 0) return false;
    pick.symbol = first_class + k;
    pick.x = slot - lo;
    pick.limit = hi - lo;
    pick.cost = CodeLength(pick.symbol) + BoundedLength(pick.x, pick.limit);
    return true;
  }

  void CodePick(const Pick& pick) {
    Code(pick.symbol);
    if (pick.limit == 0) return;
    int k = 0;
    do {
      bits_.Put(static_cast<std::uint32_t>(pick.x >> k & 1), 1);
      ++k;
    } while ((pick.x & ((1 << k) - 1)) + (1 << k) <= pick.limit);
    block_.Update(pick.slot);
  }

  int greatest = 0;     // M
  int first_back = 0;   // L
  int near_offset = 0;  // D
  int first_class = 0;  // P
  int initial = 0;      // C

 private:
  static int BoundedLength(int x, int limit) {
    int k = 0;
    do ++k;
    while ((x & ((1 << k) - 1)) + (1 << k) <= limit);
    return k;
  }

  BitOutput& bits_;
  hp::BlockModel<hp::Side::kEncoder> block_;
  std::array<std::uint8_t, kMaxNodes> path_{};
};

// The phrases of the token table as a trie of their bytes; a node where a
// phrase ends holds its value. Nodes are entries of one hash table, keyed by
// their parent and last byte, with their value beside them so that a walk
// touches one entry a byte.
class PhraseTrie {
 public:
  PhraseTrie() { Clear(); }

  void Clear() {
    entries_.assign(entries_.empty() ? 1u << 12 : entries_.size(), Entry{});
    where_.assign(1, 0);
  }

  // The child of node by b and the value there, or -1.
  int Child(int node, std::uint8_t b, int& value) const {
    const std::uint64_t key = Key(node, b);
    for (std::size_t i = Slot(key);; i = (i + 1) & (entries_.size() - 1)) {
      const Entry& e = entries_[i];
      if (e.key == key) {
        value = e.value;
        return e.child;
      }
      if (e.key == 0) return -1;
    }
  }

  int ChildOrNew(int node, std::uint8_t b) {
    if (2 * where_.size() > entries_.size()) Widen();
    const std::uint64_t key = Key(node, b);
    std::size_t i = Slot(key);
    for (; entries_[i].key != 0; i = (i + 1) & (entries_.size() - 1)) {
      if (entries_[i].key == key) return entries_[i].child;
    }
    const int child = static_cast<int>(where_.size());
    entries_[i] = {key, child, -1};
    where_.push_back(i);
    return child;
  }

  void SetValue(int node, int value) { entries_[where_[static_cast<std::size_t>(node)]].value = value; }

 private:
  struct Entry {
    std::uint64_t key = 0;  // 0: free
    int child = 0;
    int value = -1;
  };
  static std::uint64_t Key(int node, std::uint8_t b) { return (static_cast<std::uint64_t>(node) << 8 | b) + 1; }
  std::size_t Slot(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (entries_.size() - 1);
  }
  void Widen() {
    std::vector<Entry> old(entries_.size() * 2);
    old.swap(entries_);
    for (const Entry& e : old) {
      if (e.key == 0) continue;
      std::size_t i = Slot(e.key);
      while (entries_[i].key != 0) i = (i + 1) & (entries_.size() - 1);
      entries_[i] = e;
      where_[static_cast<std::size_t>(e.child)] = i;
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::size_t> where_;  // each node's entry; node 0, the root, has none
};

}  // namespace

struct HpEncoder::State {
  explicit State(Sink s) : sink(std::move(s)), model(bits) {}

  void Parse();
  int Index(int value);
  void EndFullTable();
  void Mark(std::array<bool, kTableSize>& marked) const;
  void Compact(const std::array<bool, kTableSize>& marked);
  void CodeBlock(int end);
  void Drain(bool all);

  Sink sink;
  BitOutput bits;
  Model model;
  PhraseTrie trie;

  // The token table: each position's token and where its expansion lies in
  // history. history holds the expansions kept from an earlier table, then
  // the bytes of this table's tokens, then the input not yet parsed.
  std::array<std::uint16_t, kTableSize> token{};
  std::array<std::uint32_t, kTableSize> offset{};
  std::array<std::uint32_t, kTableSize> length{};
  std::array<int, kTableSize> node_of{};  // the trie node of each token's bytes; -1 not known
  Bytes history;
  std::size_t cursor = 0;  // the first byte not yet parsed
  int start = kFirstPosition;
  int p = kFirstPosition;
  bool finished = false;
};

// Takes the longest phrase at the cursor as the token at p.
void HpEncoder::State::Parse() {
  const std::uint8_t* in = history.data() + cursor;
  const std::size_t avail = std::min<std::size_t>(history.size() - cursor, kMaxPhrase);
  int best = in[0];
  std::uint32_t best_length = 1;
  int best_node = trie.ChildOrNew(0, in[0]);
  int node = best_node;
  for (std::size_t i = 1; i < avail; ++i) {
    int v;
    node = trie.Child(node, in[i], v);
    if (node < 0) break;
    if (v >= 0) {
      best = v;
      best_length = static_cast<std::uint32_t>(i + 1);
      best_node = node;
    }
  }
  // The value p itself, the token before it twice.
  if (p > kFirstPosition) {
    std::uint32_t half = length[p - 1];
    const std::uint8_t* before = history.data() + offset[p - 1];
    if (2 * half > best_length && 2 * half <= avail && std::memcmp(in, before, half) == 0 &&
        std::memcmp(in + half, before, half) == 0) {
      best = p;
      best_length = 2 * half;
      best_node = -1;  // known once its phrase is entered below
    }
  }
  token[p] = static_cast<std::uint16_t>(best);
  offset[p] = static_cast<std::uint32_t>(cursor);
  length[p] = best_length;
  node_of[p] = best_node;
  cursor += best_length;
  if (p > kFirstPosition) {
    int node = Index(p);
    if (best == p) node_of[p] = node;
  }
  if (++p == kTableSize) EndFullTable();
}

// Enters the phrase of value v, the tokens at v - 1 and v one after the
// other (or the one at v - 1 twice, where v refers to itself), and returns
// its node, or -1 when it is too long to be used.
int HpEncoder::State::Index(int v) {
  std::uint32_t first = length[v - 1];
  std::uint32_t second_at = token[v] == v ? offset[v - 1] : offset[v];
  std::uint32_t second = token[v] == v ? first : length[v];
  if (first + second > kMaxPhrase) return -1;
  // The token at v - 1 is a phrase or a byte that the trie knows already,
  // unless the trie was built afresh since.
  int node = node_of[v - 1];
  if (node < 0) {
    node = 0;
    for (std::uint32_t i = 0; i < first; ++i) node = trie.ChildOrNew(node, history[offset[v - 1] + i]);
    node_of[v - 1] = node;
  }
  for (std::uint32_t i = 0; i < second; ++i) node = trie.ChildOrNew(node, history[second_at + i]);
  trie.SetValue(node, v);
  return node;
}

// The positions the decoder keeps when it compacts a full table: the last
// ones and everything they refer to.
void HpEncoder::State::Mark(std::array<bool, kTableSize>& marked) const {
  marked.fill(false);
  int count = 0;
  std::vector<std::uint16_t> stack;
  for (int q = kTableSize - 1; q >= kFirstPosition && count < kKeep; --q) {
    stack.push_back(static_cast<std::uint16_t>(q));
    while (!stack.empty()) {
      int x = stack.back();
      stack.pop_back();
      if (marked[x]) continue;
      marked[x] = true;
      ++count;
      int v = token[x];
      if (v >= 256) {
        stack.push_back(static_cast<std::uint16_t>(v - 1));
        if (v != x) stack.push_back(static_cast<std::uint16_t>(v));
      }
    }
  }
}

// Renumbers the kept tokens from the first position on, as the decoder
// does, and keeps only their bytes and the input not yet parsed.
void HpEncoder::State::Compact(const std::array<bool, kTableSize>& marked) {
  std::array<std::uint16_t, kTableSize> renumbered{};
  int next = kFirstPosition;
  for (int q = kFirstPosition; q < kTableSize; ++q) {
    if (marked[q]) renumbered[q] = static_cast<std::uint16_t>(next++);
  }
  Bytes kept;
  for (int q = kFirstPosition; q < kTableSize; ++q) {
    if (!marked[q]) continue;
    int v = token[q];
    int to = renumbered[q];
    token[to] = v < 256 ? static_cast<std::uint16_t>(v) : renumbered[v];
    std::uint32_t at = static_cast<std::uint32_t>(kept.size());
    kept.insert(kept.end(), history.begin() + offset[q], history.begin() + offset[q] + length[q]);
    offset[to] = at;
    length[to] = length[q];
  }
  std::size_t base = kept.size();
  kept.insert(kept.end(), history.begin() + static_cast<std::ptrdiff_t>(cursor), history.end());
  history.swap(kept);
  cursor = base;
  start = p = next;
  trie.Clear();
  node_of.fill(-1);
  for (int v = kFirstPosition + 1; v < start; ++v) Index(v);
}

void HpEncoder::State::EndFullTable() {
  std::array<bool, kTableSize> marked;
  Mark(marked);
  CodeBlock(kTableSize);
  Compact(marked);
}

void HpEncoder::State::CodeBlock(int end) {
  bits.Put(static_cast<std::uint32_t>(end), 13);
  model.Start(end);
  int last = 256;
  int q = start;
  // What one token costs and how it goes, coded on its own.
  struct Way {
    int cost = 1 << 30;
    int symbol = -1;  // -1: through the value list
    Model::Pick pick;
  };
  auto cheapest = [&](int at, int v, int before) {
    Way way;
    if (model.ListPick(v, way.pick)) way.cost = way.pick.cost;
    if (v >= 256) {
      int near = v - before - model.near_offset;
      if (near >= 1 && near < model.first_back) {
        int cost = model.CodeLength(near);
        if (cost < way.cost) way = {cost, near, {}};
      }
      int distance = at - v;
      if (distance >= 0 && distance <= model.greatest) {
        int symbol = model.first_back + distance;
        int cost = model.CodeLength(symbol);
        if (cost < way.cost) way = {cost, symbol, {}};
      }
    }
    return way;
  };
  while (q < end) {
    model.AtPosition(q);
    int v = token[q];
    if (v == last + 2 && q + 1 < end && token[q + 1] == last + 4) {
      int run = 2;
      while (q + run < end && token[q + run] == last + 2 * (run + 1)) ++run;
      bool worth = true;
      if (run == 2) {
        int apart = cheapest(q, v, last).cost + cheapest(q + 1, v + 2, v).cost;
        worth = model.CodeLength(0) + 1 <= apart;
      }
      if (worth) {
        model.Code(0);
        for (int i = 2; i < run; ++i) bits.Put(1, 1);
        bits.Put(0, 1);
        last += 2 * run;
        q += run;
        Drain(false);
        continue;
      }
    }
    Way way = cheapest(q, v, last);
    if (way.symbol >= 0) {
      model.Code(way.symbol);
    } else {
      model.CodePick(way.pick);
    }
    if (v >= 256) last = v;
    ++q;
    Drain(false);
  }
}

void HpEncoder::State::Drain(bool all) {
  Bytes& out = bits.bytes();
  if (out.empty() || (!all && out.size() < kFlush)) return;
  sink(out);
  out.clear();
}

HpEncoder::HpEncoder(Sink sink) : state_(std::make_unique<State>(std::move(sink))) {}

HpEncoder::~HpEncoder() = default;

void HpEncoder::Write(ByteView chunk) {
  State& s = *state_;
  while (!chunk.empty()) {
    ByteView piece = chunk.first(std::min(chunk.size(), kPiece));
    chunk = chunk.subspan(piece.size());
    s.history.insert(s.history.end(), piece.begin(), piece.end());
    // Parsing waits for a longest phrase's worth of lookahead.
    while (s.history.size() - s.cursor >= kMaxPhrase) s.Parse();
  }
}

void HpEncoder::Finish() {
  State& s = *state_;
  if (s.finished) return;
  s.finished = true;
  while (s.cursor < s.history.size()) s.Parse();
  if (s.p > s.start) s.CodeBlock(s.p);
  s.bits.Put(kFirstPosition, 13);
  s.bits.Pad();
  s.Drain(true);
}

Bytes PackHp(ByteView data) {
  Bytes out;
  HpEncoder encoder([&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  encoder.Write(data);
  encoder.Finish();
  return out;
}

}  // namespace codec
