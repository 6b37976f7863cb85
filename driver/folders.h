// The folders a run converts in: the pattern's own folder, and with -r
// every folder below it, each locked while its archives convert.
#pragma once

#include <string>

// Converts what sourceSpec matches in its folder (the output folder when it
// names none), and with recurse in every folder below, depth first, in the
// order the host lists them. With recurse each folder's new archives land
// beside their sources, or with mirror in the same place below OutputDir as the folder
// below the pattern's folder (folders are made as needed). Links to folders
// are never followed; a folder that cannot be read, or whose path would not
// fit, gets a line and is passed over. OutputDir is the top folder's output
// folder on entry and may be changed on the way.
void ConvertFolders(const std::string& sourceSpec, bool recurse, bool mirror);
