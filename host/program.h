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
// The child's output and errors go through the console's filter.
int StartProgram(std::string_view program, std::string_view arguments, std::int32_t& exitCode);

// Runs a command line as /bin/sh -c would, without starting sh where the
// line is only words, blanks and single quotes (what the templates and the
// program's quoting give): the first word is looked up in the archiver
// folder and then on PATH and started directly, with sh's result and
// message where it is missing (127) or cannot be run (126). Other lines go
// to /bin/sh. Returns like StartProgram.
int StartCommandLine(std::string_view commandLine, std::int32_t& exitCode);

// From a signal handler (async-signal-safe): asks the program that runs now,
// if any, to end, and waits until it has ended, so that nothing writes into
// the program's directories any more.
void EndRunningProgram();
