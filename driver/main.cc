// konvat2: converts archives from one format into another.
#include <string>
#include <vector>

#include "driver/parallel.h"
#include "driver/startup.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/program.h"

namespace {

// Ctrl-C or a termination signal: the archiver that runs ends first, then
// the run's scratch directory goes.
void CleanUpOnSignal() {
  StopAllJobs();
  EndRunningProgram();
  RemoveScratchDirOnSignal();
}

}  // namespace

int main(int argc, char** argv) {
  OpenConsole();
  SetFatalSignalCleanup(CleanUpOnSignal);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int status = RunKonvat(arguments);
  CloseConsole();
  RemoveScratchDir();
  return status;
}
