// HPK (HPACK 0.79) read and written a buffer at a time: the directory at
// the end of the archive, each member decoded or packed through the window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/stream.h"

namespace codec {

// Reads the directory of the HPK archive of size bytes, its archive comment
// (the comment records, joined in order) and the comment tags of files and
// directories. A unified archive's members decode in order, the ones
// between those asked for to nowhere.
StreamedRead ReadHpkStreamed(const ReadAt& read, std::uint64_t size);

// Writes members (and archive_comment, when not empty, as a text comment
// record) into out; each file is read twice, to choose the text variant and
// then to pack it, and a third time when storing it pays better.
StreamedWrite WriteHpkStreamed(const std::vector<SourceMember>& members, const std::string& archive_comment,
                               const Output& out);

}  // namespace codec
