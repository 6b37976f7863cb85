// Making and removing directory trees.
#pragma once

#include <string_view>

// Creates every level of path, outermost first, passing over levels that
// exist or cannot be made. LastError: the last creation attempt's outcome.
void MakePath(std::string_view path);

// Removes a directory and all below it (links removed, never followed), then
// verifies that it is gone: LastError 0, or the probe's code after writing
// "Could not erase directory <path>" in light red, one line per level left.
void RemoveTree(std::string_view path);
