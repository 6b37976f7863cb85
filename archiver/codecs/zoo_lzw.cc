// Method 1 of ZOO: LZW with codes of 9 to 13 bits packed low bit first,
// CLEAR 256 and END 257, the dictionary restarting when it is full.
#include <algorithm>
#include <array>
#include <vector>

#include "archiver/codecs/zoo_methods.h"
#include "archiver/codecs/coverage.h"

namespace codec::zoo {
namespace {

constexpr unsigned kClear = 256;
constexpr unsigned kEnd = 257;
constexpr unsigned kFirstString = 258;
constexpr unsigned kLastString = 8191;
constexpr int kMaxWidth = 13;

// Codes start at any bit; bits past the last packed byte read as 0, which
// zoo's own streams need when END is read one bit wider than it was written.
class LowBitsFirst {
 public:
  explicit LowBitsFirst(PackedInput& data) : data_(data), end_(data.size() * 8) {}

  bool AtEnd() const { return position_ >= end_; }

  // After END: zoo may read END one bit wider than it wrote it, so one bit
  // past the data is its own; whole bytes left after END are not.
  std::string Leftover() const {
    if (position_ > end_ + 1) return "LZW data ends inside a code";
    const std::uint64_t used = std::min<std::uint64_t>((position_ + 7) / 8, data_.size());
    if (used < data_.size()) return ByteCount(data_.size() - used) + " of LZW data after END";
    return "";
  }

  unsigned Read(int width) {
    while (held_ < width) {
      buffer_ |= static_cast<std::uint32_t>(data_.Next()) << held_;
      held_ += 8;
    }
    const unsigned code = buffer_ & ((1u << width) - 1);
    buffer_ >>= width;
    held_ -= width;
    position_ += static_cast<unsigned>(width);
    return code;
  }

 private:
  PackedInput& data_;
  std::uint64_t end_;
  std::uint64_t position_ = 0;
  std::uint32_t buffer_ = 0;
  int held_ = 0;
};

// The decoded bytes, handed to the sink whenever a buffer's worth is done;
// a string is written back to front straight into it.
class Unpacked {
 public:
  explicit Unpacked(const DataSink& sink) : sink_(sink), buffer_(kFlush + kLastString + 1) {}

  std::uint8_t* Take(std::size_t n) {
    std::uint8_t* at = buffer_.data() + held_;
    held_ += n;
    total_ += n;
    return at;
  }
  // After each string: hands the buffer on once it is full enough.
  void Done() {
    if (held_ >= kFlush) Flush();
  }
  bool Flush() {
    if (!stopped_ && held_ != 0) stopped_ = !sink_(ByteView(buffer_).first(held_));
    held_ = 0;
    return !stopped_;
  }
  bool stopped() const { return stopped_; }
  std::uint64_t total() const { return total_; }

 private:
  static constexpr std::size_t kFlush = 64 * 1024;
  const DataSink& sink_;
  Bytes buffer_;
  std::size_t held_ = 0;
  std::uint64_t total_ = 0;
  bool stopped_ = false;
};

class LowBitsFirstWriter {
 public:
  void Put(unsigned code, int width) {
    pending_ |= static_cast<std::uint64_t>(code) << count_;
    count_ += width;
    while (count_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(pending_));
      pending_ >>= 8;
      count_ -= 8;
    }
  }

  Bytes Finish() {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(pending_));
    count_ = 0;
    pending_ = 0;
    return std::move(out_);
  }

 private:
  Bytes out_;
  std::uint64_t pending_ = 0;
  int count_ = 0;
};

// (string code, following byte) -> code, emptied in one step at every CLEAR
// by moving to a new generation instead of wiping the slots.
class StringTable {
 public:
  StringTable() : slots_(kSlots) {}

  void Clear() { ++generation_; }

  // The slot for the key: either holding it or free to take it.
  std::size_t Find(std::uint32_t key) const {
    std::size_t slot = (key * 2654435761u) >> (32 - kSlotBits);
    while (slots_[slot].generation == generation_ && slots_[slot].key != key) slot = (slot + 1) & (kSlots - 1);
    return slot;
  }
  bool Holds(std::size_t slot) const { return slots_[slot].generation == generation_; }
  unsigned Code(std::size_t slot) const { return slots_[slot].code; }
  void Put(std::size_t slot, std::uint32_t key, unsigned code) {
    slots_[slot] = {generation_, key, static_cast<std::uint16_t>(code)};
  }

 private:
  static constexpr int kSlotBits = 14;  // twice the strings one dictionary holds
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  struct Slot {
    std::uint32_t generation = 0;
    std::uint32_t key = 0;
    std::uint16_t code = 0;
  };
  std::vector<Slot> slots_;
  std::uint32_t generation_ = 1;
};

}  // namespace

std::string DecodeLzw(PackedInput& packed, std::uint32_t size, const DataSink& sink) {
  Unpacked out(sink);
  // A string is its prefix code plus one byte; its length and first byte
  // are kept so that it can be written back to front in one pass.
  std::vector<std::uint16_t> prefix(kLastString + 1), length(kLastString + 1);
  std::vector<std::uint8_t> last(kLastString + 1), first(kLastString + 1);
  for (unsigned c = 0; c < 256; ++c) {
    length[c] = 1;
    first[c] = last[c] = static_cast<std::uint8_t>(c);
  }
  auto emit = [&](unsigned code) {
    std::uint8_t* p = out.Take(length[code]) + length[code] - 1;
    while (code >= kFirstString) {
      *p-- = last[code];
      code = prefix[code];
    }
    *p = static_cast<std::uint8_t>(code);
    out.Done();
  };
  auto end = [&](std::string error) {
    if (!error.empty()) return error;
    return out.Flush() ? std::string() : std::string("stopped");
  };

  LowBitsFirst bits(packed);
  if (bits.AtEnd() || bits.Read(9) != kClear) return "LZW data does not start with CLEAR";
  for (;;) {
    unsigned next = kFirstString;
    int width = 9;
    if (bits.AtEnd()) return "LZW data ends without END";
    unsigned code = bits.Read(width);
    if (code == kEnd) return end(bits.Leftover());
    if (code > 255) return "LZW code after CLEAR is not a byte";
    if (out.total() >= size) return "LZW data gives more than the member's size";
    emit(code);
    unsigned prev = code;
    for (;;) {
      if (out.stopped()) return "stopped";
      if (bits.AtEnd()) return "LZW data ends without END";
      code = bits.Read(width);
      if (code == kEnd) return end(bits.Leftover());
      if (code == kClear) break;
      if (code > next) return "LZW code not yet defined";
      if (code == next) {
        // The string being defined right now: prev's string and its first byte.
        if (size - out.total() < static_cast<std::size_t>(length[prev]) + 1u)
          return "LZW data gives more than the member's size";
        prefix[next] = static_cast<std::uint16_t>(prev);
        last[next] = first[prev];
        first[next] = first[prev];
        length[next] = static_cast<std::uint16_t>(length[prev] + 1);
        emit(code);
      } else {
        if (size - out.total() < length[code]) return "LZW data gives more than the member's size";
        emit(code);
        if (next <= kLastString) {
          prefix[next] = static_cast<std::uint16_t>(prev);
          last[next] = first[code];
          first[next] = first[prev];
          length[next] = static_cast<std::uint16_t>(length[prev] + 1);
        }
      }
      ++next;
      if (next >= (1u << width) && width < kMaxWidth) ++width;
      prev = code;
    }
  }
}

Bytes EncodeLzw(ByteView data) {
  LowBitsFirstWriter writer;
  StringTable table;
  unsigned next = kFirstString;
  int width = 9;
  writer.Put(kClear, 9);
  if (data.empty()) {
    writer.Put(kEnd, 9);
    return writer.Finish();
  }
  unsigned cur = data[0];
  for (std::size_t i = 1; i < data.size(); ++i) {
    const std::uint8_t b = data[i];
    const std::uint32_t key = cur << 8 | b;
    const std::size_t slot = table.Find(key);
    if (table.Holds(slot)) {
      cur = table.Code(slot);
      continue;
    }
    const unsigned added = next++;
    if (added <= kLastString) table.Put(slot, key, added);
    writer.Put(cur, width);
    if (added == kLastString + 1) {
      writer.Put(kClear, kMaxWidth);
      table.Clear();
      next = kFirstString;
      width = 9;
    } else if (added == (1u << width)) {
      ++width;
    }
    cur = b;
  }
  writer.Put(cur, width);
  if (next == (1u << width) && width < kMaxWidth) ++width;
  writer.Put(kEnd, width);
  return writer.Finish();
}

}  // namespace codec::zoo
