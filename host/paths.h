// How paths are written on this host: the separator and the split of a path
// into directory, name and extension.
#pragma once

#include <string>
#include <string_view>

constexpr char kSeparator = '/';
constexpr std::string_view kSeparatorText = "/";

// True for a character after which a directory part ends. Linux has no
// drive letters, so only the separator counts.
bool IsDirectoryDelimiter(char c);

// Directory part up to and including its last delimiter, the name, and the
// extension from the last "." of the name on (empty when there is none).
struct PathParts {
  std::string Directory;
  std::string Name;
  std::string Extension;
};
PathParts SplitPath(std::string_view path);

// The path made absolute against the program's current directory (unchanged
// when it is absolute already or empty, or when the current directory cannot
// be named). No normalisation.
std::string AbsolutePath(std::string_view path);

// An existing folder as the system reaches it: absolute, every link followed,
// no "." or ".." part, no trailing separator except for "/". Empty when it
// cannot be resolved; reason then says why ("No such file or directory").
std::string ResolveFolder(std::string_view folder, std::string& reason);
