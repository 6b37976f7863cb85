// Asks the program's own removal and erase code to work on the paths given,
// with only the first argument's tree inside the fence, and prints each
// outcome. Run under the erase guard, it shows that no computed path ("",
// "/", a folder above) is ever walked or erased.
#include <cstdio>
#include <string>

#include "common/error_state.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/fence.h"
#include "host/files.h"
#include "host/io_result.h"
#include "operations/tree.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  OpenRecordingConsole();
  FenceAllowTree(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string path = argv[i];
    RemoveTree(path);
    std::int32_t tree = LastError;
    int whole = RemoveWholeTree(path);
    EraseFile(path);
    std::int32_t erase = TakeIoResult();
    std::printf("%s: tree %d whole %d erase %d refusals %u\n", path.c_str(), tree, whole, erase,
                FenceRefusals());
  }
  return 0;
}
