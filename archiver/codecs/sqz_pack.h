// Squeezing for SQZ members (methods 1 to 4): the matches of an LZ77 parse
// over the 32 KiB window, coded in blocks of canonical codes. Data come in
// pieces of any size and the squeezed bytes go to a sink as they are made;
// memory stays bounded by the window and the block, whatever the member's
// size.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "archiver/codecs/codec.h"

namespace codec {

class SqzSqueezer {
 public:
  // Gets the squeezed bytes of one method, in order, a piece at a time.
  using Sink = std::function<void(int method, ByteView bytes)>;

  // Squeezes for each of methods (1 to 4, at least one) at once: the
  // matches are found once, priced for the first method, and every method
  // codes them in a stream of its own.
  SqzSqueezer(std::vector<int> methods, Sink sink);
  ~SqzSqueezer();
  SqzSqueezer(const SqzSqueezer&) = delete;
  SqzSqueezer& operator=(const SqzSqueezer&) = delete;

  void Add(ByteView data);
  // Codes what is left and ends every stream; nothing may be added after.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Code lengths for the frequencies of n symbols (n at most 511): none above
// 16, and together filling the code space exactly, as the decoder demands.
// Returns how many symbols are used; when that is one, every length stays
// 0 (a block sends that symbol as a constant code).
int SqzCodeLengths(const std::uint32_t* freq, int n, std::uint8_t* lengths);

// A member's data squeezed with one method, whole.
Bytes SqzSqueeze(ByteView data, int method);

}  // namespace codec
