// Acting as one archiver command, for the program's main and for konvat2.
#include "archiver/entry.h"

#include "archiver/runtime.h"

namespace archiver {

// Finds the archiver command that a program name stands for, and runs it between the set-up and
// clean-up of its process.
const Command* FindCommand(std::string_view called) {
  std::size_t slash = called.find_last_of('/');
  if (slash != std::string_view::npos) called.remove_prefix(slash + 1);
  // Without a dot, find gives npos and base is the whole name; with several, the first counts:
  // "zip.old.2" gives "zip".
  std::string_view base = called.substr(0, called.find('.'));
  for (const Command& command : Commands()) {
    if (called == command.name || base == command.name) return &command;
  }
  return nullptr;
}

int RunAsCommand(const Command& command, const std::vector<std::string>& args, const std::string& program) {
  SetCommandName(command.name);
  if (!program.empty()) SetOwnProgramFile(program);
  PrepareEnvironment();
  CatchSignals();
  int status = command.run(args);
  RemoveOwnDirectories();
  return status;
}

}  // namespace archiver
