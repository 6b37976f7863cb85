// The RAR writer in stream.h's terms: stored members, each header written
// before its data and patched with the data's CRC once it is known.
#pragma once

#include <string>
#include <vector>

#include "archiver/codecs/stream.h"

namespace codec {

// Refuses an archive comment and file comments: the archive it writes
// keeps none.
StreamedWrite WriteRarStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out);

}  // namespace codec
