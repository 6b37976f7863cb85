// The ARC, PAK and RAR commands: in bounded memory (a member of a few
// hundred MiB goes in and comes out again with a small peak resident size,
// an archive that declares a huge member fails at once), and with the
// comments konvat2 hands them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

const std::string kArchivers = KONVAT2_BUILD_DIR "/archivers";

// The peak resident size a process may reach, in KiB.
constexpr long kPeakLimit = 64 * 1024;

// size bytes in blocks of 64 KiB: mostly runs of random length, one block
// in eight word text, one in 32 random bytes. The runs keep the crunching
// fast; the text and the random bytes make the LZW tables fill and change,
// and leave a member that is neither tiny nor stored.
void WriteMixedFile(const std::string& path, std::uint64_t size) {
  static const char* const kWords[] = {"member ", "archive ", "header ", "packed\r\n", "the ", "a ",
                                       "size ",   "crunched ", "table ",  "of ",        "old ", "code "};
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::uint32_t x = 2463534242u;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  constexpr std::size_t kBlock = 1 << 16;
  std::string block;
  for (std::uint64_t n = 0, done = 0; done < size; ++n, done += block.size()) {
    block.clear();
    if (n % 32 == 31) {
      while (block.size() < kBlock) block.push_back(static_cast<char>(next()));
    } else if (n % 8 == 7) {
      while (block.size() < kBlock) block += kWords[next() % 12];
    } else {
      while (block.size() < kBlock) block.append(100 + next() % 156, static_cast<char>(next()));
    }
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done)));
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

bool SameFiles(const std::string& a, const std::string& b) {
  return RunProgram({"cmp", "-s", a, b}).ExitCode == 0;
}

class ArcPakRarCommandTest : public ScratchTest {};

struct Format {
  const char* name;
  std::vector<std::string> pack;    // the command's words before ARCHIVE FILES
  std::vector<std::string> unpack;  // before ARCHIVE
  bool measure_unpack;              // RAR is unpacked by Debian's tools
};

const Format kFormats[] = {
    {"ARC", {"arc2", "a"}, {"arc2", "-x"}, true},
    {"PAK", {"pak", "a"}, {"pak", "e", "/i"}, true},
    {"RAR", {"rar", "a"}, {"rar", "x", "-std", "-c-", "-o-"}, false},
};

// A member of 256 MiB, packed and unpacked: no command holds it.
TEST_F(ArcPakRarCommandTest, ALargeMemberStaysOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory distorts the peak";
#endif
  const std::string source = At("src");
  RunProgram({"mkdir", "-p", source});
  WriteMixedFile(source + "/BIG.DAT", 256ull << 20);
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const std::string out = At(std::string("out-") + f.name), back = At(std::string("back-") + f.name);
    RunProgram({"mkdir", "-p", out, back});
    std::vector<std::string> pack = f.pack;
    pack[0] = kArchivers + "/" + pack[0];
    pack.push_back(out + "/BIG");
    pack.push_back("BIG.DAT");
    const RunResult packed = RunProgram(pack, source);
    EXPECT_EQ(packed.ExitCode, 0);
    EXPECT_LT(packed.PeakKib, kPeakLimit) << "packing";

    std::vector<std::string> unpack = f.unpack;
    unpack[0] = kArchivers + "/" + unpack[0];
    unpack.push_back(out + "/BIG." + f.name);
    const RunResult unpacked = RunProgram(unpack, back);
    EXPECT_EQ(unpacked.ExitCode, 0);
    if (f.measure_unpack) {
      EXPECT_LT(unpacked.PeakKib, kPeakLimit) << "unpacking";
    }
    EXPECT_TRUE(SameFiles(source + "/BIG.DAT", back + "/BIG.DAT"));
    RemoveAll(out);
    RemoveAll(back);
  }
}

// Headers that declare a member of almost 4 GiB over a few bytes of data:
// the unpack fails at once, allocating nothing of that size.
TEST_F(ArcPakRarCommandTest, ADeclaredSizeIsNoAllocation) {
  struct Bomb {
    const char* what;
    int method;
    std::string packed;
  };
  const Bomb bombs[] = {
      {"stored", 2, "abc"},
      {"RLE90 runs", 3, std::string("A\x90\xFF", 3)},
      {"crunched", 8, std::string("\x0C\x41\x00", 3)},
  };
  for (const Bomb& b : bombs) {
    SCOPED_TRACE(b.what);
    std::string archive = "\x1A";
    archive.push_back(static_cast<char>(b.method));
    archive += std::string("BOMB.DAT") + std::string(5, '\0');
    auto put32 = [&archive](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) archive.push_back(static_cast<char>(v >> (8 * i)));
    };
    put32(static_cast<std::uint32_t>(b.packed.size()));
    archive += std::string("\x21\x00\x00\x00\x00\x00", 6);  // date, time, CRC
    put32(0xFFFFFFF0u);
    archive += b.packed;
    archive += std::string("\x1A\x00\xFE\x02\x01\x00\x00\x00\x00\x00\xFE\x00", 12);
    WriteFile(At("BOMB.PAK"), archive);
    RunProgram({"mkdir", "-p", At("out")});
    const RunResult m = RunProgram({kArchivers + "/pak", "e", "/i", At("BOMB.PAK")}, At("out"));
    EXPECT_NE(m.ExitCode, 0);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(m.PeakKib, kPeakLimit);
#endif
    RemoveAll(At("out"));
  }
}

// The exchange file of comments.h for an archive comment and the comment of
// A.TXT.
const std::string kComments = std::string("konvat2 comments 1\n") + "A 12\nabout it all\n" + "F 5 9\nA.TXTline\r\ntwo\n";

// pak stores the comments konvat2 names and gives them back on unpacking;
// arc2 and rar cannot hold them and fail with a line that names one.
TEST_F(ArcPakRarCommandTest, CommentsGoInAndComeOut) {
  const std::string source = At("src");
  WriteFile(source + "/A.TXT", "a");
  WriteFile(source + "/B.TXT", "b");
  WriteFile(At("in"), kComments);
  RunProgram({"mkdir", "-p", At("out"), At("back")});
  const std::vector<std::string> env = {"KONVAT2_COMMENTS_IN=" + At("in")};
  RunResult packed = RunProgram({kArchivers + "/pak", "a", At("out/C"), "A.TXT", "B.TXT"}, source, env);
  ASSERT_EQ(packed.ExitCode, 0) << packed.Output;
  const std::string archive = ReadFile(At("out/C.PAK"));
  EXPECT_NE(archive.find(std::string("\xFE\x01\x00\x00\x0C\x00\x00\x00" "about it all", 20)), std::string::npos);
  RunResult unpacked =
      RunProgram({kArchivers + "/pak", "e", "/i", At("out/C.PAK")}, At("back"), {"KONVAT2_COMMENTS_OUT=" + At("got")});
  ASSERT_EQ(unpacked.ExitCode, 0) << unpacked.Output;
  EXPECT_EQ(ReadFile(At("got")), kComments);
  EXPECT_EQ(ReadFile(At("back/A.TXT")), "a");

  const struct {
    const char* command;
    std::string expected;
  } refusals[] = {
      {"arc2", "ARC cannot hold the archive comment"},
      {"rar", "RAR cannot hold the archive comment"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.command);
    const std::string target = At(std::string("refused-") + r.command);
    RunProgram({"mkdir", "-p", target});
    RunResult run = RunProgram({kArchivers + "/" + r.command, "a", target + "/C", "A.TXT"}, source, env);
    EXPECT_NE(run.ExitCode, 0);
    EXPECT_NE(run.Output.find(r.expected), std::string::npos) << run.Output;
    EXPECT_EQ(std::count(run.Output.begin(), run.Output.end(), '\n'), 1) << run.Output;
    // Nothing is left where the archive was to be.
    EXPECT_EQ(RunProgram({"find", target, "-mindepth", "1"}).Output, "");
  }
}

}  // namespace
