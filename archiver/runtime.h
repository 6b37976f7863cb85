// What every archiver command shares at run time: its name, the one failure
// line, the directories to remove on every way out, signals, and running a
// Debian archiver as a child without a shell.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace archiver {

// The name the command answers to ("unzip"); set once by main.
void SetCommandName(std::string_view name);
const std::string& CommandName();

// Prints "NAME: LINE" on stderr, control bytes shown escaped, removes the
// command's own directories and exits with status (1 a failed job, 2 a usage
// error or a job this system cannot do).
[[noreturn]] void Die(int status, std::string_view line);
[[noreturn]] inline void Fail(std::string_view line) { Die(1, line); }
[[noreturn]] void Usage(std::string_view synopsis);

// The variable by which konvat2 tells one unpack that the archive is a
// self-extractor whose program of that many bytes stands in front of it.
constexpr const char* kProgramInFrontVariable = "KONVAT2_PROGRAM_IN_FRONT";
// Its value as the command found it at its start (PrepareEnvironment takes
// it out of the environment); nullopt when it was not set. Fails on a value
// that is not a length of at least one byte.
std::optional<std::size_t> ProgramInFront();
// "no archiver on this system can JOB"
[[noreturn]] void Lacking(std::string_view job);

// A line of text with every control byte (below 0x20, 0x7F, the C1
// controls) and every byte that is no part of UTF-8 written as \xNN, so that
// a member's name cannot end the line or move the cursor.
std::string Escaped(std::string_view text);

// Directories of this command (a staging or a work directory), removed with
// all they hold when the command ends, however it ends. Forget takes one off
// the list once it is gone.
void RemoveOnExit(const std::string& dir);
void Forget(const std::string& dir);
// Removes the directories listed; called by Die and at the end of main.
void RemoveOwnDirectories();

// Catches SIGINT, SIGTERM and SIGHUP: the running child is ended first, and
// the command then exits 128 + signal with its directories removed.
void CatchSignals();
// Exits as a caught signal asks, if one came.
void CheckSignal();

// The program file this command runs from: /proc/self/exe, unless the
// command runs inside another program, which then names it.
std::string OwnProgramFile();
void SetOwnProgramFile(const std::string& path);

// The user's option variables for the tools are dropped, and the tools
// speak one language.
void PrepareEnvironment();
void SetEnvironment(const char* name, const std::string& value);

struct ToolRun {
  bool started = false;
  int start_error = 0;  // errno of a tool that could not be started
  int status = -1;      // exit code, 128 + signal for a killed tool
  int signal = 0;       // the signal that killed it, 0 if it exited
  std::string output;   // stdout and stderr together
  std::string path;     // the program that was run
  bool ok() const { return started && status == 0; }
};

// Runs argv[0] (an absolute path) with argv, stdin from /dev/null, in cwd
// (empty: the current directory), with "NAME=value" entries added to the
// environment.
ToolRun Run(const std::vector<std::string>& argv, const std::string& cwd = "",
            const std::vector<std::string>& extra_env = {});

// The last line a tool wrote, its progress overwrites counted as line ends,
// cut to 160 bytes.
std::string LastLine(const std::string& output);

// "TOOL exited with N: LAST LINE", "TOOL was killed by signal N",
// "TOOL cannot be started: WHY" for the failure lines.
std::string Describe(const std::string& tool, const ToolRun& run);
// Fails with "WHAT (DESCRIPTION)".
[[noreturn]] void FailTool(std::string_view what, const std::string& tool, const ToolRun& run);

}  // namespace archiver
