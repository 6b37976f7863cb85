// UC2 read and written a buffer at a time (stream.h): the directory, which
// the archive keeps compressed, is decoded first; each file's data then
// comes out through a window of 64 KiB whatever the size it declares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/stream.h"

namespace codec {

// Reads the archive of size bytes. supermaster is the dictionary that most
// UC2 data is primed with (UC2-supermaster.bin), copied. The archive comment
// is the file U$~COMM.TXT of the root, which is then no member; a file
// comment is an AIP:Comment tag.
StreamedRead ReadUc2Streamed(const ReadAt& read, std::uint64_t size, ByteView supermaster);

// Writes members, each file read from its source once; the archive comment
// becomes the root's U$~COMM.TXT. A file comment is refused.
StreamedWrite WriteUc2Streamed(const std::vector<SourceMember>& members, const std::string& comment,
                               const Output& out);

}  // namespace codec
