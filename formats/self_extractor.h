// Finding the archive inside a self-extracting program, for the files whose
// first and last bytes name no format.
#pragma once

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

// For a file that DetectArchiveType did not recognise: the ZIP, ARJ, RAR or
// LZH archive that its format's own rule finds behind a program in front,
// and only when the archive's structure covers all of the rest of the file.
// Reads the first 8 and the last 4,096 bytes of any file; only a file that
// begins like a program is read further (its first megabyte and last 64 KiB),
// and the whole file once an archive is found in it.
// Type kNotRecognised when there is none. LastError 0 also then, else the
// code of the open or read that failed (nothing found).
ProgramInFront DetectSelfExtractor(std::string_view name);
