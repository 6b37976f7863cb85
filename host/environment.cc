// The environment, the program's own file, and its archiver folder.
#include "host/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

// Looks variables up by walking environ directly, because getenv would tell "Path" from "PATH";
// changes go through setenv and unsetenv, which take the exact spelling. The folder search starts
// from the link /proc/self/exe, so it depends neither on the current directory nor on how the
// program was called.
extern char** environ;

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The entry of the first variable whose name matches, ASCII case ignored.
const char* FindVariable(std::string_view name) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    // Comparing lengths first keeps the index into name in range: for "path" and "PATH=/bin" eq is
    // 4, and the value starts at entry + 5.
    if (eq == std::string_view::npos || eq != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < eq && same; ++i) same = Upper(entry[i]) == Upper(name[i]);
    if (same) return *e + eq + 1;
  }
  return nullptr;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string GetEnvironment(std::string_view name) {
  const char* value = FindVariable(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool HasEnvironment(std::string_view name) { return FindVariable(name) != nullptr; }

void SetEnvironment(std::string_view name, std::string_view value) {
  setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void ClearEnvironment(std::string_view name) { unsetenv(std::string(name).c_str()); }

std::string OwnProgramPath() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the count n.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string ArchiverFolder() {
  std::string self = OwnProgramPath();
  std::size_t slash = self.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  std::string dir = self.substr(0, slash + 1);
  if (IsDirectory(dir + "archivers")) return dir + "archivers";
#ifdef KONVAT2_LIBEXEC_RELATIVE
  std::string installed = dir + KONVAT2_LIBEXEC_RELATIVE;
  char resolved[PATH_MAX];
  // realpath takes the ".." parts out: /usr/bin/../libexec/x becomes /usr/libexec/x where no links
  // intervene.
  if (IsDirectory(installed) && realpath(installed.c_str(), resolved) != nullptr) return resolved;
#endif
  return std::string();
}
