// Running a command line through the command interpreter and recording how
// it ended.
#include "operations/run_command.h"

#include <cstdint>

#include "common/bounded_string.h"
#include "common/error_state.h"
#include "common/number_text.h"
#include "host/environment.h"
#include "host/program.h"

namespace {

// Read afresh on every call. An unset COMSPEC means the system's interpreter;
// one that is set, even empty, is taken as it stands.
std::string Interpreter() {
  if (!HasEnvironment("COMSPEC")) return "/bin/sh";
  return GetEnvironment("COMSPEC");
}

}  // namespace

void RunCommand(std::string_view command) {
  std::string arguments(command);
  if (!arguments.empty()) arguments = "/C " + arguments;

  std::int32_t exitCode = 0;
  // Without COMSPEC the system's interpreter would run the line; the
  // program does what it would do and saves a process per command.
  if (!HasEnvironment("COMSPEC") && !command.empty()) {
    LastError = StartCommandLine(command, exitCode);
  } else {
    LastError = StartProgram(Interpreter(), arguments, exitCode);
  }
  if (LastError == 0) LastError = exitCode;
  if (LastError != 0) {
    ErrorText = NumberText(LastError) + ": EXEC-Fehler: " + Interpreter() + " " + arguments;
  }
}
