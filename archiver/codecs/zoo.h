// The ZOO reader and writer in stream.h's terms: the entry chain read
// first, each member decoded a buffer at a time; members packed a buffer at
// a time with their entries patched once sizes and CRC are known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/stream.h"

namespace codec {

// The members of the chain that can be extracted, with the archive and file
// comments. error holds the first damage found on the chain (an entry that
// cannot be extracted, the chain itself, bytes no part of the archive); the
// members before it are still listed.
StreamedRead ReadZooStreamed(const ReadAt& read, std::uint64_t size);

// Writes the members and the archive comment. File comments follow their
// member's data, the archive comment the end entry. Refuses what ZOO cannot
// hold (links, unsafe names, a comment on a directory, which ZOO keeps no
// entry for) with the error naming it.
StreamedWrite WriteZooStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out);

}  // namespace codec
