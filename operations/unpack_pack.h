// Unpacking an archive into a directory and packing a directory into a new
// archive, each with its format's archiver.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/archive_type.h"

// LastError of an unpack or pack whose command line lost part of the archive
// path or the file list to the 99-character rule or the 255-byte bound: such
// a command is not run. No host code or archiver result has this value, and
// its digits ("256") set it apart on the screen as well. ErrorText is then
// "256: Befehlszeile zu lang: " and the command as it was meant.
constexpr std::int32_t kCommandCut = -256;

// Detects the archive's type, makes directory, runs the unpack command inside
// it and returns to the caller's directory. LastError 0 when the archiver ran
// and returned 0 (also, with nothing run, for an archive not recognised).
// The archive path is handed to the archiver made absolute against the
// current directory; an empty directory means the current directory.
void UnpackArchive(std::string_view archive, std::string_view files, std::string_view directory);

// Runs the pack command of type inside directory and returns to the caller's
// directory; writes the message line of a failure. LastError 0 when the
// packer ran and returned 0. The archive path is made absolute first.
void PackArchive(ArchiveType type, bool recurse, std::string_view directory,
                 std::string_view files, std::string_view archive);
