// konvat2: converts archives from one format into another.
#include <string>
#include <vector>

#include "driver/startup.h"
#include "host/console.h"
#include "host/directories.h"

int main(int argc, char** argv) {
  OpenConsole();
  SetFatalSignalCleanup(RemoveScratchDirOnSignal);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int status = RunKonvat(arguments);
  CloseConsole();
  RemoveScratchDir();
  return status;
}
