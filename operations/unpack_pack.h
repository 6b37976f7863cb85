// Unpacking an archive into a directory and packing a directory into a new
// archive, each with its format's archiver.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/archive_type.h"

// Detects the archive's type, makes directory, runs the unpack command inside
// it and returns to the caller's directory. LastError 0 when the archiver ran
// and returned 0 (also, with nothing run, for an archive not recognised).
// The archive path is handed to the archiver made absolute against the
// current directory; an empty directory means the current directory. An
// archive, files or directory argument over 255 bytes, or a current
// directory that cannot be named, gives 206 and makes and runs nothing.
// Commands are never cut.
// With program, the archive is a self-extractor's as the detection found it
// (FindSelfExtractor): its format is taken from there, and its unpack
// command alone is told the length of the program in front (in the
// environment variable KONVAT2_PROGRAM_IN_FRONT), which it accepts only
// where the format's rule finds the same.
struct ProgramInFront;
void UnpackArchive(std::string_view archive, std::string_view files, std::string_view directory,
                   const ProgramInFront* program = nullptr);

// Runs the pack command of type inside directory and returns to the caller's
// directory; writes the message line of a failure. LastError 0 when the
// packer ran and returned 0. The archive path is made absolute first. An
// argument over 255 bytes, or a current directory that cannot be named,
// gives 206 and runs nothing.
void PackArchive(ArchiveType type, bool recurse, std::string_view directory,
                 std::string_view files, std::string_view archive);
