// The encoder of the static-Huffman LZ streams: LZH's -lh5-, -lh6- and
// -lh7- and ZOO's method 2, which differ in the dictionary size and in
// ZOO's end marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "archiver/codecs/codec.h"

namespace codec::lh {

struct Options {
  int dictionary_bits = 13;  // 13 for -lh5- and ZOO, 15 for -lh6-, 16 for -lh7-
  bool end_marker = false;   // ZOO: a block of size 0 after the last block
};

// Takes input in chunks of any size and hands the stream to sink as it is
// made, in pieces of any size. Memory is bounded by the dictionary and the
// block size, never by the length of the input.
class Encoder {
 public:
  using Sink = std::function<void(ByteView)>;

  Encoder(Options options, Sink sink);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void Write(ByteView data);
  // Ends the stream: the last block, the end marker where asked for, and
  // zero bits up to the byte boundary. Nothing may be written after it.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole stream of data at once.
Bytes Encode(ByteView data, Options options);

}  // namespace codec::lh
