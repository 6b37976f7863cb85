// The driver's settings, set once from the command line and read afterwards.
#pragma once

#include <array>
#include <cstdint>

#include "common/archive_type.h"
#include "common/bounded_string.h"

extern ArchiveType TargetType;
extern BoundedString<4> TargetName;
extern bool ForceFlag;
// -n: list what would be converted, change nothing.
extern bool DryRunFlag;
// -s: keep a source whose new archive would be larger.
extern bool SmallerOnlyFlag;
// -x: also convert self-extracting archives (the program in front goes).
extern bool SelfExtractFlag;
// -r: also the folders below the pattern's folder.
extern bool RecurseFlag;
// -c: drop comments; no command is asked for them or told of any.
extern bool DropCommentsFlag;
// Whether -o named the output folder (with -r its tree mirrors the sources').
extern bool OutputGiven;
// -jN: how many conversions run at once; 0 without -j (one at a time, each
// shown as it goes).
extern int JobLimit;
extern BoundedString<255> OutputDir;
extern BoundedString<255> TypeNameList;

constexpr int kMaxUnwantedNames = 30;
extern std::array<BoundedString<12>, kMaxUnwantedNames> UnwantedNames;
extern std::uint8_t UnwantedCount;

// The banner on row 2 and at the top of the usage screen.
extern const char* const kBanner;
