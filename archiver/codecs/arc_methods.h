// The compression methods of ARC and PAK members: decoders for methods 1 to 11,
// read a buffer at a time, and the encoders the writers use (RLE90 and the
// LZW of methods 8 and 9), fed a piece at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/stream.h"

namespace codec::arc {

// What decoding one member gave: its length and CRC-16, or the damage.
struct Unpacked {
  std::string error;       // "" or a short text naming the damage; "stopped" when the sink refused
  std::uint64_t size = 0;  // bytes given to the sink
  std::uint16_t crc = 0;   // CRC-16 of those bytes
};

// Decodes the packed bytes [from, from + packed) of read with method 1 to 11
// into sink, a piece at a time, never more than limit bytes (the header's
// original size): more output than that is damage. Memory stays bounded by
// the method's tables, whatever the sizes say.
Unpacked UnpackStreamed(int method, const ReadAt& read, std::uint64_t from, std::uint64_t packed,
                        std::uint64_t limit, const DataSink& sink);

// The same over packed bytes in memory, into out (the tests).
std::string Unpack(int method, ByteView packed, std::size_t limit, Bytes& out);

// The run-length code of method 3 and the first step of method 8; a run goes
// on across the pieces given to Put.
class Rle90Encoder {
 public:
  void Put(ByteView data, Bytes& out);
  void Finish(Bytes& out);

 private:
  void Flush(Bytes& out);
  int byte_ = -1;
  std::size_t run_ = 0;
};

// The LZW stream of methods 8 (max_width 12, after RLE90 and the 0C byte) and
// 9 (max_width 13). Once the table is full it stays as it is, or with restart
// a CLEAR code starts a new one.
class LzwEncoder {
 public:
  LzwEncoder(int max_width, bool restart);
  void Put(ByteView data, Bytes& out);
  void Finish(Bytes& out);
  // The bytes given out so far; the stream is never shorter.
  std::uint64_t written() const { return written_; }
  // Whether a CLEAR went out: until then the stream is the same with
  // restart or without.
  bool cleared() const { return cleared_; }

 private:
  std::uint32_t Slot(std::uint32_t key) const;
  void Code(std::uint32_t code, Bytes& out);
  int max_width_;
  bool restart_;
  std::uint32_t table_size_;
  std::uint32_t slots_;
  // (prefix code, byte) -> code, open addressing with linear probing.
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint16_t> codes_;
  std::uint64_t acc_ = 0;
  int acc_bits_ = 0;
  int width_ = 9;
  std::uint32_t next_ = 257;
  std::uint32_t since_clear_ = 0;  // codes since the start or the last CLEAR
  std::int32_t cur_ = -1;          // the string being matched, none before the first byte
  std::uint64_t written_ = 0;
  bool cleared_ = false;
};

// Whole-buffer forms of the encoders (the tests).
Bytes PackRle90(ByteView data);
Bytes PackLzw(ByteView data, int max_width, bool restart);

}  // namespace codec::arc
