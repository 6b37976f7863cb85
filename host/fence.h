// The fence around every destructive step: what the program may erase,
// change the mode of or rename away is what it made below its own scratch
// directory, plus the files of the conversion in hand that it names here.
// Everything else is refused, whatever path a fault computes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The tree below dir (not dir itself) may be touched. The scratch directory
// registers itself when it is made; tests register their own folders.
void FenceAllowTree(std::string_view dir);
void FenceForgetTree(std::string_view dir);
// One more file that may be touched until FenceForgetFiles: the source and
// the temporary archive of the conversion in hand, the new archive.
void FenceAllowFile(std::string_view path);
void FenceForgetFiles();

// Whether path may be erased, have its mode changed or be renamed away: it
// is not empty, has no ".." part, is not "/", and once its directory is
// resolved (links followed) it lies below an allowed tree or is an allowed
// file. A refusal is counted and its path kept, for the driver to report.
bool FenceAllows(std::string_view path);
// The same as a host code: 0 allowed, 3 when the directory of path is not
// there (nothing there to touch; not counted as a refusal), 5 refused.
int FenceCode(std::string_view path);

// How many refusals there were, and the last path refused.
std::uint32_t FenceRefusals();
const std::string& FenceLastRefused();
