// The driver's settings with their values before the command line is read.
#include "driver/settings.h"

ArchiveType TargetType = kZip;
BoundedString<4> TargetName;
bool ForceFlag = false;
bool DryRunFlag = false;
bool SmallerOnlyFlag = false;
bool SelfExtractFlag = false;
bool RecurseFlag = false;
bool DropCommentsFlag = false;
bool OutputGiven = false;
int JobLimit = 0;
BoundedString<255> OutputDir;
BoundedString<255> TypeNameList;
std::array<BoundedString<12>, kMaxUnwantedNames> UnwantedNames;
std::uint8_t UnwantedCount = 0;

const char* const kBanner = "Konvat/2 1.1  archive converter, (c) 2026 the konvat2 developers";
