// Making and removing directory trees.
#pragma once

#include <string_view>

// The name whose absence proves that a removed directory is gone.
constexpr std::string_view kRemovalProbeName = "N9ZEM57E.U7Q";

// Creates every level of path, outermost first, passing over levels that
// exist or cannot be made. LastError: the last creation attempt's outcome;
// 206, with nothing made, for a path over 255 bytes (a trailing separator
// not counted).
void MakePath(std::string_view path);

// Removes a directory and all below it (links removed, never followed), then
// verifies that it is gone: LastError 0, or the probe's code after writing
// "Could not erase directory <path>" in light red, one line per level left.
// A path over 255 bytes is refused whole (206, and its line): nothing below
// it is looked at.
void RemoveTree(std::string_view path);
