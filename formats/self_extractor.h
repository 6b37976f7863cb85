// Finding the archive inside a self-extracting program, for the files whose
// first and last bytes name no format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/archive_type.h"

// What stands in front of the archive of a self-extractor: the archive's
// format and the length of the program, the bytes up to its first header.
struct ProgramInFront {
  ArchiveType Type = kNotRecognised;
  std::uint64_t Length = 0;
};

// Whether the first bytes of a file are those of a program: a DOS, Windows
// or OS/2 executable, an ELF file, an Amiga hunk file, an Atari or X68000
// program, or a DOS .COM file that begins with a jump.
bool BeginsLikeProgram(std::string_view head);

// How much of a file's end the detection reads when it is to look for a
// self-extractor too: a ZIP end record behind a short comment fits in it.
constexpr std::size_t kSelfExtractorTail = 4096;
// The same for a file that does not begin like a program: a ZIP end record
// (22 bytes) with a comment of up to 42 bytes.
constexpr std::size_t kPlainFileTail = 64;

// For a file open for reading (of size bytes) that no signature names, whose
// first bytes (head) and last up to kSelfExtractorTail bytes (kPlainFileTail
// for one that does not begin like a program) (tail) the
// detection has read: the ZIP, ARJ, RAR or LZH archive that its format's own
// rule finds behind a program in front, and only when the archive's
// structure covers all of the rest of the file. A program blanked out with
// zeros counts as one when every byte in front of its archive is zero. A
// file that does not begin like a program is read no further, and is one only when its tail holds a
// ZIP end record; a program has what its format's rule searches read (its
// first megabyte, its last 64 KiB), and once an archive is found in it the
// headers of the rest, a block at a time. Type kNotRecognised when
// there is none. LastError 0 also then, else the code of the read that
// failed. The file stays open.
struct RecordFile;
ProgramInFront FindSelfExtractor(RecordFile& file, std::int64_t size, std::string_view head, std::string_view tail);
