// The fence: paths resolved by their directory and compared with what the
// program made or was given.
#include "host/fence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/paths.h"

namespace {

std::vector<std::string> Trees;  // resolved, without a trailing separator
std::vector<std::string> Files;  // resolved directory + "/" + name
std::uint32_t Refusals = 0;
std::string LastRefused;

// The path that dir resolves to through every link, as realpath gives it,
// but from one open and one look at /proc instead of a look at every part;
// realpath where /proc cannot say. Empty when dir cannot be resolved (errno
// says why).
std::string ResolvedPath(const std::string& dir) {
  int fd = open(dir.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return "";
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  ssize_t n = readlink(link, buffer, sizeof buffer);
  close(fd);
  constexpr std::string_view kDeleted = " (deleted)";
  if (n > 0 && n < static_cast<ssize_t>(sizeof buffer) && buffer[0] == kSeparator) {
    std::string_view seen(buffer, static_cast<std::size_t>(n));
    // A folder removed meanwhile is named so; realpath tells then.
    if (seen.size() < kDeleted.size() || seen.substr(seen.size() - kDeleted.size()) != kDeleted) {
      return std::string(seen);
    }
  }
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return "";
  return resolved;
}

bool HasDotDotPart(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(kSeparator, start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The directory of path resolved through every link, and the last part as it
// stands (never followed: it is what gets erased). Empty when the directory
// cannot be resolved or the last part is empty, "." or "..".
std::string Resolve(std::string_view path, bool& missing) {
  missing = false;
  std::string absolute = AbsolutePath(path);
  while (absolute.size() > 1 && absolute.back() == kSeparator) absolute.pop_back();
  std::size_t cut = absolute.rfind(kSeparator);
  if (absolute.empty() || absolute[0] != kSeparator || cut == std::string::npos) return "";
  std::string name = absolute.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "";
  std::string dir = cut == 0 ? std::string(kSeparatorText) : absolute.substr(0, cut);
  std::string result = ResolvedPath(dir);
  if (result.empty()) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return "";
  }
  if (result.back() != kSeparator) result += kSeparator;
  return result + name;
}

std::string ResolveDirectory(std::string_view dir) {
  std::string d(dir);
  return d.empty() ? std::string() : ResolvedPath(d);
}

bool Below(const std::string& path, const std::string& tree) {
  return tree.size() > 1 && path.size() > tree.size() + 1 && path.compare(0, tree.size(), tree) == 0 &&
         path[tree.size()] == kSeparator;
}

}  // namespace

void FenceAllowTree(std::string_view dir) {
  std::string resolved = ResolveDirectory(dir);
  // The root itself is never a tree that may be emptied.
  if (resolved.size() > 1) Trees.push_back(resolved);
}

void FenceForgetTree(std::string_view dir) {
  std::string resolved = ResolveDirectory(dir);
  for (std::size_t i = 0; i < Trees.size(); ++i) {
    if (Trees[i] == resolved) {
      Trees.erase(Trees.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void FenceAllowFile(std::string_view path) {
  bool missing = false;
  if (HasDotDotPart(path)) return;
  std::string resolved = Resolve(path, missing);
  if (!resolved.empty()) Files.push_back(resolved);
}

void FenceForgetFiles() { Files.clear(); }

int FenceCode(std::string_view path) {
  bool missing = false;
  std::string resolved = path.empty() || HasDotDotPart(path) ? std::string() : Resolve(path, missing);
  if (!resolved.empty()) {
    for (const std::string& file : Files) {
      if (file == resolved) return 0;
    }
    for (const std::string& tree : Trees) {
      if (Below(resolved, tree)) return 0;
    }
  }
  if (missing) return 3;
  ++Refusals;
  LastRefused = std::string(path);
  return 5;
}

bool FenceAllows(std::string_view path) { return FenceCode(path) == 0; }

std::uint32_t FenceRefusals() { return Refusals; }
const std::string& FenceLastRefused() { return LastRefused; }
