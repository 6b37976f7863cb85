// ARC and PAK in stream.h's terms: one reader for both (a PAK archive is an
// ARC archive with more methods and records after the end marker), and the
// two writers. PAK keeps an archive comment and file comments in its remark
// records; ARC holds none, and its writer refuses them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/stream.h"

namespace codec {

// Reads the member headers and the records after the end marker of an
// archive of size bytes; each member's data is decoded when asked for, with
// its size and CRC-16 checked.
StreamedRead ReadArcPakStreamed(const ReadAt& read, std::uint64_t size);

// Each file is tried crunched (method 8) and stored where that is not
// smaller; its header is patched once the data is written.
StreamedWrite WriteArcStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out);
StreamedWrite WritePakStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out);

}  // namespace codec
