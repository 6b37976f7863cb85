// One program for every archiver command of konvat2: it acts as the command
// whose name it was started under (a link's name, or a copy's).
#include <string>
#include <string_view>
#include <vector>

#include "archiver/entry.h"
#include "archiver/runtime.h"

int main(int argc, char** argv) {
  std::string_view called = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (const archiver::Command* command = archiver::FindCommand(called)) {
    return archiver::RunAsCommand(*command, std::vector<std::string>(argv + 1, argv + argc));
  }
  std::size_t slash = called.find_last_of('/');
  if (slash != std::string_view::npos) called.remove_prefix(slash + 1);
  archiver::SetCommandName(called.empty() ? "archiver" : called);
  archiver::Usage("run this program under the name of an archiver command (unzip, zip, arj, ...)");
}
