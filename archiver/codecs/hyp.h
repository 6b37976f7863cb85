// The HYP reader and writer in stream.h's terms: the member headers read
// first, each member decoded a buffer at a time; members packed a buffer at
// a time with their headers patched once sizes and checksum are known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/stream.h"

namespace codec {

// The members in archive order. On damage in the headers, error holds it
// and the members before it are still listed.
StreamedRead ReadHypStreamed(const ReadAt& read, std::uint64_t size);

// HYP holds no comments: a member's comment or an archive comment is
// refused with an error naming it, as is whatever else HYP cannot hold.
StreamedWrite WriteHypStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out);

}  // namespace codec
