// Older versions of a file are data: they convert as NAME;N where the target
// can hold that name, and where it cannot the conversion fails and the
// source stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

class VersionsTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(At("tmp"));
    program_ = MakeInstallation(At("inst"), false);
  }
  RunResult Konvat(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, At("in"), {"TMPDIR=" + At("tmp"), "COMSPEC"});
  }
  void FreshIn() {
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
  }
  std::string program_;
};

// A RAR 3 archive with three versions of versioned.txt, which unar gives as
// versioned.txt, versioned.txt;1 and versioned.txt;2.
TEST_F(VersionsTest, RarFileVersionsConvertUnderTheirNames) {
  const std::string sample = std::string(KONVAT2_SAMPLES_DIR) + "/field/RAR/rarfile_rar3-versions.rar";
  if (!fs::exists(sample)) GTEST_SKIP() << "no sample " << sample;
  fs::create_directories(At("want"));
  RunResult r = RunProgram({"/usr/bin/unar", "-q", "-D", "-o", At("want"), sample});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const auto want = TreeContents(At("want"));
  ASSERT_EQ(want.size(), 3u);
  ASSERT_EQ(want.count("versioned.txt;2"), 1u);

  // ZIP is the issue's own case; ARJ and LZH go through other Debian tools,
  // ZOO and HPK through the program's own code.
  for (const char* target : {"zip", "arj", "lzh", "zoo", "hpk"}) {
    SCOPED_TRACE(target);
    FreshIn();
    fs::copy_file(sample, At("in/V.RAR"));
    fs::permissions(At("in/V.RAR"), fs::perms::owner_read | fs::perms::owner_write);
    r = Konvat({"V.RAR", target});
    ASSERT_EQ(StatusFields(r.Output)[At("in/V.RAR")], "ok") << r.Output;
    EXPECT_FALSE(Exists(At("in/V.RAR")));
    if (std::string(target) != "zip") continue;
    fs::create_directories(At("look"));
    r = RunProgram({"/usr/bin/unzip", "-qq", "-V", At("in/V.ZIP"), "-d", At("look")});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(TreeContents(At("look")), want);
  }
}

// UC2, ARC and PAK hold DOS names, which have no ';'.
TEST_F(VersionsTest, TargetsWithoutRoomForTheNameFailAndKeepTheSource) {
  WriteFile(At("tree/REV.TXT"), "the current version\n");
  WriteFile(At("tree/REV.TXT;1"), "the one before\n");
  for (const char* target : {"uc2", "arc", "pak"}) {
    SCOPED_TRACE(target);
    FreshIn();
    Shell("/usr/bin/zip -q -r " + Quote(At("in/SRC.ZIP")) + " .", At("tree"));
    const std::string source = ReadFile(At("in/SRC.ZIP"));
    RunResult r = Konvat({"SRC.ZIP", target});
    const std::string status = StatusFields(r.Output)[At("in/SRC.ZIP")];
    EXPECT_NE(status, "ok") << r.Output;
    EXPECT_FALSE(status.empty()) << r.Output;
    EXPECT_NE(r.Output.find("REV.TXT;1"), std::string::npos) << r.Output;
    EXPECT_EQ(ReadFile(At("in/SRC.ZIP")), source);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(At("in"))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"SRC.ZIP"});
    EXPECT_TRUE(fs::is_empty(At("tmp")));
  }
}

}  // namespace
