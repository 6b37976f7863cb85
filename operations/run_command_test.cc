// Running commands through the interpreter: real children, their results,
// the start failures and the message.
#include "operations/run_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error_state.h"
#include "common/number_text.h"
#include "tests/test_support.h"

namespace {

// Every test starts in its own scratch directory with the three variables unset, so RunCommand
// takes its path without COMSPEC unless the test sets one.
class RunCommandTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    environment_.Save({"COMSPEC", "KONVAT2_RECORD", "KONVAT2_RECORD_EXIT"});
    for (const char* name : {"COMSPEC", "KONVAT2_RECORD", "KONVAT2_RECORD_EXIT"}) unsetenv(name);
    ASSERT_EQ(chdir(Scratch().c_str()), 0);
    // A marker: RunCommand writes ErrorText only on failure, so this text must survive a result of
    // 0.
    ErrorText = "old message";
  }
  void TearDown() override {
    environment_.Restore();
    ScratchTest::TearDown();
  }
  // The recorder as the interpreter, writing into At("record").
  std::string UseRecorder() {
    std::string recorder = std::string(KONVAT2_TEST_TOOLS_DIR) + "/argv_recorder";
    setenv("COMSPEC", recorder.c_str(), 1);
    setenv("KONVAT2_RECORD", At("record").c_str(), 1);
    return recorder;
  }

 private:
  SavedEnvironment environment_;
};

struct ChildCase {
  const char* name;
  bool ownComspec;  // COMSPEC names a link to sh in the scratch directory; else unset
  const char* command;
  std::int32_t result;
};

TEST_F(RunCommandTest, RecordsTheResultOfARealChild) {
  // The blank in the link's name shows that COMSPEC is taken as one path and not split into words.
  ASSERT_EQ(symlink("/bin/sh", At("my sh").c_str()), 0);
  // By the shell's convention a child killed by signal 9 gives 128 + 9 = 137, and a command that
  // is not found gives 127.
  const ChildCase cases[] = {
      {"exit 0, COMSPEC unset", false, "exit 0", 0},
      {"exit 1", false, "exit 1", 1},
      {"exit 255", false, "exit 255", 255},
      {"killed by a signal", false, "kill -KILL $$", 128 + 9},
      {"exit 0 with COMSPEC set", true, "exit 0", 0},
      {"exit 7 with COMSPEC set", true, "exit 7", 7},
      {"a missing program", true, "./no-such-program", 127},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ownComspec) {
      setenv("COMSPEC", At("my sh").c_str(), 1);
    } else {
      unsetenv("COMSPEC");
    }
    // A value that no case expects, so that even a result of 0 must have been written by this
    // call.
    LastError = 12345;
    ErrorText = "old message";
    RunCommand(c.command);
    EXPECT_EQ(LastError, c.result);
    std::string shown = c.ownComspec ? At("my sh") : "/bin/sh";
    // For "exit 1" with COMSPEC unset this gives "1: EXEC-Fehler: /bin/sh /C exit 1".
    std::string expected = c.result == 0 ? "old message"
                                         : NumberText(c.result) + ": EXEC-Fehler: " + shown + " /C " + c.command;
    EXPECT_EQ(ErrorText.Str(), expected);
  }
}

TEST_F(RunCommandTest, TheInterpreterRunsTheCommandInTheCurrentDirectory) {
  // The quoted name, the redirection and the semicolon need a real shell. The last command decides
  // the result, so 0 also means that HOME or PATH reached the child.
  RunCommand("echo ran > 'marker file'; test -n \"$HOME$PATH\"");
  EXPECT_EQ(LastError, 0);
  EXPECT_EQ(ReadFile(At("marker file")), "ran\n");
}

struct StartFailureCase {
  const char* name;
  std::string comspec;
};

TEST_F(RunCommandTest, AnInterpreterThatCannotStartIsAStartError) {
  WriteFile(At("text"), "echo not a program\n");
  // The mode is set outright, whatever the umask left, so that no execute bit is present.
  ASSERT_EQ(chmod(At("text").c_str(), 0644), 0);
  const StartFailureCase cases[] = {
      {"COMSPEC empty: two blanks after EXEC-Fehler:", ""},
      {"COMSPEC names a missing file", At("no-such-shell")},
      {"COMSPEC names a file that is not executable", At("text")},
      {"COMSPEC names a directory", Scratch()},
  };
  for (const StartFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("COMSPEC", c.comspec.c_str(), 1);
    LastError = 0;
    RunCommand("echo ran > marker");
    EXPECT_NE(LastError, 0);
    // The number is taken from LastError because the code differs by case; the wording around it
    // must not.
    EXPECT_EQ(ErrorText.Str(), NumberText(LastError) + ": EXEC-Fehler: " + c.comspec + " /C echo ran > marker");
    // No marker means that a COMSPEC that fails to start is not replaced by /bin/sh.
    EXPECT_FALSE(Exists(At("marker")));
  }
  setenv("COMSPEC", At("no-such-shell").c_str(), 1);
  RunCommand("exit 0");
  EXPECT_EQ(LastError, 2) << "a missing interpreter is a file not found";
  setenv("COMSPEC", "", 1);
  RunCommand("exit 0");
  EXPECT_EQ(ErrorText.Str(), NumberText(LastError) + ": EXEC-Fehler:  /C exit 0");
}

TEST_F(RunCommandTest, AnEmptyCommandLineStartsTheInterpreterWithoutArguments) {
  std::string recorder = UseRecorder();
  RunCommand("");
  EXPECT_EQ(LastError, 0);
  EXPECT_EQ(ErrorText.Str(), "old message");
  std::vector<RecordedRun> runs = ReadRecordedRuns(At("record"));
  ASSERT_EQ(runs.size(), 1u);
  // The "/C " prefix is added only to a command that is not empty, so the child sees nothing but
  // its own name.
  EXPECT_EQ(runs[0].Argv, std::vector<std::string>{recorder});
  EXPECT_EQ(runs[0].Cwd, std::filesystem::canonical(Scratch()).string());

  setenv("KONVAT2_RECORD_EXIT", "4", 1);
  RunCommand("");
  EXPECT_EQ(LastError, 4);
  // The blank at the end stays because the message joins interpreter and arguments with one, even
  // when the arguments are empty.
  EXPECT_EQ(ErrorText.Str(), "4: EXEC-Fehler: " + recorder + " ");
}

// Linux has no limit that a cut command would serve: every command reaches
// the interpreter whole; only the message is bounded.
TEST_F(RunCommandTest, CommandsOfAnyLengthRunWhole) {
  std::string recorder = UseRecorder();
  setenv("KONVAT2_RECORD_EXIT", "1", 1);
  // With "/C " in front, 252 bytes make 255 and 253 make 256, so these two lie on either side of
  // the message's bound; 20000 is far beyond it.
  for (std::size_t length : {std::size_t{1}, std::size_t{252}, std::size_t{253}, std::size_t{255},
                             std::size_t{300}, std::size_t{20000}}) {
    SCOPED_TRACE("command of " + std::to_string(length) + " bytes");
    // Without this the record could still hold the previous round's run, and the count of one
    // below would not speak for this call.
    std::remove(At("record").c_str());
    std::string command;
    // Running through the alphabet makes a lost or shifted piece visible, and letters alone need
    // no quoting.
    for (std::size_t i = 0; i < length; ++i) command += static_cast<char>('a' + i % 26);
    RunCommand(command);
    EXPECT_EQ(LastError, 1);
    std::vector<RecordedRun> runs = ReadRecordedRuns(At("record"));
    ASSERT_EQ(runs.size(), 1u);
    // The child is handed "-c", while the message below keeps "/C".
    EXPECT_EQ(runs[0].Argv, (std::vector<std::string>{recorder, "-c", command}));
    std::string message = "1: EXEC-Fehler: " + recorder + " /C " + command;
    // substr leaves a shorter message whole, so one expectation serves the lengths on both sides
    // of the cut.
    EXPECT_EQ(ErrorText.Str(), message.substr(0, 255));
  }
}

}  // namespace
