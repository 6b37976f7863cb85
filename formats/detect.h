// Recognising an archive's format by its signature bytes.
#pragma once

#include <string_view>

#include "common/archive_type.h"

// Reads at most the first ten and the last three bytes of the file. Returns
// 1..12, or -1 when no signature matches and on every failure. LastError is
// 0 when the file was opened and classified (also when it proved shorter
// than ten bytes and closed normally), the open's code when it could not be
// opened, 206 for a name over 255 bytes (never opened: cut, it could name
// another file), and stays unchanged for an empty name; ErrorText gets the
// message of each failure. Nothing is left pending.
ArchiveType DetectArchiveType(std::string_view name);
// The same for the entry a search has just delivered as name: the file the
// search opened is used (and closed), so that it is not opened twice. With
// program, a file that no signature names is also looked at, with the same
// open file, for a self-extractor's archive (FindSelfExtractor); program
// gets what was found, Type kNotRecognised for an archive, a plain file and
// on every failure.
struct SearchRec;
struct ProgramInFront;
ArchiveType DetectArchiveTypeOfEntry(SearchRec& entry, std::string_view name, ProgramInFront* program = nullptr);
