// The headers of an ARC archive walked without decoding a member: what a
// check needs of it (names, sizes, stamps) and where its end marker lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"

namespace archiver {

struct ArcHeader {
  std::string name;
  std::uint32_t original_size = 0;
  std::uint32_t dos_time = 0;  // local wall-clock time
  std::uint16_t crc = 0;
};

struct ArcDirectory {
  std::vector<ArcHeader> members;
  std::size_t end = 0;  // the offset just past the end marker 1A 00
  std::string error;
  bool ok() const { return error.empty(); }
};

ArcDirectory WalkArc(codec::ByteView archive);

}  // namespace archiver
