// The packing methods of ZOO members (1 LZW, 2 LZH), shared by the ZOO
// reader, its writer and their tests. The decoders take the packed data a
// buffer at a time from the archive and give the member a buffer at a time.
#pragma once

#include <cstdint>
#include <string>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/stream.h"

namespace codec::zoo {

// A member's packed data read from the archive a buffer at a time. Past its
// end it reads as zero bits, which both methods' streams rely on; an archive
// that cannot be read where the directory put the data reads as zeros too
// and is then reported by failed().
class PackedInput {
 public:
  PackedInput(const ReadAt& read, std::uint64_t offset, std::uint64_t size);
  std::uint8_t Next() {
    if (next_ == held_) Refill();
    return next_ < held_ ? buffer_[next_++] : 0;
  }
  std::uint64_t size() const { return size_; }
  bool failed() const { return failed_; }

 private:
  void Refill();

  const ReadAt& read_;
  std::uint64_t offset_, size_, taken_ = 0;
  Bytes buffer_;
  std::size_t next_ = 0, held_ = 0;
  bool failed_ = false;
};

// Decode a member's packed data to sink, which receives at most size bytes
// (the entry's original size; producing more is damage). Returns an empty
// string on success, "stopped" when sink refused a piece, else a short line
// on what is wrong with the data. A stream that produces fewer than size
// bytes without damage is not judged here: the caller counts the bytes.
std::string DecodeLzw(PackedInput& packed, std::uint32_t size, const DataSink& sink);
std::string DecodeLzh(PackedInput& packed, std::uint32_t size, const DataSink& sink);

// The same over packed data in memory, into out.
std::string DecodeLzw(ByteView packed, std::uint32_t size, Bytes& out);
std::string DecodeLzh(ByteView packed, std::uint32_t size, Bytes& out);

// The method 1 stream of data, as zoo 2.10's own compressor writes it except
// that END always has the width a decoder expects.
Bytes EncodeLzw(ByteView data);

}  // namespace codec::zoo
