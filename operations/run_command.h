// Running one command line through the command interpreter.
#pragma once

#include <cstddef>
#include <string_view>

// Runs command through the interpreter named by COMSPEC (/bin/sh when unset)
// and waits. LastError := the start error, else the interpreter's result;
// when it is not 0, ErrorText := "<code>: EXEC-Fehler: <COMSPEC> /C <command>"
// (cut to 255), with /bin/sh shown for an unset COMSPEC; an empty command
// starts the interpreter without arguments. A result of 0 leaves ErrorText.
void RunCommand(std::string_view command);
