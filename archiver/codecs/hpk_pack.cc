// LZA' encoder for HPK members: a hash-chain match finder over a 32 KiB
// window feeding the same four adaptive models and 16-bit arithmetic coder
// that the reader in hpk.cc decodes with. Every model update here must be
// the reader's, in the reader's order, or the streams fall out of step.
#include "archiver/codecs/hpk_pack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "archiver/codecs/hpk_model.h"

namespace codec {
namespace {

using lza::kFreqLimit;
using lza::kMatchSymbol;
using lza::kWindowSize;
using lza::WindowCode;

constexpr std::uint32_t kMinMatch = 6;
constexpr std::uint32_t kMaxMatch = 64;

// Bits into bytes, most significant first; the last byte is filled with
// copies of the last bit, which is what the reader assumes lies beyond.
class BitOutput {
 public:
  explicit BitOutput(const LzaEncoder::Sink& sink) : sink_(sink) {}
  // The low n bits of v, n at most 32.
  void Put(std::uint32_t v, std::uint32_t n) {
    bits_ = bits_ << n | (v & static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1));
    count_ += n;
    while (count_ >= 8) {
      count_ -= 8;
      buffer_[used_++] = static_cast<std::uint8_t>(bits_ >> count_);
      if (used_ == kSize) Flush();
    }
  }
  void PutRun(unsigned bit, std::uint32_t n) {
    for (; n > 32; n -= 32) Put(bit ? 0xFFFFFFFFu : 0, 32);
    Put(bit ? 0xFFFFFFFFu : 0, n);
  }
  void Finish() {
    if (count_ != 0) PutRun(bits_ & 1, 8 - count_);
    Flush();
  }

 private:
  static constexpr std::size_t kSize = 4096;
  void Flush() {
    if (used_ != 0) sink_(ByteView(buffer_.data(), used_));
    used_ = 0;
  }
  const LzaEncoder::Sink& sink_;
  std::array<std::uint8_t, kSize> buffer_{};
  std::size_t used_ = 0;
  std::uint64_t bits_ = 0;
  std::uint32_t count_ = 0;
};

class ArithmeticEncoder {
 public:
  explicit ArithmeticEncoder(const LzaEncoder::Sink& sink) : out_(sink) {}

  // Narrows to [lo, hi) of total exactly as the reader does and sends the
  // bits that became certain; a straddle of the middle is deferred.
  void Encode(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
    const std::uint32_t range = high_ - low_ + 1;
    high_ = low_ + range * hi / total - 1;
    low_ = low_ + range * lo / total;
    for (;;) {
      // All the leading bits that low and high share go out at once.
      const std::uint32_t same = static_cast<std::uint32_t>(std::countl_zero((low_ ^ high_) << 16 | 0x8000));
      if (same > 0) {
        Emit(high_ >> 15);
        if (same > 1) out_.Put(high_ >> (16 - same), same - 1);
        low_ = (low_ << same) & 0xFFFF;
        high_ = ((high_ << same) & 0xFFFF) | ((1u << same) - 1);
      }
      if (!((low_ & 0x4000) && !(high_ & 0x4000))) break;
      ++pending_;
      low_ = (low_ & 0x3FFF) << 1;
      high_ = ((high_ | 0x4000) << 1 & 0xFFFF) | 1;
    }
  }

  // Two more bits pick a quarter inside the last interval; the padding of
  // the last byte keeps the reader's value there.
  void Finish() {
    ++pending_;
    Emit(low_ < 0x4000 ? 0 : 1);
    out_.Finish();
  }

 private:
  void Emit(unsigned bit) {
    out_.Put(bit, 1);
    out_.PutRun(bit ^ 1, pending_);
    pending_ = 0;
  }
  BitOutput out_;
  std::uint32_t low_ = 0, high_ = 0xFFFF, pending_ = 0;
};

// Approximate cost of an interval in 1/16 bits, for choosing between a match
// and literals; the coder itself never uses it.
class CostTable {
 public:
  CostTable() {
    for (std::uint32_t i = 1; i < costs_.size(); ++i) {
      costs_[i] = static_cast<std::uint32_t>(16 * std::log2(static_cast<double>(i)) + 0.5);
    }
  }
  std::uint32_t Log2(std::uint32_t n) const { return costs_[std::min<std::uint32_t>(n, kFreqLimit + 64)]; }
  std::uint32_t Cost(std::uint32_t width, std::uint32_t total) const {
    const std::uint32_t a = Log2(total), b = Log2(std::max<std::uint32_t>(width, 1));
    return a > b ? a - b : 0;
  }

 private:
  std::array<std::uint32_t, kFreqLimit + 65> costs_{};
};

const CostTable kCosts;

// Coding through the reader's models; the writer's tables also know where
// every symbol sits, so a symbol finds its interval at once.
class FrequencyTable : public lza::FrequencyTable<true> {
 public:
  // Codes symbol; increment 0 leaves the table as it is.
  void Encode(ArithmeticEncoder& coder, std::uint32_t symbol, std::uint32_t increment) {
    const int i = index(symbol);
    coder.Encode(low(i), high(i), total());
    if (increment) Update(i, increment);
  }

  std::uint32_t Cost(std::uint32_t symbol) const {
    const int i = index(symbol);
    return kCosts.Cost(high(i) - low(i), total());
  }
};

// The reader's order-1 literal model: the previous symbol's list first, and
// on its escape the order-0 table.
class LiteralModel {
 public:
  void Reset() {
    order0_.Reset(257);
    lists_.Reset();
    previous_ = 0;
  }

  void Encode(ArithmeticEncoder& coder, std::uint32_t symbol) {
    Lists::List& list = lists_.list(previous_);
    if (list.count != Lists::kNoList) {
      const int e = list.where[symbol];
      coder.Encode(list.q[e], e == 0 ? list.total : list.q[e - 1], list.total);
      lists_.Used(list, e);
      if (e != 0) {
        previous_ = symbol;
        return;
      }
    }
    order0_.Encode(coder, symbol, 10);
    lists_.Add(previous_, symbol);
    previous_ = symbol;
  }

  // What coding symbol after context would cost now, in 1/16 bits.
  std::uint32_t Cost(std::uint32_t context, std::uint32_t symbol) const {
    const Lists::List& list = lists_.list(context);
    if (list.count == Lists::kNoList) return order0_.Cost(symbol);
    const int e = list.where[symbol];
    const std::uint32_t width = (e == 0 ? list.total : list.q[e - 1]) - list.q[e];
    const std::uint32_t here = kCosts.Cost(width, list.total);
    return e == 0 ? here + order0_.Cost(symbol) : here;
  }

  std::uint32_t previous() const { return previous_; }

 private:
  using Lists = lza::LiteralLists<true>;
  FrequencyTable order0_;
  Lists lists_;
  std::uint32_t previous_ = 0;
};

// How many of the first most bytes of a and b agree, eight at a time.
std::uint32_t CommonLength(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t most) {
  std::uint32_t n = 0;
  while (n + 8 <= most) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<std::uint32_t>(std::countr_zero(x ^ y) / 8);
    n += 8;
  }
  while (n < most && a[n] == b[n]) ++n;
  return n;
}

struct Match {
  std::uint32_t length = 0, distance = 0;
};

}  // namespace

// The input sits in a buffer of two windows and a look-ahead; once it is
// full the older window is dropped and the rest moves down, and with it the
// buffer indexes in the hash chains. Other positions count from the member's
// start.
struct LzaEncoder::State {
  static constexpr std::size_t kLookahead = kMaxMatch + 2;
  static constexpr std::size_t kBufferSize = 2 * kWindowSize + 4096;
  static constexpr int kHashBits = 15;
  static constexpr int kChainDepth = 128;
  // Matches shorter than these look one byte ahead for a longer one, and
  // are weighed against their bytes as literals; longer ones always pay.
  static constexpr std::uint32_t kLazyBelow = 16;
  static constexpr std::uint32_t kWeighedBelow = 12;

  State(std::uint32_t length, bool text_member, Sink s)
      : file_len(length), text(text_member), sink(std::move(s)), coder(sink) {
    total = static_cast<std::uint64_t>(file_len) + 4;
    const int w = WindowCode(file_len);
    max_offset = (kWindowSize >> w) - 1;
    literals.Reset();
    lengths.Reset(60);
    high_positions.Reset(256 >> w);
    low_positions.Reset(128);
    buffer.resize(kBufferSize + 8);
    head.assign(std::size_t{1} << kHashBits, -1);
    chain.assign(kWindowSize, -1);
  }

  std::uint8_t At(std::uint64_t p) const { return buffer[p - base]; }

  std::uint32_t Hash(std::uint64_t p) const {
    // Eight bytes read and two shifted out: one load, and the buffer has
    // the room past its end for it.
    std::uint64_t v;
    std::memcpy(&v, &buffer[p - base], 8);
    return static_cast<std::uint32_t>(((v << 16) * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
  }

  // Enters every position before p that has six bytes after it.
  void InsertUpTo(std::uint64_t p) {
    const std::uint64_t limit = std::min(p, end >= kMinMatch ? end - kMinMatch + 1 : 0);
    for (; hashed < limit; ++hashed) {
      const std::uint32_t h = Hash(hashed);
      chain[hashed & (kWindowSize - 1)] = head[h];
      head[h] = static_cast<std::int32_t>(hashed - base);
    }
    if (hashed < p) hashed = p;
  }

  // The longest usable match at p among the entered positions, the
  // nearest of equal ones.
  Match Find(std::uint64_t p) const {
    Match best;
    if (end - p < kMinMatch) return best;
    const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxMatch, end - p));
    const std::uint8_t* here = &buffer[p - base];
    // Offsets stay below the window in both variants.
    const std::uint64_t reach = text ? kWindowSize - 1 : max_offset;
    std::int32_t candidate = head[Hash(p)];
    for (int depth = 0; candidate >= 0 && depth < kChainDepth; ++depth) {
      const std::uint64_t c = base + static_cast<std::uint64_t>(candidate);
      const std::uint64_t distance = p - c;
      if (distance > reach) break;
      // A match never overlaps what it produces: a text offset counts from
      // the match's end, and HPACK's own matches never do either.
      const std::uint32_t most = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, distance));
      if (most > best.length) {
        const std::uint8_t* there = &buffer[c - base];
        if (there[best.length] == here[best.length]) {
          const std::uint32_t n = CommonLength(here, there, most);
          if (n > best.length) {
            best.length = n;
            best.distance = static_cast<std::uint32_t>(distance);
            if (n == limit) break;
          }
        }
      }
      const std::int32_t next = chain[c & (kWindowSize - 1)];
      if (next >= candidate) break;
      candidate = next;
    }
    if (best.length < kMinMatch) best = Match{};
    return best;
  }

  std::uint32_t MatchCost(const Match& m, std::uint32_t context) const {
    const std::uint32_t offset = text ? m.distance - m.length : m.distance;
    return literals.Cost(context, kMatchSymbol) + lengths.Cost(m.length - 5) +
           high_positions.Cost(offset >> 7) + (text ? 7 * 16 : low_positions.Cost(offset & 127));
  }

  // The cost of n bytes from p as literals, the first after context, each
  // later one after the byte before it: a guess, as the models would change
  // along the way.
  std::uint32_t LiteralsCost(std::uint64_t p, std::uint32_t n, std::uint32_t context) const {
    std::uint32_t cost = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t b = At(p + i);
      cost += literals.Cost(context, b);
      context = b;
    }
    return cost;
  }

  void EmitLiteral(std::uint64_t p) {
    literals.Encode(coder, At(p));
    if (byte_count < 40000) ++byte_count;
  }

  void EmitMatch(const Match& m) {
    const std::uint32_t offset = text ? m.distance - m.length : m.distance;
    literals.Encode(coder, kMatchSymbol);
    lengths.Encode(coder, m.length - 5, 10);
    high_positions.Encode(coder, offset >> 7, byte_count < 20000 ? 2 : 5);
    low_positions.Encode(coder, offset & 127, text ? 0 : (byte_count < 30000 ? 1 : 10));
    if (byte_count < 40000) byte_count += m.length;
  }

  // Codes from cur while the look-ahead is full, or to the end when
  // finishing. A match is taken unless a literal and a longer match at the
  // next position cost less, or its bytes cost less as literals.
  void Run(bool finishing) {
    while (cur < end && (finishing || end - cur >= kLookahead + 1)) {
      Match m;
      // The next position's chain head is wanted soon; it is fetched while
      // this one is coded.
      if (end - cur >= 10) __builtin_prefetch(&head[Hash(cur + 1)]);
      if (have_next && next_at == cur) {
        m = next;
      } else {
        InsertUpTo(cur);
        m = Find(cur);
      }
      have_next = false;
      if (m.length >= kMinMatch && m.length < kLazyBelow && cur + 1 < end) {
        InsertUpTo(cur + 1);
        next = Find(cur + 1);
        next_at = cur + 1;
        have_next = true;
        if (next.length > m.length) {
          // Either this match and the bytes after it up to where the next
          // would end as literals, or a literal and the next match.
          const std::uint32_t context = literals.previous();
          const std::uint32_t now =
              MatchCost(m, context) + LiteralsCost(cur + m.length, next.length + 1 - m.length, kMatchSymbol);
          const std::uint32_t later = literals.Cost(context, At(cur)) + MatchCost(next, At(cur));
          if (later < now) m = Match{};
        }
      }
      if (m.length >= kMinMatch && m.length < kWeighedBelow &&
          MatchCost(m, literals.previous()) >= LiteralsCost(cur, m.length, literals.previous())) {
        m = Match{};
      }
      if (m.length == 0) {
        EmitLiteral(cur);
        ++cur;
      } else {
        EmitMatch(m);
        cur += m.length;
        have_next = false;
      }
    }
  }

  // Room for more input: the window behind cur stays.
  void MakeRoom() {
    if (end - base < kBufferSize) return;
    const std::uint64_t keep_from = std::min(cur, hashed) - kWindowSize;
    const std::size_t drop = static_cast<std::size_t>(keep_from - base);
    std::memmove(buffer.data(), buffer.data() + drop, static_cast<std::size_t>(end - keep_from));
    base = keep_from;
    const std::int32_t moved = static_cast<std::int32_t>(drop);
    for (std::int32_t& at : head) at = at >= moved ? at - moved : -1;
    for (std::int32_t& at : chain) at = at >= moved ? at - moved : -1;
  }

  void Take(ByteView chunk) {
    while (!chunk.empty()) {
      MakeRoom();
      const std::size_t room = static_cast<std::size_t>(kBufferSize - (end - base));
      const std::size_t n = std::min(room, chunk.size());
      std::memcpy(&buffer[end - base], chunk.data(), n);
      end += n;
      chunk = chunk.subspan(n);
      Run(false);
    }
  }

  std::uint32_t file_len;
  bool text;
  Sink sink;
  ArithmeticEncoder coder;
  std::uint64_t total = 0;     // bytes to code: the member and its check bytes
  std::uint64_t received = 0;  // of the member, so far
  std::uint32_t max_offset = 0;
  bool done = false;

  LiteralModel literals;
  FrequencyTable lengths, high_positions, low_positions;
  std::uint32_t byte_count = 0;

  Bytes buffer;
  std::uint64_t base = 0, end = 0, cur = 0, hashed = 0;
  // Buffer indexes, -1 for none; the chain is indexed by position in the
  // window.
  std::vector<std::int32_t> head, chain;
  Match next;
  std::uint64_t next_at = 0;
  bool have_next = false;
};

LzaEncoder::LzaEncoder(std::uint32_t file_len, bool text, Sink sink)
    : state_(std::make_unique<State>(file_len, text, std::move(sink))) {}

LzaEncoder::~LzaEncoder() = default;

bool LzaEncoder::Write(ByteView chunk) {
  State& s = *state_;
  if (s.done || chunk.size() > s.file_len - s.received) return false;
  s.received += chunk.size();
  s.Take(chunk);
  return true;
}

bool LzaEncoder::Finish() {
  State& s = *state_;
  if (s.done || s.received != s.file_len) return false;
  s.done = true;
  // The check bytes are coded like the member's own, so a reader that
  // decodes them unchanged knows the stream stayed in step.
  static constexpr std::array<std::uint8_t, 4> kTextCheck = {0x20, 0x74, 0x68, 0x65};
  static constexpr std::array<std::uint8_t, 4> kBinaryCheck = {0, 0, 0, 0};
  s.Take(s.text ? ByteView(kTextCheck) : ByteView(kBinaryCheck));
  s.Run(true);
  s.coder.Finish();
  return true;
}

Bytes PackLza(ByteView data, bool text) {
  Bytes packed;
  if (data.size() > 0xFFFFFFFFu) return packed;
  LzaEncoder encoder(static_cast<std::uint32_t>(data.size()), text,
                     [&packed](ByteView piece) { packed.insert(packed.end(), piece.begin(), piece.end()); });
  encoder.Write(data);
  encoder.Finish();
  return packed;
}

}  // namespace codec
