// The run's scratch directory on its own: "leave" makes one in $TMPDIR and
// ends without removing it, as a killed run would, and prints its path;
// "clear" removes the leftovers of dead runs as a start-up does and prints
// each one. Run under the erase guard.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/directories.h"

namespace {

void Cleared(const std::string& dir, int code) { std::printf("cleared %s %d\n", dir.c_str(), code); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string mode = argv[1];
  if (mode == "leave") {
    const std::string& dir = ScratchDir();
    if (dir.empty()) return 1;
    std::printf("%s\n", dir.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  if (mode == "clear") {
    std::printf("count %d\n", ClearDeadScratchDirs(Cleared));
    return 0;
  }
  return 2;
}
