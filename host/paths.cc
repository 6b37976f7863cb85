// Splitting and completing paths.
#include "host/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Cuts paths at their last separator, completes relative ones from the current directory and
// resolves folders. SplitPath only cuts the text, so its three parts joined again give the path
// back; ResolveFolder asks the file system.
bool IsDirectoryDelimiter(char c) { return c == kSeparator; }

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  std::size_t nameStart = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The last hit wins: "/a/b.tar.gz" ends with nameStart 3, which gives "/a/", "b.tar" and
    // ".gz".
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
  // In the root directory getcwd already gives "/", and a second separator would make "//x" of
  // "x".
  if (dir.empty() || dir.back() != kSeparator) dir += kSeparator;
  return dir + std::string(path);
}

std::string ResolveFolder(std::string_view folder, std::string& reason) {
  reason.clear();
  std::string f(folder.empty() ? std::string_view(".") : folder);
  // Allocated by realpath, so that no buffer bounds the answer.
  char* resolved = realpath(f.c_str(), nullptr);
  if (resolved == nullptr) {
    reason = std::strerror(errno);
    return "";
  }
  std::string result(resolved);
  std::free(resolved);
  struct stat st;
  // realpath resolves plain files too, so the folder test has to come separately.
  if (stat(result.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    reason = std::strerror(ENOTDIR);
    return "";
  }
  return result;
}
