// The check of every new archive: packers that lose, change or add a file
// while they exit 0 fail the conversion with the source untouched, and the
// one difference a format may show passes for that format only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

class CheckTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(At("tmp"));
    MakeFlatTree(At("tree"));
    fs::create_directories(At("tree/emptydir"));
  }
  // An installation whose command replaces the shipped one: the script runs
  // first in the directory being packed, then hands over to the real one.
  void InstallPacker(const std::string& command, const std::string& script) {
    program_ = MakeInstallation(At("inst"), false);
    std::string folder = At("inst/archivers/");
    fs::rename(folder + command, folder + command + ".real");
    WriteFile(folder + command, "#!/bin/sh\n" + script);
    fs::permissions(folder + command, fs::perms::owner_all);
  }
  RunResult Konvat(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, At("in"), {"TMPDIR=" + At("tmp"), "COMSPEC"});
  }
  void MakeSource() {
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    Shell("/usr/bin/zip -q -r -y " + Quote(At("in/SRC.ZIP")) + " .", At("tree"));
    source_ = ReadFile(At("in/SRC.ZIP"));
  }
  // The status field shows field, or the first part of a difference that
  // was written from the field on, with field on the line after it.
  void ExpectSourceKept(const RunResult& r, const std::string& field, const std::string& difference = "") {
    std::string shown = StatusFields(r.Output)[At("in/SRC.ZIP")];
    if (difference.empty()) {
      EXPECT_EQ(shown, field) << r.Output;
    } else {
      EXPECT_FALSE(shown.empty()) << r.Output;
      EXPECT_EQ(difference.substr(0, shown.size()), shown) << r.Output;
      EXPECT_NE(r.Output.find("\n" + field), std::string::npos) << r.Output;
    }
    EXPECT_EQ(ReadFile(At("in/SRC.ZIP")), source_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(At("in"))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"SRC.ZIP"}) << "nothing but the source is left";
    EXPECT_TRUE(fs::is_empty(At("tmp")));
  }
  std::string program_;
  std::string source_;
};

TEST_F(CheckTest, PackersThatExitZeroWithoutStoringWhatTheyGot) {
  const struct {
    const char* name;
    const char* script;
    const char* field;
    const char* difference;
  } kCases[] = {
      {"drops a file", "rm -f A.TXT\nexec \"$0.real\" \"$@\"\n", "error 1002", "missing A.TXT"},
      {"changes a byte, keeping the size",
       "printf 'X' | dd of=lower.txt bs=1 seek=3 conv=notrunc 2>/dev/null\nexec \"$0.real\" \"$@\"\n", "error 1002",
       "changed content lower.txt"},
      {"adds a file", "echo extra > EXTRA.TXT\nexec \"$0.real\" \"$@\"\n", "error 1002", "added EXTRA.TXT"},
      {"moves a file's time by an hour", "touch -r NODOT -d '-1 hour' NODOT\nexec \"$0.real\" \"$@\"\n",
       "error 1002", "changed time NODOT"},
      {"drops an empty directory", "rmdir emptydir\nexec \"$0.real\" \"$@\"\n", "error 1002", "missing emptydir"},
      {"stores nothing", "exit 0\n", "error 1000", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InstallPacker("arj", c.script);
    MakeSource();
    RunResult r = Konvat({"SRC.ZIP", "arj"});
    ExpectSourceKept(r, c.field, c.difference);
  }
}

TEST_F(CheckTest, AnHonestPackerPasses) {
  InstallPacker("arj", "exec \"$0.real\" \"$@\"\n");
  MakeSource();
  RunResult r = Konvat({"SRC.ZIP", "arj"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/SRC.ZIP")], "ok") << r.Output;
  EXPECT_TRUE(Exists(At("in/SRC.ARJ")));
  EXPECT_FALSE(Exists(At("in/SRC.ZIP")));
}

// ARC holds no directories: an ARC packer that leaves out an empty one loses
// no file, and only for ARC is that difference let pass.
TEST_F(CheckTest, OnlyFormatsWithoutDirectoriesMayLeaveOutAnEmptyOne) {
  RemoveAll(At("tree"));
  WriteFile(At("tree/A.TXT"), "a file\n");
  fs::create_directories(At("tree/emptydir"));
  InstallPacker("arc2", "rmdir emptydir\nexec \"$0.real\" \"$@\"\n");
  MakeSource();
  RunResult r = Konvat({"SRC.ZIP", "arc"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/SRC.ZIP")], "ok") << r.Output;
  EXPECT_TRUE(Exists(At("in/SRC.ARC")));

  InstallPacker("zip", "rmdir emptydir\nexec \"$0.real\" \"$@\"\n");
  MakeSource();
  r = Konvat({"SRC.ZIP", "zip", "-f"});
  ExpectSourceKept(r, "error 1002", "missing emptydir");
}

}  // namespace
