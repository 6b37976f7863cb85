// The HP encoder of HYP archives: bytes in, a stream that the HP decoder
// reads out, in chunks of any size.
#pragma once

#include <functional>
#include <memory>

#include "archiver/codecs/codec.h"

namespace codec {

class HpEncoder {
 public:
  // sink receives the stream in pieces as it is made; they are only valid
  // during the call.
  using Sink = std::function<void(ByteView)>;
  explicit HpEncoder(Sink sink);
  ~HpEncoder();
  HpEncoder(const HpEncoder&) = delete;
  HpEncoder& operator=(const HpEncoder&) = delete;

  // Takes the next part of the member. Memory stays bounded by the token
  // table and the longest phrase, whatever the member's size.
  void Write(ByteView chunk);
  // Codes what is left and ends the stream; nothing may be written after.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole member coded at once.
Bytes PackHp(ByteView data);

}  // namespace codec
