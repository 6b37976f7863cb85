// A member's packed data read through a ReadAt a piece at a time, for the
// decoders that take it a byte at a time.
#pragma once

#include <algorithm>
#include <cstdint>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/stream.h"

namespace codec {

class PieceInput {
 public:
  // length bytes from offset from; piece is the most asked of read at once.
  PieceInput(const ReadAt& read, std::uint64_t from, std::uint64_t length, std::size_t piece)
      : read_(read), next_(from), left_(length), length_(length),
        buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(length, piece))) {}

  // The next byte, or -1 past the end of the data (or where reading failed).
  int Next() {
    if (at_ == filled_ && !Refill()) return -1;
    return buffer_[at_++];
  }
  std::uint64_t length() const { return length_; }
  // The bytes not taken yet.
  std::uint64_t remaining() const { return left_ + (filled_ - at_); }
  // Some read gave fewer bytes than asked.
  bool failed() const { return failed_; }

 private:
  bool Refill() {
    if (left_ == 0) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    const std::size_t got = read_(next_, buffer_.data(), want);
    if (got != want) failed_ = true;
    // Nothing read ends the data; a short read is kept and reading goes on.
    if (got == 0) {
      left_ = 0;
      return false;
    }
    next_ += got;
    left_ -= got;
    at_ = 0;
    filled_ = got;
    return true;
  }

  const ReadAt& read_;
  std::uint64_t next_, left_, length_;
  Bytes buffer_;
  std::size_t at_ = 0, filled_ = 0;
  bool failed_ = false;
};

}  // namespace codec
