// Acting as one archiver command: what the archiver program's main does, and
// what konvat2 does in a child of its own when the command's file is this
// very program, so that no program has to be loaded for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archiver/commands.h"

namespace archiver {

// The program file of the archiver commands beside the links that name them.
constexpr const char* kArchiverProgramName = "konvat2-archiver";

// The command that a program started under this name acts as: the last part
// of the path, or its part before the first dot ("unzip.real", a user's own
// command handing over). nullptr when none has the name.
const Command* FindCommand(std::string_view called);

// Runs command with args as its process's whole life: its name, its
// environment, its signals, its directories removed at the end. program is
// the archiver program's file (for the data beside it); empty means this
// process's own. Returns the exit status.
int RunAsCommand(const Command& command, const std::vector<std::string>& args, const std::string& program = "");

}  // namespace archiver
