// SQZ (Squeeze It) read and written a buffer at a time: the blocks walked
// through a read-at callback, each member decoded or squeezed through the
// window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/stream.h"

namespace codec {

// Walks the blocks of the SQZ archive of size bytes: members, directory
// blocks and comment blocks (the archive comment, their texts joined in
// order).
StreamedRead ReadSqzStreamed(const ReadAt& read, std::uint64_t size);

// Writes members into out, each file squeezed where that makes it smaller
// and stored otherwise (read twice then). SQZ holds no file comments, and
// how the program frames its archive comment is known from one archive
// only: either is refused.
StreamedWrite WriteSqzStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out);

}  // namespace codec
