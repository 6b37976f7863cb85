// The uc2 command on what only its own code reads and writes: members far
// larger than its buffers, archives that declare more than they hold, and
// the comments it exchanges with konvat2.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

const std::string kUc2 = KONVAT2_BUILD_DIR "/archivers/uc2";

void MakeDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

constexpr long kPeakLimitKib = 64 * 1024;

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

class Uc2CommandTest : public ScratchTest {};

// A member of 200 MiB, part text that repeats and part noise, packs and
// unpacks in a few MiB: nothing holds a member whole. The test writes the
// file a piece at a time, as the child's peak counts what it was forked
// from.
TEST_F(Uc2CommandTest, AMemberFarLargerThanTheBuffersPacksAndUnpacksInLittleMemory) {
  if (UnderSanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory distorts the peak";
  std::mt19937 random(3);
  std::string text;
  while (text.size() < 16384) text += "entry " + std::to_string(random() % 1000) + " of the list\r\n";
  text.resize(16384);
  std::string repeated;
  for (int k = 0; k < 60; ++k) repeated += text;
  MakeDir(At("src"));
  int fd = open(At("src/BIG.DAT").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string noise(65536, '\0');
  for (std::size_t written = 0; written < (std::size_t{200} << 20); written += noise.size() + repeated.size()) {
    for (char& c : noise) c = static_cast<char>(random());
    ASSERT_EQ(write(fd, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
    ASSERT_EQ(write(fd, repeated.data(), repeated.size()), static_cast<ssize_t>(repeated.size()));
  }
  close(fd);

  const RunResult pack = RunProgram({kUc2, "A", At("ARCHIVE"), "BIG.DAT"}, At("src"));
  ASSERT_EQ(pack.ExitCode, 0) << pack.Output;
  EXPECT_LT(pack.PeakKib, kPeakLimitKib);
  MakeDir(At("dst"));
  const RunResult unpack = RunProgram({kUc2, "x", At("ARCHIVE.UC2")}, At("dst"));
  ASSERT_EQ(unpack.ExitCode, 0) << unpack.Output;
  EXPECT_LT(unpack.PeakKib, kPeakLimitKib);
  const RunResult same = RunProgram({"cmp", At("src/BIG.DAT"), At("dst/BIG.DAT")});
  EXPECT_EQ(same.ExitCode, 0) << same.Output;
}

// 138 bytes whose one member, HUGE, declares 3 GiB over a stream of two
// bytes: the unpack fails at once with a line and allocates nothing of the
// kind.
TEST_F(Uc2CommandTest, AnArchiveDeclaringGigabytesFailsWithoutAllocatingThem) {
  const std::string bomb = FromHex(
      "5543321a7000000044c4b20100010000002300000094c000cb00c800006aa27a7f000100000000040001000000d8b166cc1833198b"
      "db41a2e9a265912144221289582466cc1933ea8c9d334ba68c1964c6983166dc1933c68d31637c9a3366901963c6983166cc1933c6"
      "8c3163cc9833668c1963c6983167cc40ef00205543321a7000000044c4b20100");
  WriteFile(At("BOMB.UC2"), bomb);
  MakeDir(At("dst"));
  const RunResult r = RunProgram({kUc2, "x", At("BOMB.UC2")}, At("dst"));
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_NE(r.Output.find("HUGE: compressed data ends before the stored length"), std::string::npos) << r.Output;
  if (!UnderSanitizer()) {
    EXPECT_LT(r.PeakKib, kPeakLimitKib);
  }
  EXPECT_FALSE(Exists(At("dst/HUGE")));
}

// The archive comment konvat2 hands over is stored, and handed back by the
// unpack; a file comment, which UC2 has no place for, fails the pack with
// a line naming it, and no archive is left.
TEST_F(Uc2CommandTest, CommentsAreStoredAndGivenBackOrRefused) {
  WriteFile(At("src/A.TXT"), "alpha\n");
  WriteFile(At("src/B.TXT"), "beta\n");
  const std::string comment = "Both files.\r\nAs they were.";
  WriteFile(At("in"), "konvat2 comments 1\nA " + std::to_string(comment.size()) + "\n" + comment + "\n");
  const std::vector<std::string> store = {"KONVAT2_COMMENTS_IN=" + At("in")};
  RunResult pack = RunProgram({kUc2, "A", At("ARCHIVE"), "A.TXT", "B.TXT"}, At("src"), store);
  ASSERT_EQ(pack.ExitCode, 0) << pack.Output;

  MakeDir(At("dst"));
  const RunResult unpack =
      RunProgram({kUc2, "x", At("ARCHIVE.UC2")}, At("dst"), {"KONVAT2_COMMENTS_OUT=" + At("out")});
  ASSERT_EQ(unpack.ExitCode, 0) << unpack.Output;
  EXPECT_EQ(ReadFile(At("out")), ReadFile(At("in")));
  EXPECT_EQ(ReadFile(At("dst/A.TXT")), "alpha\n");
  EXPECT_FALSE(Exists(At("dst/U$~COMM.TXT")));

  WriteFile(At("in"), "konvat2 comments 1\nF 5 4\nA.TXTnote\n");
  pack = RunProgram({kUc2, "A", At("OTHER"), "A.TXT", "B.TXT"}, At("src"), store);
  EXPECT_NE(pack.ExitCode, 0);
  EXPECT_NE(pack.Output.find("UC2 cannot hold the comment of A.TXT"), std::string::npos) << pack.Output;
  EXPECT_FALSE(Exists(At("OTHER.UC2")));
}

}  // namespace
