// A DWC archive's directory without the members' data, so that what an
// archive holds can be shown even when its members cannot be extracted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"

namespace codec {

struct DwcEntry {
  Member member;  // name (path included), time; data left empty
  int method = 0;  // 1 crunched, 2 stored, others unknown
  bool encrypted = false;
  std::uint32_t original_size = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t offset = 0;  // of the compressed data, from the start of the file
  std::uint16_t crc = 0;     // CRC-16 of the compressed data
  std::string comment;
};

struct DwcListing {
  std::vector<DwcEntry> entries;  // in the order of the member headers
  std::string error;              // empty on success, else one short line
  bool ok() const { return error.empty(); }
};

// Reads the trailer and the member headers, checking that every header and
// every member's data, path and comment lie inside the archive.
DwcListing ListDwc(ByteView archive);

}  // namespace codec
