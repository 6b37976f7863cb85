// The compression methods of ARC and PAK members: decoders for methods 3 to 11
// and the encoders the writers use (RLE90 and the LZW of methods 8 and 9).
#pragma once

#include <cstddef>
#include <string>

#include "archiver/codecs/codec.h"

namespace codec::arc {

// Decodes a member's packed data with one of methods 3 to 11 into out, which
// never grows past limit bytes (the header's original size): more output than
// that is damage. Returns an empty string, or a short text naming the damage.
std::string Unpack(int method, ByteView packed, std::size_t limit, Bytes& out);

// The run-length code of method 3 and the first step of method 8.
Bytes PackRle90(ByteView data);

// The LZW stream of methods 8 (max_width 12, after RLE90 and the 0C byte) and
// 9 (max_width 13). Once the table is full it stays as it is, or with restart
// a CLEAR code starts a new one.
Bytes PackLzw(ByteView data, int max_width, bool restart);

}  // namespace codec::arc
