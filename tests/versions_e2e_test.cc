// Older versions of a file are data: they convert as NAME;N where the target
// can hold that name, and where it cannot the conversion fails and the
// source stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

class VersionsTest : public InstalledProgramTest {
 protected:
  void FreshIn() {
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
  }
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

std::uint16_t Crc16(const std::string& bytes, std::size_t from, std::size_t count) {
  std::uint16_t crc = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// A ZOO archive as zoo keeps generations: the program's own writer makes
// REPORT.TX2, REPORT.TXT and GONE.TXT, and the entries are then patched the
// way zoo leaves them: the first becomes generation 1 of REPORT.TXT, the
// second the newest, generation 2, and GONE.TXT is deleted.
TEST_F(VersionsTest, ZooGenerationsConvertAsNameAndNameSemicolonN) {
  const std::string older(900, 'o'), newer = "the newest generation\n";
  WriteFile(At("tree/REPORT.TX2"), older);
  WriteFile(At("tree/REPORT.TXT"), newer);
  WriteFile(At("tree/GONE.TXT"), "deleted\n");
  FreshIn();
  RunResult r = RunProgram({At("inst/archivers/zoo"), "a", At("in/GEN"), "*"}, At("tree"));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  std::string zoo = ReadFile(At("in/GEN.ZOO"));
  auto u16 = [&zoo](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zoo[at]) | static_cast<unsigned char>(zoo[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  zoo[41] = static_cast<char>(zoo[41] | 0x80);  // generations on
  for (std::size_t pos = u32(24); u32(pos + 6) != 0; pos = u32(pos + 6)) {
    const std::string name = zoo.substr(pos + 38, zoo.find('\0', pos + 38) - pos - 38);
    const std::size_t variable = u16(pos + 51);
    ASSERT_EQ(variable, 10u) << name;  // no long name, no directory
    if (name == "REPORT.TX2") {
      zoo[pos + 38 + 9] = 'T';
      zoo[pos + 63] = static_cast<char>(0x80);
      zoo[pos + 64] = 1;
    } else if (name == "REPORT.TXT") {
      zoo[pos + 63] = static_cast<char>(0xC0);
      zoo[pos + 64] = 2;
    } else {
      ASSERT_EQ(name, "GONE.TXT");
      zoo[pos + 30] = 1;
    }
    zoo[pos + 54] = zoo[pos + 55] = 0;
    const std::uint16_t crc = Crc16(zoo, pos, 56 + variable);
    zoo[pos + 54] = static_cast<char>(crc);
    zoo[pos + 55] = static_cast<char>(crc >> 8);
  }
  WriteFile(At("in/GEN.ZOO"), zoo);

  r = Konvat({"GEN.ZOO", "zip"});
  ASSERT_EQ(StatusFields(r.Output)[At("in/GEN.ZOO")], "ok") << r.Output;
  fs::create_directories(At("look"));
  r = RunProgram({"/usr/bin/unzip", "-qq", "-V", At("in/GEN.ZIP"), "-d", At("look")});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::map<std::string, std::string> want = {{"REPORT.TXT;1", "f:" + older}, {"REPORT.TXT", "f:" + newer}};
  EXPECT_EQ(TreeContents(At("look")), want);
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
