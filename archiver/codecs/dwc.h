// A DWC archive's directory without the members' data, so that what an
// archive holds can be shown even when its members cannot be extracted; and
// the reader in stream.h's terms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/stream.h"

namespace codec {

struct DwcEntry {
  Member member;  // name (path included), time; data left empty
  int method = 0;  // 1 crunched, 2 stored, others unknown
  bool encrypted = false;
  std::uint32_t original_size = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t offset = 0;  // of the compressed data, from the start of the file
  std::uint16_t crc = 0;     // CRC-16 of the compressed data
  std::string comment;  // also in member.comment
};

struct DwcListing {
  std::vector<DwcEntry> entries;  // in the order of the member headers
  std::string error;              // empty on success, else one short line
  bool ok() const { return error.empty(); }
};

// Reads the trailer and the member headers, checking that every header and
// every member's data, path and comment lie inside the archive.
DwcListing ListDwc(const ReadAt& read, std::uint64_t size);
DwcListing ListDwc(ByteView archive);

// The stored members with their file comments (DWC has no archive comment).
// A member that cannot be extracted (crunched, encrypted, an unknown method)
// fails the whole read before any data is given; a CRC error fails that
// member's data.
StreamedRead ReadDwcStreamed(const ReadAt& read, std::uint64_t size);

// DWC is not written: always unsupported.
StreamedWrite WriteDwcStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out);

}  // namespace codec
