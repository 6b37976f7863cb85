// Ctrl-C at any moment of a run: every file of a source is afterwards either
// in the untouched source or in a complete archive under the temporary or the
// final name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kArchives = 3;

class InterruptTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    MakeFlatTree(At("tree"));
    fs::create_directories(At("tmp"));
    program_ = MakeInstallation(At("inst"), false);
  }

  void MakeSources() {
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    for (int i = 0; i < kArchives; ++i) {
      // Each source is its own: zip records access times, which reading the
      // tree for the one before may have changed.
      Shell("/usr/bin/zip -q -r -y " + Quote(At("in/S" + std::to_string(i) + ".ZIP")) + " .", At("tree"));
      originals_[i] = ReadFile(At("in/S" + std::to_string(i) + ".ZIP"));
    }
  }

  // Runs konvat2 in a process group of its own, as a terminal would, and
  // sends the whole group SIGINT after delay (never when delay is negative).
  // Returns how long the run took.
  std::chrono::milliseconds RunAndInterrupt(std::chrono::microseconds delay) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      // As from a terminal, whoever started the test: Ctrl-C and a termination
      // signal are not ignored.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      setenv("TMPDIR", At("tmp").c_str(), 1);
      if (chdir(At("in").c_str()) != 0) _exit(126);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(program_.c_str(), program_.c_str(), "*.ZIP", "arj", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
    if (delay.count() >= 0) {
      usleep(static_cast<useconds_t>(delay.count()));
      kill(-pid, SIGINT);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Children of the group may still be ending; wait until none is left.
    while (kill(-pid, 0) == 0) usleep(1000);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  // The archive at path holds the whole tree.
  bool Complete(const std::string& path, const char* unpack) {
    RemoveAll(At("check"));
    fs::create_directories(At("check"));
    RunResult r = RunProgram({"/bin/sh", "-c", std::string(unpack) + " " + Quote(path) + " > /dev/null 2>&1"},
                             At("check"));
    return r.ExitCode == 0 && TreeContents(At("check")) == TreeContents(At("tree"));
  }

  void ExpectNothingLost(const std::string& when) {
    SCOPED_TRACE(when);
    int inTemporary = 0;
    for (int i = 0; i < kArchives; ++i) {
      std::string base = At("in/S" + std::to_string(i));
      bool source = Exists(base + ".ZIP") && ReadFile(base + ".ZIP") == originals_[i];
      bool converted = Exists(base + ".ARJ") && Complete(base + ".ARJ", "/usr/bin/arj x -y");
      if (!source && !converted) ++inTemporary;
      EXPECT_FALSE(Exists(base + ".ZIP") && !source) << "a source was changed: " << base;
    }
    if (inTemporary > 0) {
      EXPECT_EQ(inTemporary, 1) << "only one archive can be between erase and rename";
      EXPECT_TRUE(Complete(At("in/XKONVAT2.ARJ"), "/usr/bin/arj x -y"))
          << "a source is gone and no complete archive holds its files";
    }
  }

  std::string program_;
  std::string originals_[kArchives];
};

TEST_F(InterruptTest, AtAnyMoment) {
  MakeSources();
  auto whole = RunAndInterrupt(std::chrono::microseconds(-1));
  ExpectNothingLost("uninterrupted");
  ASSERT_TRUE(Exists(At("in/S2.ARJ")));
  const int kSteps = 16;
  for (int step = 0; step < kSteps; ++step) {
    MakeSources();
    RemoveAll(At("tmp"));
    fs::create_directories(At("tmp"));
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(whole) * step / kSteps;
    RunAndInterrupt(delay);
    ExpectNothingLost("interrupted after " + std::to_string(delay.count()) + " us");
    EXPECT_TRUE(fs::is_empty(At("tmp"))) << "the scratch directory is removed on Ctrl-C too";
  }
}

TEST_F(InterruptTest, InsideEachArchiver) {
  // A command of the user's own in the archiver folder runs the real one and
  // then presses Ctrl-C for the whole group, before or after its work.
  const struct {
    const char* command;
    const char* when;
  } kCases[] = {
      {"unzip", "before"}, {"unzip", "after"}, {"arj", "before"},
      {"arj", "after"},    {"unarj2", "before"}, {"unarj2", "after"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.when);
    program_ = MakeInstallation(At("inst"), false);
    std::string folder = At("inst/archivers/");
    fs::rename(folder + c.command, folder + c.command + ".real");
    std::string before = std::string(c.when) == "before" ? "kill -INT 0\n" : "";
    std::string after = std::string(c.when) == "after" ? "kill -INT 0\n" : "";
    WriteFile(folder + c.command, "#!/bin/sh\n" + before + "\"$0.real\" \"$@\"\nrc=$?\n" + after + "exit $rc\n");
    fs::permissions(folder + c.command, fs::perms::owner_all);
    MakeSources();
    RunAndInterrupt(std::chrono::microseconds(-1));
    ExpectNothingLost(c.command);
  }
}

}  // namespace
