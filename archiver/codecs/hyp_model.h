// The adaptive model of one HP block, shared by the decoder in hyp.cc and
// the encoder in hyp_pack.cc: a symbol tree kept in order of weight and the
// value list whose classes promote often used values into the tree. Both
// sides must change it alike or the streams fall out of step.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace codec::hp {

constexpr int kTableSize = 8191;  // positions and values 0 ... 8190
constexpr int kFirstPosition = 255;
constexpr int kMaxInitial = 92;  // C at most: 80 + 12
constexpr int kMaxSymbols = kMaxInitial + kTableSize;
constexpr int kMaxNodes = 2 * kMaxSymbols;
constexpr int kMaxWeight = 4096;
constexpr int kKeep = 1350;  // tokens kept when a full table is compacted

enum class Side { kDecoder, kEncoder };

// For the decoder the operations return false where only damaged input can
// lead; the encoder's own choices never go there, so its side skips those
// checks, and keeps the slot of every value instead, to find a value's way
// at once.
template <Side kSide>
class BlockModel {
  static constexpr bool kChecked = kSide == Side::kDecoder;
  static constexpr bool kSlots = kSide == Side::kEncoder;

 public:
  // A tree of the symbols 0 ... initial - 1 and a value list in order, all
  // in the first class.
  bool Start(int initial) {
    initial_ = initial;
    first_.fill(0);
    nodes_ = 1;
    content_[0] = ~0;
    weight_[0] = 1;
    parent_[0] = 0;
    home_[0] = 0;
    next_symbol_ = 1;
    for (int i = 1; i < initial; ++i) {
      if (!Add() && kChecked) return false;
    }
    for (int i = 0; i < kTableSize; ++i) {
      value_[i] = static_cast<std::uint16_t>(i);
      if constexpr (kSlots) slot_[i] = static_cast<std::uint16_t>(i);
      class_[i] = 0;
    }
    bound_ = {kFirstPosition, 0, 0, 0};
    return true;
  }

  // The first class reaches back at most greatest positions from p.
  void AtPosition(int p, int greatest) {
    if (p > greatest + kFirstPosition) bound_[0] = p - greatest;
  }

  // Weighs the node and its ancestors one more, moving each past the
  // lighter ones in front of it.
  bool Grow(int x) {
    for (;;) {
      int w = weight_[x];
      if (w >= kMaxWeight) return true;
      int y = first_[w];
      if (kChecked && y >= nodes_) return false;
      first_[w] = y + 1;
      if (y != x) {
        std::swap(content_[x], content_[y]);
        Relink(x);
        Relink(y);
      }
      weight_[y] = w + 1;
      if (y == 0) return true;
      x = parent_[y];
    }
  }

  // The value at slot was picked through its class: it moves to the front
  // of the next class, and out of the last one into the tree as symbol
  // C + B3.
  bool Update(int slot) {
    int k = class_[slot];
    if (kChecked && k > 2) return false;
    int d = bound_[k + 1];
    if (kChecked && d >= kTableSize) return false;
    std::swap(value_[slot], value_[d]);
    if constexpr (kSlots) {
      slot_[value_[slot]] = static_cast<std::uint16_t>(slot);
      slot_[value_[d]] = static_cast<std::uint16_t>(d);
    }
    int k2 = class_[d];
    if (k2 == 2) {
      if (kChecked && next_symbol_ != initial_ + bound_[3]) return false;
      if (!Add() && kChecked) return false;
      ++bound_[3];
      return Grow(nodes_ - 1);
    }
    if (kChecked && k2 > 2) return false;
    class_[d] = static_cast<std::uint8_t>(k2 + 1);
    bound_[k2 + 1] = d + 1;
    return true;
  }

  // A node's content: >= 0 the first of its two children, < 0 the leaf of
  // symbol ~content.
  int content(int node) const { return content_[node]; }
  int parent(int node) const { return parent_[node]; }
  int home(int symbol) const { return home_[symbol]; }
  int nodes() const { return nodes_; }
  int value(int slot) const { return value_[slot]; }
  int slot(int value) const
    requires kSlots
  {
    return slot_[value];
  }
  int value_class(int slot) const { return class_[slot]; }
  int bound(int k) const { return bound_[k]; }  // B0 ... B3

 private:
  void Relink(int node) {
    int c = content_[node];
    if (c < 0) {
      home_[~c] = node;
    } else {
      parent_[c] = node;
      parent_[c + 1] = node;
    }
  }

  // Splits the last leaf into itself and the next symbol.
  bool Add() {
    if (kChecked && (nodes_ + 2 > kMaxNodes || next_symbol_ >= kMaxSymbols)) return false;
    int q = nodes_ - 1;
    int t = content_[q];
    if (kChecked && t >= 0) return false;
    int a = nodes_;
    int b = nodes_ + 1;
    content_[a] = t;
    weight_[a] = weight_[q];
    parent_[a] = q;
    home_[~t] = a;
    content_[b] = ~next_symbol_;
    weight_[b] = 1;
    parent_[b] = q;
    home_[next_symbol_] = b;
    content_[q] = a;
    nodes_ += 2;
    ++next_symbol_;
    return Grow(q);
  }

  struct NoSlots {};
  int initial_ = 0;  // C
  std::array<int, kMaxNodes> content_{};
  std::array<int, kMaxNodes> weight_{};
  std::array<int, kMaxNodes> parent_{};
  std::array<int, kMaxSymbols> home_{};
  std::array<int, kMaxWeight> first_{};
  int nodes_ = 0;
  int next_symbol_ = 0;
  std::array<std::uint16_t, kTableSize> value_{};  // by slot
  [[no_unique_address]] std::conditional_t<kSlots, std::array<std::uint16_t, kTableSize>, NoSlots> slot_{};  // by value
  std::array<std::uint8_t, kTableSize> class_{};
  std::array<int, 4> bound_{};
};

}  // namespace codec::hp
