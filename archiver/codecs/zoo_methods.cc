// What the ZOO methods share: packed data read from the archive a buffer at
// a time, and the decoders over data in memory.
#include "archiver/codecs/zoo_methods.h"

#include <algorithm>

namespace codec::zoo {
namespace {

constexpr std::size_t kInputBuffer = 64 * 1024;

DataSink IntoBytes(Bytes& out) {
  out.clear();
  return [&out](ByteView piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  };
}

}  // namespace

PackedInput::PackedInput(const ReadAt& read, std::uint64_t offset, std::uint64_t size)
    : read_(read), offset_(offset), size_(size) {}

void PackedInput::Refill() {
  next_ = held_ = 0;
  if (taken_ >= size_) return;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInputBuffer, size_ - taken_));
  if (buffer_.size() < want) buffer_.resize(want);
  held_ = read_(offset_ + taken_, buffer_.data(), want);
  if (held_ < want) failed_ = true;
  // What cannot be read counts as read, so that a failing archive ends the
  // stream rather than being asked again and again.
  taken_ = failed_ ? size_ : taken_ + held_;
}

std::string DecodeLzw(ByteView packed, std::uint32_t size, Bytes& out) {
  const ReadAt read = ReadAtBytes(packed);
  PackedInput input(read, 0, packed.size());
  return DecodeLzw(input, size, IntoBytes(out));
}

std::string DecodeLzh(ByteView packed, std::uint32_t size, Bytes& out) {
  const ReadAt read = ReadAtBytes(packed);
  PackedInput input(read, 0, packed.size());
  return DecodeLzh(input, size, IntoBytes(out));
}

}  // namespace codec::zoo
