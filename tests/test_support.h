// Shared test support: a fresh scratch directory per test, small file helpers,
// and running the built program as a child.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Makes a fresh directory under $TMPDIR (or /tmp) in SetUp, resets the
// program-wide error state, remembers the current directory, and in TearDown
// returns there and removes the directory with everything in it (read-only
// files and directories included).
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Scratch() + "/" + relative
  std::string At(std::string_view relative) const;
  const std::string& Scratch() const { return scratch_; }

 private:
  std::string scratch_;
  std::string savedDir_;
};

// Creates parent directories as needed.
void WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // lstat
void RemoveAll(const std::string& path);
// A chain of levels directories named "d" below dir (made if missing), with
// a file named file holding contents at the bottom; made one level at a
// time relative to the last, so that no path length bounds the depth.
void MakeDeepTree(const std::string& dir, int levels, const std::string& file, std::string_view contents);

struct RunResult {
  int ExitCode = -1;  // 128 + signal for a killed child
  int Signal = 0;     // the signal that killed the child, else 0
  long PeakKib = -1;  // the child's peak resident size (or a tool's it waited for, where larger)
  std::string Output;  // stdout and stderr together
};
// Sets each "NAME=value" of env in this process, and removes each "NAME".
void ApplyEnvironment(const std::vector<std::string>& env);
// Runs argv with stdin from /dev/null, in directory cwd (empty: the current),
// with extra environment entries "NAME=value" set (an entry "NAME" alone
// removes it), and waits. argv[0] is looked up on PATH when it has no slash.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "",
                     const std::vector<std::string>& env = {});

// One run of the argv recorder (tests/tools/argv_recorder): its current
// directory and its argv, in the order of the runs in the record file.
struct RecordedRun {
  std::string Cwd;
  std::vector<std::string> Argv;
};
std::vector<RecordedRun> ReadRecordedRuns(const std::string& path);

// Environment variables saved when a test starts and put back as they were
// (set or unset) when it ends.
class SavedEnvironment {
 public:
  void Save(std::initializer_list<const char*> names);
  void Restore();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
