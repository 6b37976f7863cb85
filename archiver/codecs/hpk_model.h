// The adaptive models of LZA' (HPK's packing method), shared by the reader
// in hpk.cc and the writer in hpk_pack.cc: both must update them alike, in
// the same order, or the streams fall out of step. The arithmetic coders
// stay with their sides; the models only hand out intervals.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace codec::lza {

constexpr std::uint32_t kFreqLimit = 16383;
constexpr int kPoolSize = 6000;
constexpr std::uint32_t kWindowSize = 32768;
constexpr std::uint32_t kMatchSymbol = 256;
constexpr int kContexts = 257;

// The window code chooses how far back offsets may reach in a member
// coded from fresh models.
inline int WindowCode(std::uint32_t file_len) {
  const std::uint64_t n = static_cast<std::uint64_t>(file_len) + 4;
  if (n > 16384) return 0;
  if (n > 8192) return 1;
  return 2;
}

// counts[j] += d for j < n, four at a time: no cumulative count reaches
// 2^16, so no carry crosses from one count into the next.
inline void AddToEach(std::uint16_t* counts, int n, std::uint32_t d) {
  const std::uint64_t step = 0x0001000100010001ull * d;
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    std::uint64_t four;
    std::memcpy(&four, counts + j, sizeof four);
    four += step;
    std::memcpy(counts + j, &four, sizeof four);
  }
  for (; j < n; ++j) counts[j] = static_cast<std::uint16_t>(counts[j] + d);
}

// An adaptive table of n symbols kept roughly in order of frequency; c[i] is
// the sum of the frequencies above index i, so c[0] is the total and index i
// owns [c[i], c[i-1]). The writer keeps the index of every symbol as well
// (kIndexed) so that a symbol finds its interval at once; the reader finds
// indexes by count and does without.
template <bool kIndexed>
class FrequencyTable {
 public:
  void Reset(int n) {
    n_ = n;
    f_[0] = 0;
    for (int i = 0; i <= n; ++i) {
      if (i >= 1) {
        sym_[i] = static_cast<std::uint16_t>(i - 1);
        if constexpr (kIndexed) index_[i - 1] = static_cast<std::uint16_t>(i);
        f_[i] = 1;
      }
      c_[i] = static_cast<std::uint16_t>(n - i);
    }
  }

  std::uint32_t total() const { return c_[0]; }
  std::uint32_t low(int i) const { return c_[i]; }
  std::uint32_t high(int i) const { return c_[i - 1]; }
  std::uint32_t symbol(int i) const { return sym_[i]; }
  int index(std::uint32_t symbol) const
    requires kIndexed
  {
    return index_[symbol];
  }

  // The smallest index i >= 1 with c[i] <= target. Frequent symbols tend
  // to sit in front, so a short look there comes first; beyond it c falls
  // strictly (every frequency is at least 1) and halving finds the index.
  int Find(std::uint32_t target) const {
    const int front = std::min(n_, 8);
    for (int i = 1; i <= front; ++i) {
      if (c_[i] <= target) return i;
    }
    int lo = front + 1, hi = n_;  // c[n] = 0 <= target, so hi always qualifies
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (c_[mid] <= target) hi = mid; else lo = mid + 1;
    }
    return hi;
  }

  // Counts index i's symbol once more, by d.
  void Update(int i, std::uint32_t d) {
    if (c_[0] > kFreqLimit - d) {
      std::uint32_t sum = 0;
      for (int j = n_; j >= 0; --j) {
        f_[j] = static_cast<std::uint16_t>((f_[j] + 1) / 2);
        c_[j] = static_cast<std::uint16_t>(sum);
        sum += f_[j];
      }
    }
    int k = i;
    while (f_[k] == f_[k - 1]) --k;
    if (k < i) {
      std::swap(sym_[k], sym_[i]);
      if constexpr (kIndexed) {
        index_[sym_[k]] = static_cast<std::uint16_t>(k);
        index_[sym_[i]] = static_cast<std::uint16_t>(i);
      }
    }
    f_[k] = static_cast<std::uint16_t>(f_[k] + d);
    AddToEach(c_.data(), k, d);
  }

 private:
  struct NoIndex {};
  int n_ = 0;
  std::array<std::uint16_t, 258> sym_{}, f_{}, c_{};
  [[no_unique_address]] std::conditional_t<kIndexed, std::array<std::uint16_t, 258>, NoIndex> index_{};
};

// The order-1 literal model's lists: for each previous symbol a list of an
// escape and the symbols in the order they were added, drawn from a pool of
// 6000 nodes (heads and escapes count too) that is recycled least recently
// used symbol first; an escape falls back to the order-0 table, which the
// coder sides own.
//
// Each list is kept as arrays (index 0 the escape), so that the searches and
// the running sums walk memory in order; only the recency queue needs to
// know the nodes apart, by a symbol id. The writer also keeps where each
// symbol sits in its context's list (kIndexed), so that coding needs no
// search.
template <bool kIndexed>
class LiteralLists {
 public:
  static constexpr int kNoList = -1;
  static constexpr std::uint32_t kStep = 10;

  // total is the head's cumulative count; q[i] the count of everything
  // after element i, w[i] its weight; count symbols follow the escape.
  // where[s] is the element holding symbol s, 0 (the escape) for none.
  struct NoWhere {};
  struct List {
    int count = kNoList;
    std::uint32_t total = 0;
    std::array<std::uint16_t, kContexts + 1> q, w, symbol, id;
    [[no_unique_address]] std::conditional_t<kIndexed, std::array<std::uint16_t, kContexts>, NoWhere> where;
  };

  void Reset() {
    for (List& list : lists_) {
      list.count = kNoList;
      if constexpr (kIndexed) list.where.fill(0);
    }
    fresh_ = 0;
    pending_ = 0;
    next_id_ = 0;
    free_ids_.clear();
    recent_first_ = recent_last_ = kNone;
  }

  List& list(std::uint32_t context) { return lists_[context]; }
  const List& list(std::uint32_t context) const { return lists_[context]; }

  // Element e of list was coded: it weighs a step more, and a symbol
  // becomes the most recently used.
  void Used(List& list, int e) {
    Bump(list, e);
    if (e != 0) {
      const int id = list.id[e];
      Unqueue(id);
      Enqueue(id);
    }
  }

  // Appends symbol to context's list, which is made when there is none;
  // the pool may give up the least recently used symbol for it.
  void Add(std::uint32_t context, std::uint32_t symbol) {
    const int id = NewNode(true);
    List& list = lists_[context];
    if (list.count == kNoList) {
      NewNode(false);
      NewNode(false);
      list.count = 0;
      list.w[0] = kStep;
      list.q[0] = 0;
      list.total = kStep;
    }
    const int old_tail = list.count;
    const int n = ++list.count;
    list.w[n] = kStep;
    list.q[n] = 0;
    list.symbol[n] = static_cast<std::uint16_t>(symbol);
    list.id[n] = static_cast<std::uint16_t>(id);
    if constexpr (kIndexed) list.where[symbol] = static_cast<std::uint16_t>(n);
    place_[id].context = static_cast<int>(context);
    place_[id].index = n;
    if (list.total > kListLimit) Rescale(list);
    // Even after a rescale the list total grows by a full step: later
    // intervals depend on exactly this.
    AddToEach(list.q.data(), old_tail + 1, kStep);
    list.total += kStep;
  }

 private:
  static constexpr int kNone = -1;
  static constexpr std::uint32_t kListLimit = kFreqLimit - kStep;

  struct Place {
    int context, index;
    int older, newer;  // the recency queue
  };

  static void Rescale(List& list) {
    std::uint32_t sum = 0;
    for (int y = list.count; y >= 0; --y) {
      list.w[y] = static_cast<std::uint16_t>((list.w[y] + 1) / 2);
      list.q[y] = static_cast<std::uint16_t>(sum);
      sum += list.w[y];
    }
    list.total = sum;
  }

  static void Bump(List& list, int e) {
    if (list.total > kListLimit) Rescale(list);
    list.w[e] = static_cast<std::uint16_t>(list.w[e] + kStep);
    AddToEach(list.q.data(), e, kStep);
    list.total += kStep;
  }

  void Enqueue(int id) {
    place_[id].older = recent_last_;
    place_[id].newer = kNone;
    if (recent_last_ != kNone) place_[recent_last_].newer = id; else recent_first_ = id;
    recent_last_ = id;
  }

  void Unqueue(int id) {
    const int older = place_[id].older, newer = place_[id].newer;
    if (older != kNone) place_[older].newer = newer; else recent_first_ = newer;
    if (newer != kNone) place_[newer].older = older; else recent_last_ = older;
  }

  // Takes a symbol element out of its list; a list left with no symbol
  // goes, its head and escape nodes waiting for reuse.
  void Remove(int id) {
    List& list = lists_[place_[id].context];
    const int s = place_[id].index;
    if constexpr (kIndexed) list.where[list.symbol[s]] = 0;
    const std::uint32_t sum_after = list.q[s];
    if (s == list.count && s == 1) {
      list.count = kNoList;
      pending_ = 2;
      return;
    }
    const int count = list.count;
    for (int y = s; y < count; ++y) {
      list.q[y] = list.q[y + 1];
      list.w[y] = list.w[y + 1];
      list.symbol[y] = list.symbol[y + 1];
      list.id[y] = list.id[y + 1];
      if constexpr (kIndexed) list.where[list.symbol[y]] = static_cast<std::uint16_t>(y);
      place_[list.id[y]].index = y;
    }
    list.count = count - 1;
    // The counts before it are summed afresh from its own.
    std::uint32_t sum = sum_after;
    for (int y = s - 1; y >= 0; --y) {
      list.q[y] = static_cast<std::uint16_t>(sum);
      sum += list.w[y];
    }
    list.total = sum;
  }

  // Counts a node out of the pool; a symbol gets an id and joins the end
  // of the recency queue.
  int NewNode(bool symbol) {
    int id = kNone;
    if (fresh_ < kPoolSize) {
      ++fresh_;
    } else if (pending_ > 0) {
      --pending_;
    } else {
      id = recent_first_;
      Unqueue(id);
      Remove(id);
      if (!symbol) free_ids_.push_back(id);
    }
    if (!symbol) return kNone;
    if (id == kNone) {
      if (!free_ids_.empty()) {
        id = free_ids_.back();
        free_ids_.pop_back();
      } else {
        id = next_id_++;
      }
    }
    Enqueue(id);
    return id;
  }

  std::array<List, kContexts> lists_;
  std::array<Place, kPoolSize> place_{};
  int fresh_ = 0, pending_ = 0, next_id_ = 0;
  std::vector<int> free_ids_;
  int recent_first_ = kNone, recent_last_ = kNone;
};

}  // namespace codec::lza
