// Splitting and completing paths.
#include "host/paths.h"

#include <unistd.h>

#include <climits>

bool IsDirectoryDelimiter(char c) { return c == kSeparator; }

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  std::size_t nameStart = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (IsDirectoryDelimiter(path[i])) nameStart = i + 1;
  }
  parts.Directory = std::string(path.substr(0, nameStart));
  std::string_view rest = path.substr(nameStart);
  std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) {
    parts.Name = std::string(rest);
  } else {
    parts.Name = std::string(rest.substr(0, dot));
    parts.Extension = std::string(rest.substr(dot));
  }
  return parts;
}

std::string AbsolutePath(std::string_view path) {
  if (path.empty() || path[0] == kSeparator) return std::string(path);
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return std::string(path);
  std::string dir(buffer);
  if (dir.empty() || dir.back() != kSeparator) dir += kSeparator;
  return dir + std::string(path);
}
