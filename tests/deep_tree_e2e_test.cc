// Trees deeper than a path can name: every walk of one, in konvat2 and in
// its archiver commands, goes without recursion and without joined paths,
// so such a tree converts or fails with a line, and nothing crashes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

class DeepTreeTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(At("tmp"));
    fs::create_directories(At("in"));
    program_ = MakeInstallation(At("inst"), false);
  }
  // A run bounded in time: a walk that loops fails the test instead of
  // hanging it.
  RunResult Konvat(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "900", program_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, At("in"), {"TMPDIR=" + At("tmp"), "COMSPEC"});
  }
  std::string Command(const std::string& name) { return At("inst/archivers/") + name; }
  // No crash, no sanitizer report, and a status for the archive.
  void ExpectAnOutcome(const RunResult& r, const std::string& source) {
    EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(0, 2000);
    EXPECT_EQ(r.Output.find("Sanitizer"), std::string::npos) << r.Output.substr(0, 2000);
    EXPECT_EQ(r.Output.find("runtime error"), std::string::npos) << r.Output.substr(0, 2000);
    EXPECT_FALSE(StatusFields(r.Output)[source].empty()) << r.Output.substr(0, 2000);
    EXPECT_TRUE(fs::is_empty(At("tmp")));
  }
  std::string program_;
};

// The contents of file at the bottom of a chain of levels directories "d".
std::string ReadDeep(const std::string& dir, int levels, const std::string& file) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd < 0) return "(no such level)";
  int in = openat(fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(fd);
  if (in < 0) return "(no such file)";
  std::string contents;
  char buffer[4096];
  for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) contents.append(buffer, static_cast<std::size_t>(n));
  close(in);
  return contents;
}

// 10,000 levels, a file at the bottom: PAK (the program's own code all the
// way) takes the tree and gives it back; zip stops at 2,047 levels, which
// the count of what it stored shows, so that conversion fails with the
// source kept.
TEST_F(DeepTreeTest, TenThousandLevelsConvertOrFailWithALine) {
  const int kLevels = 10000;
  MakeDeepTree(At("tree"), kLevels, "deep.txt", "at the bottom\n");
  RunResult made = RunProgram({Command("pak"), "a", "/I", At("in/DEEP"), "*"}, At("tree"));
  ASSERT_EQ(made.ExitCode, 0) << made.Output.substr(0, 2000);
  ASSERT_EQ(ReadDeep(At("tree"), kLevels, "deep.txt"), "at the bottom\n");
  RemoveAll(At("tree"));

  RunResult r = Konvat({"DEEP.PAK", "pak", "-f"});
  ExpectAnOutcome(r, At("in/DEEP.PAK"));
  ASSERT_EQ(StatusFields(r.Output)[At("in/DEEP.PAK")], "ok") << r.Output.substr(0, 2000);
  fs::create_directories(At("look"));
  RunResult unpacked = RunProgram({Command("pak"), "x", At("in/DEEP.PAK")}, At("look"));
  ASSERT_EQ(unpacked.ExitCode, 0) << unpacked.Output.substr(0, 2000);
  EXPECT_EQ(ReadDeep(At("look"), kLevels, "deep.txt"), "at the bottom\n");
  RemoveAll(At("look"));

  const std::string converted = ReadFile(At("in/DEEP.PAK"));
  r = Konvat({"DEEP.PAK", "zip"});
  ExpectAnOutcome(r, At("in/DEEP.PAK"));
  EXPECT_NE(StatusFields(r.Output)[At("in/DEEP.PAK")], "ok");
  EXPECT_EQ(ReadFile(At("in/DEEP.PAK")), converted);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(At("in"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"DEEP.PAK"});
}

// The unpack command once overflowed its stack walking what unar had
// extracted of a 2,000-level RAR archive; now the tree converts. HPK is the
// target since unzip takes minutes over such a tree.
TEST_F(DeepTreeTest, TwoThousandLevelsFromRarConvert) {
  const int kLevels = 2000;
  MakeDeepTree(At("tree"), kLevels, "deep.txt", "at the bottom\n");
  RunResult made = RunProgram({Command("rar"), "a", "-r", At("in/DEEP"), "*"}, At("tree"));
  ASSERT_EQ(made.ExitCode, 0) << made.Output.substr(0, 2000);
  RemoveAll(At("tree"));

  RunResult r = Konvat({"DEEP.RAR", "hpk"});
  ExpectAnOutcome(r, At("in/DEEP.RAR"));
  ASSERT_EQ(StatusFields(r.Output)[At("in/DEEP.RAR")], "ok") << r.Output.substr(0, 2000);
  fs::create_directories(At("look"));
  RunResult unpacked = RunProgram({Command("hpack"), "x", At("in/DEEP.HPK")}, At("look"));
  ASSERT_EQ(unpacked.ExitCode, 0) << unpacked.Output.substr(0, 2000);
  EXPECT_EQ(ReadDeep(At("look"), kLevels, "deep.txt"), "at the bottom\n");
}

}  // namespace
