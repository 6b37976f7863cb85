// One program for every archiver command of konvat2: it acts as the command
// whose name it was started under (a link's name, or a copy's).
#include <string>
#include <string_view>
#include <vector>

#include "archiver/commands.h"
#include "archiver/runtime.h"

int main(int argc, char** argv) {
  std::string_view called = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::size_t slash = called.find_last_of('/');
  if (slash != std::string_view::npos) called.remove_prefix(slash + 1);
  // A user's own command may hand over to this one under a longer name
  // ("unzip.real"): the part before the first dot names the command.
  std::string_view base = called.substr(0, called.find('.'));
  for (const archiver::Command& command : archiver::Commands()) {
    if (called != command.name && base != command.name) continue;
    archiver::SetCommandName(command.name);
    archiver::PrepareEnvironment();
    archiver::CatchSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = command.run(args);
    archiver::RemoveOwnDirectories();
    return status;
  }
  archiver::SetCommandName(called.empty() ? "archiver" : called);
  archiver::Usage("run this program under the name of an archiver command (unzip, zip, arj, ...)");
}
