// Synchronous start of a program sharing the console and environment.
#pragma once

#include <cstdint>
#include <string_view>

// Starts program with one argument string and waits for it to end. The
// string "/C " + command line becomes the arguments {"-c", command line};
// an empty string gives no arguments. The child's PATH has the archiver
// folder in front. Returns the start status (0, or a raw host code when the
// program could not be started); exitCode is the child's exit code, or 128 +
// the signal that ended it.
int StartProgram(std::string_view program, std::string_view arguments, std::int32_t& exitCode);

// From a signal handler (async-signal-safe): asks the program that runs now,
// if any, to end, and waits until it has ended, so that nothing writes into
// the program's directories any more.
void EndRunningProgram();
