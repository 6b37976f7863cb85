// The packing methods of ZOO members (1 LZW, 2 LZH), shared by the ZOO
// reader, its writer and their tests.
#pragma once

#include <cstdint>
#include <string>

#include "archiver/codecs/codec.h"

namespace codec::zoo {

// Decode a member's packed data into out, which ends up holding at most size
// bytes (the entry's original size; producing more is damage). Returns an
// empty string on success, else a short line on what is wrong with the data.
// A stream that produces fewer than size bytes without damage is not judged
// here: the caller compares the size.
std::string DecodeLzw(ByteView packed, std::uint32_t size, Bytes& out);
std::string DecodeLzh(ByteView packed, std::uint32_t size, Bytes& out);

// The method 1 stream of data, as zoo 2.10's own compressor writes it except
// that END always has the width a decoder expects.
Bytes EncodeLzw(ByteView data);

}  // namespace codec::zoo
