// Making directory paths and removing trees, on real directories, with the
// report of what could not be removed on the recording screen.
#include "operations/tree.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "common/error_state.h"
#include "host/console.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

class TreeTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    OpenRecordingConsole();
    ASSERT_EQ(chdir(Scratch().c_str()), 0);
  }
 public:
  // Rows 1..25 of the recording screen with their trailing blanks dropped.
  static std::vector<std::string> ScreenLines() {
    std::vector<std::string> rows;
    for (int row = 1; row <= kScreenRows; ++row) {
      std::string text = ScreenRow(row);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      rows.push_back(text);
    }
    return rows;
  }
  static void ExpectBlankScreen() {
    for (const std::string& row : ScreenLines()) EXPECT_EQ(row, "");
  }
};

// --- MakePath ---------------------------------------------------------------

TEST_F(TreeTest, MakePathCreatesEveryMissingLevelOutermostFirst) {
  const char* const paths[] = {"a/b/c", "d/e/", "f", "g//h"};
  for (const char* relative : paths) {
    SCOPED_TRACE(relative);
    LastError = 99;
    MakePath(relative);
    EXPECT_EQ(LastError, 0);
    EXPECT_TRUE(fs::is_directory(At(relative)));
  }
  LastError = 99;
  MakePath(At("x/y/z"));  // absolute: every level above the scratch directory exists
  EXPECT_EQ(LastError, 0);
  EXPECT_TRUE(fs::is_directory(At("x/y/z")));
  ExpectBlankScreen();
}

TEST_F(TreeTest, MakePathPassesOverLevelsThatExistOrCannotBeMade) {
  ASSERT_TRUE(fs::create_directories(At("a")));
  WriteFile(At("a/keep"), "k");
  MakePath("a/b");
  EXPECT_EQ(LastError, 0) << "the last attempt, a/b, succeeded";
  EXPECT_EQ(ReadFile(At("a/keep")), "k");

  MakePath("a/b");
  EXPECT_EQ(LastError, 80) << "the existing level's failed creation";
  EXPECT_TRUE(fs::is_directory(At("a/b")));

  WriteFile(At("file"), "f");
  MakePath("file/sub");
  EXPECT_NE(LastError, 0);
  EXPECT_EQ(ReadFile(At("file")), "f");
  ExpectBlankScreen();
}

TEST_F(TreeTest, MakePathOfNothingOrTheRootAttemptsNoCreation) {
  for (const char* path : {"", "/"}) {
    SCOPED_TRACE(std::string("path [") + path + "]");
    LastError = 42;
    MakePath(path);
    EXPECT_EQ(LastError, 42);
  }
}

TEST_F(TreeTest, MakePathTakesA255BytePathWithoutSeparatorAsItsLastLevel) {
  std::string path = At("p/");
  if (path.size() >= 200) GTEST_SKIP() << "scratch path too long for this case";
  path += std::string(255 - path.size(), 'q');
  ASSERT_EQ(path.size(), 255u);
  MakePath(path);
  EXPECT_EQ(LastError, 0);
  EXPECT_TRUE(fs::is_directory(path));
}

// --- RemoveTree -------------------------------------------------------------

TEST_F(TreeTest, RemoveTreeRemovesNestedDirectoriesAndReadOnlyFiles) {
  WriteFile(At("t/A.TXT"), "a");
  WriteFile(At("t/.hidden"), "h");
  WriteFile(At("t/my file *?.txt"), "b");
  WriteFile(At("t/empty"), "");
  WriteFile(At("t/ro top"), "r");
  WriteFile(At("t/sub/B.TXT"), "b");
  WriteFile(At("t/sub/deeper/ro"), "r");
  ASSERT_TRUE(fs::create_directories(At("t/sub/empty dir")));
  ASSERT_TRUE(fs::create_directories(At("t/..dots")));
  ASSERT_EQ(chmod(At("t/ro top").c_str(), 0444), 0);
  ASSERT_EQ(chmod(At("t/sub/deeper/ro").c_str(), 0400), 0);
  WriteFile(At("beside"), "stays");

  LastError = 99;
  RemoveTree("t");
  EXPECT_EQ(LastError, 0);
  EXPECT_FALSE(Exists(At("t")));
  EXPECT_EQ(ReadFile(At("beside")), "stays");
  ExpectBlankScreen();
}

TEST_F(TreeTest, RemoveTreeOfAnEmptyOrMissingDirectoryIsNoFailure) {
  ASSERT_TRUE(fs::create_directories(At("empty")));
  const char* const cases[] = {"empty", "missing", "missing/deeper", "empty"};
  for (const char* path : cases) {
    SCOPED_TRACE(path);
    LastError = 99;
    RemoveTree(path);
    EXPECT_EQ(LastError, 0);
    EXPECT_FALSE(Exists(At(path)));
  }
  LastError = 99;
  RemoveTree(At("gone") + "/");  // a trailing separator is dropped for the removal
  EXPECT_EQ(LastError, 0);
  ASSERT_TRUE(fs::create_directories(At("slash")));
  RemoveTree("slash/");
  EXPECT_EQ(LastError, 0);
  EXPECT_FALSE(Exists(At("slash")));
  ExpectBlankScreen();
}

TEST_F(TreeTest, RemoveTreeRemovesLinksAndNeverFollowsThem) {
  WriteFile(At("outside/dir/precious"), "p");
  WriteFile(At("outside/file"), "f");
  ASSERT_TRUE(fs::create_directories(At("t/sub")));
  ASSERT_EQ(symlink(At("outside/dir").c_str(), At("t/to dir").c_str()), 0);
  ASSERT_EQ(symlink(At("outside/file").c_str(), At("t/sub/to file").c_str()), 0);
  ASSERT_EQ(symlink("../../outside", At("t/sub/relative").c_str()), 0);
  ASSERT_EQ(symlink(At("nowhere").c_str(), At("t/dangling").c_str()), 0);
  ASSERT_EQ(chmod(At("outside/file").c_str(), 0444), 0);

  RemoveTree("t");
  EXPECT_EQ(LastError, 0);
  EXPECT_FALSE(Exists(At("t")));
  EXPECT_EQ(ReadFile(At("outside/dir/precious")), "p");
  EXPECT_EQ(ReadFile(At("outside/file")), "f");
  EXPECT_EQ(fs::status(At("outside/file")).permissions() & fs::perms::owner_write, fs::perms::none)
      << "the target's read-only bit is not touched through the link";
  ExpectBlankScreen();
}

// A FIFO is not listed by the search mask (it is a system entry), so it stays
// and keeps its directory and every directory above it, for root as well.
TEST_F(TreeTest, RemoveTreeReportsEachLevelLeftInnermostFirst) {
  WriteFile(At("top/a.txt"), "a");
  WriteFile(At("top/mid/b.txt"), "b");
  WriteFile(At("top/mid/low/c.txt"), "c");
  WriteFile(At("top/other/d.txt"), "d");
  ASSERT_EQ(mkfifo(At("top/mid/low/pipe").c_str(), 0600), 0);

  RemoveTree("top");
  EXPECT_EQ(LastError, 2) << "the probe of an existing directory finds no file";
  EXPECT_TRUE(Exists(At("top/mid/low/pipe")));
  for (const char* gone : {"top/a.txt", "top/mid/b.txt", "top/mid/low/c.txt", "top/other"}) {
    EXPECT_FALSE(Exists(At(gone))) << gone;
  }
  std::vector<std::string> expected(kScreenRows, "");
  expected[1] = "Could not erase directory top/mid/low";
  expected[3] = "Could not erase directory top/mid";
  expected[5] = "Could not erase directory top";
  EXPECT_EQ(ScreenLines(), expected);
  for (int row : {2, 4, 6}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(ScreenAttr(1, row), 12);
    EXPECT_EQ(ScreenAttr(29, row), 12);
  }
  EXPECT_EQ(CursorRow(), 7);
  EXPECT_EQ(CursorColumn(), 1);
  WriteText("after");
  EXPECT_EQ(ScreenAttr(1, 7), 7) << "the colour is light grey again";
}

TEST_F(TreeTest, RemoveTreeShowsAPathWithoutItsTrailingSeparator) {
  ASSERT_TRUE(fs::create_directories(At("top")));
  ASSERT_EQ(mkfifo(At("top/pipe").c_str(), 0600), 0);
  RemoveTree("top/");
  EXPECT_EQ(LastError, 2);
  EXPECT_EQ(ScreenLines()[1], "Could not erase directory top");
  EXPECT_EQ(ScreenLines()[2], "");
}

// A path cut to 255 bytes names something else. For a directory whose path
// has 255 bytes, the search pattern would be cut to the path itself, which
// lists that directory as its own entry, without end; and its probe would be
// the directory, which reads as left once it is gone.
TEST_F(TreeTest, RemoveTreeNeverActsOnAPathTheBoundWouldCut) {
  std::string top = At("top");
  if (top.size() > 200) GTEST_SKIP() << "scratch path too long for this case";
  std::string deep = top + "/" + std::string(255 - top.size() - 1, 'd');
  ASSERT_EQ(deep.size(), 255u);
  WriteFile(At("beside/file"), "b");

  ASSERT_TRUE(fs::create_directories(deep));
  WriteFile(top + "/a.txt", "a");
  RemoveTree(top);
  EXPECT_EQ(LastError, 0) << "an empty directory of 255 bytes is removed like any other";
  EXPECT_FALSE(Exists(top));
  ExpectBlankScreen();

  // Entries below such a directory cannot be named within 255 bytes: they
  // are left, and so are the levels above them, each reported.
  WriteFile(deep + "/x", "x");
  WriteFile(top + "/a.txt", "a");
  RemoveTree(top);
  EXPECT_EQ(LastError, 2);
  EXPECT_EQ(ReadFile(deep + "/x"), "x");
  EXPECT_FALSE(Exists(top + "/a.txt"));
  EXPECT_EQ(ScreenRow(2).substr(0, 26), "Could not erase directory ");
  EXPECT_EQ(ReadFile(At("beside/file")), "b");
}

// The result of RemoveTree for a user whom permissions stop: a directory
// without write permission keeps its file. Root passes such permissions, so
// as root the case runs in a child that has become nobody.
// Runs RemoveTree("top") as the user nobody when the test runs as root (root
// may erase anything), else as the user running the test; before it, prepare
// runs as that user too. Gives back LastError and the screen rows.
struct RemoveOutcome {
  std::int32_t Result = -1;
  std::vector<std::string> Rows;
};

RemoveOutcome RemoveTopAsUser(const std::string& scratch, const std::function<void()>& prepare,
                              const std::vector<std::string>& keepRootOwned) {
  RemoveOutcome outcome;
  if (geteuid() != 0) {
    prepare();
    RemoveTree("top");
    outcome.Result = LastError;
    outcome.Rows = TreeTest::ScreenLines();
    return outcome;
  }
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return outcome;
  chmod(scratch.c_str(), 0755);
  chown(scratch.c_str(), nobody->pw_uid, nobody->pw_gid);
  const std::string top = scratch + "/top";
  chown(top.c_str(), nobody->pw_uid, nobody->pw_gid);
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    bool keep = std::find(keepRootOwned.begin(), keepRootOwned.end(), e.path().string()) != keepRootOwned.end();
    if (!keep) lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  int pipefd[2];
  if (pipe(pipefd) != 0) return outcome;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
      _exit(3);
    }
    prepare();
    RemoveTree("top");
    std::string report = std::to_string(LastError) + "\n";
    for (const std::string& row : TreeTest::ScreenLines()) report += row + "\n";
    (void)!write(pipefd[1], report.data(), report.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return outcome;
  std::istringstream lines(report);
  std::string line;
  std::getline(lines, line);
  outcome.Result = static_cast<std::int32_t>(std::strtol(line.c_str(), nullptr, 10));
  while (std::getline(lines, line)) outcome.Rows.push_back(line);
  return outcome;
}

TEST_F(TreeTest, RemoveTreeReportsADirectoryWhoseEntriesCannotBeErased) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a directory of another user, so runs as root only";
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody to run the case as";
  WriteFile(At("top/free.txt"), "f");
  WriteFile(At("top/locked/stuck"), "s");
  WriteFile(At("top/locked/sub/deep"), "d");
  // top/locked stays root's: nobody can neither erase in it nor open it up.
  RemoveOutcome outcome = RemoveTopAsUser(Scratch(), [] {}, {At("top/locked"), At("top/locked/stuck")});

  EXPECT_EQ(outcome.Result, 2);
  EXPECT_TRUE(Exists(At("top/locked/stuck")));
  EXPECT_FALSE(Exists(At("top/locked/sub/deep"))) << "its own directory is writable";
  EXPECT_TRUE(fs::is_directory(At("top/locked/sub"))) << "but its parent keeps its entry";
  EXPECT_FALSE(Exists(At("top/free.txt")));
  std::vector<std::string> expected(kScreenRows, "");
  expected[1] = "Could not erase directory top/locked/sub";
  expected[3] = "Could not erase directory top/locked";
  expected[5] = "Could not erase directory top";
  EXPECT_EQ(outcome.Rows, expected);
}

TEST_F(TreeTest, RemoveTreeOpensUpReadOnlyDirectories) {
  if (geteuid() == 0 && getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody to run the case as";
  WriteFile(At("top/locked/stuck"), "s");
  WriteFile(At("top/locked/sub/deep"), "d");
  const std::string locked = At("top/locked");
  const std::string sub = At("top/locked/sub");
  // As an archiver leaves them: directories without their owner's write bit.
  RemoveOutcome outcome = RemoveTopAsUser(
      Scratch(),
      [&] {
        chmod(sub.c_str(), 0555);
        chmod(locked.c_str(), 0555);
      },
      {});
  EXPECT_EQ(outcome.Result, 0);
  EXPECT_FALSE(Exists(At("top")));
  EXPECT_EQ(outcome.Rows, std::vector<std::string>(kScreenRows, ""));
}

}  // namespace
