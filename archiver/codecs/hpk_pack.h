// LZA' compression for HPK members (method 1): the encoder side of the
// models that the reader in hpk.cc decodes with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "archiver/codecs/codec.h"

namespace codec {

// Packs one member from fresh models, a chunk at a time. Memory stays at the
// window and the models (about a megabyte) whatever the member's size; the
// packed bytes go to the sink as they are made, in pieces of any size.
class LzaEncoder {
 public:
  using Sink = std::function<void(ByteView)>;

  // file_len is the member's size, which the reader uses to choose how far
  // back offsets reach, so it must be known before the first byte. text
  // selects the variant whose offsets count from a match's end.
  LzaEncoder(std::uint32_t file_len, bool text, Sink sink);
  ~LzaEncoder();
  LzaEncoder(const LzaEncoder&) = delete;
  LzaEncoder& operator=(const LzaEncoder&) = delete;

  // Takes the next bytes of the member. False, and nothing taken, when they
  // would run past file_len.
  bool Write(ByteView chunk);
  // Codes what is left, the check bytes and the coder's last bits. False
  // when fewer than file_len bytes came; nothing is written after that.
  bool Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The packed form of a whole member. A reader needs at least three bytes
// to start decoding, which an empty member does not give.
Bytes PackLza(ByteView data, bool text);

}  // namespace codec
