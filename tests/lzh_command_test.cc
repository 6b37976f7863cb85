// The lh command on its own: the file comments it hands to konvat2 and
// stores for it, and its memory, bounded whatever a member's size.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/crc.h"
#include "tests/test_support.h"

namespace {

const std::string kLh = KONVAT2_BUILD_DIR "/archivers/lh";
const std::string kSamples = KONVAT2_SAMPLES_DIR;

// The exchange file of comments.h, written out here as konvat2 writes it:
// the archive comment, then the file comments sorted by name.
std::string Exchange(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string text = "konvat2 comments 1\n";
  if (!archive.empty()) text += "A " + std::to_string(archive.size()) + "\n" + archive + "\n";
  for (const auto& [name, comment] : files)
    text += "F " + std::to_string(name.size()) + " " + std::to_string(comment.size()) + "\n" + name + comment + "\n";
  return text;
}

class LzhCommandTest : public ScratchTest {};

TEST_F(LzhCommandTest, FileCommentsGoOutAndComeBackIn) {
  struct Case {
    const char* sample;
    const char* name;
    const char* comment;
  };
  // The Amiga form after a 0 in the name field, at levels 1 and 0.
  const Case cases[] = {{"field/LZH/delharc_comment.lzh", "LhA.guide", "Hello, I am a comment!"},
                        {"field/LZH/morphos_h0_metadata.lzh", "metadata.txt", "This is a comment on the file."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const std::string sample = kSamples + "/" + c.sample;
    if (!Exists(sample)) GTEST_SKIP() << "no samples folder at " << kSamples;
    const std::string expected = Exchange("", {{c.name, c.comment}});
    const std::string first = At("first"), second = At("second"), comments = At("out.comments");
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    RunResult r = RunProgram({kLh, "x", "/m", sample, "*"}, first, {"KONVAT2_COMMENTS_OUT=" + comments});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(ReadFile(comments), expected);

    // Stored again from the exchange file, read again by the command and by lhasa.
    r = RunProgram({kLh, "a", "/s", At("NEW"), "*"}, first, {"KONVAT2_COMMENTS_IN=" + comments});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    RemoveAll(comments);
    r = RunProgram({kLh, "x", "/m", At("NEW.LZH"), "*"}, second, {"KONVAT2_COMMENTS_OUT=" + comments});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(ReadFile(comments), expected);
    EXPECT_EQ(ReadFile(second + "/" + c.name), ReadFile(first + "/" + c.name));
    if (Exists("/usr/bin/lhasa")) {
      RunResult tested = RunProgram({"/usr/bin/lhasa", "t", At("NEW.LZH")});
      EXPECT_EQ(tested.ExitCode, 0) << tested.Output;
    }
    RemoveAll(first);
    RemoveAll(second);
    RemoveAll(comments);
    RemoveAll(At("NEW.LZH"));
  }

  // An unpack says it looked even where there are no comments.
  WriteFile(At("plain/a.txt"), "a");
  RunResult r = RunProgram({kLh, "a", "/s", At("PLAIN"), "*"}, At("plain"));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  WriteFile(At("out/.keep"), "");
  r = RunProgram({kLh, "x", "/m", At("PLAIN.LZH"), "*"}, At("out"), {"KONVAT2_COMMENTS_OUT=" + At("none.comments")});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(ReadFile(At("none.comments")), Exchange("", {}));

  // LZH has no archive comment: asked to store one, the pack fails and
  // leaves nothing.
  WriteFile(At("archive.comments"), Exchange("the archive's", {{"a.txt", "a's"}}));
  r = RunProgram({kLh, "a", "/s", At("NEW"), "*"}, At("plain"), {"KONVAT2_COMMENTS_IN=" + At("archive.comments")});
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "lh: cannot create " + At("NEW.LZH") + ": LZH cannot hold an archive comment\n");
  EXPECT_FALSE(Exists(At("NEW.LZH")));
}

constexpr long kPeakLimitKib = 64 * 1024;

// size bytes that pack partly: 256 random bytes at the start of every 4 KiB,
// each run coming back 16 KiB later; zeros between.
void WriteLargeFile(const std::string& path, std::uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::uint64_t at = 0; at < size; at += chunk.size()) {
    std::fill(chunk.begin(), chunk.end(), 0);
    for (std::size_t block = 0; block < chunk.size() / 4096; ++block) {
      const std::uint64_t n = (at / 4096) + block;
      std::mt19937 random(static_cast<std::uint32_t>(n / 16 * 4 + n % 4));
      for (std::size_t i = 0; i < 256; ++i) chunk[block * 4096 + i] = static_cast<std::uint8_t>(random());
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    ASSERT_EQ(std::fwrite(chunk.data(), 1, n, f), n);
  }
  ASSERT_EQ(std::fclose(f), 0);
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa), nb = std::fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && std::equal(ba.begin(), ba.begin() + static_cast<long>(na), bb.begin());
    if (na == 0) break;
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

TEST_F(LzhCommandTest, MemoryStaysBoundedWhateverTheMemberSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory distorts the figure";
#endif
  // A member of 256 MiB packed and unpacked, each run under 64 MB.
  constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
  ASSERT_EQ(mkdir(At("in").c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(WriteLargeFile(At("in/big.bin"), kSize));
  RunResult packed = RunProgram({kLh, "a", "/s", At("BIG"), "*"}, At("in"));
  ASSERT_EQ(packed.ExitCode, 0) << packed.Output;
  EXPECT_LT(packed.PeakKib, kPeakLimitKib);
  WriteFile(At("out/.keep"), "");
  RunResult unpacked = RunProgram({kLh, "x", "/m", At("BIG.LZH"), "*"}, At("out"));
  ASSERT_EQ(unpacked.ExitCode, 0) << unpacked.Output;
  EXPECT_LT(unpacked.PeakKib, kPeakLimitKib);
  EXPECT_TRUE(SameFiles(At("in/big.bin"), At("out/big.bin")));
  RemoveAll(At("in"));
  RemoveAll(At("out"));

  // A small archive whose member says it is 3 GiB: the data ends early, and
  // nothing of that size is ever held.
  codec::Member zeros;
  zeros.name = "bomb.bin";
  zeros.data.assign(1 << 20, 0);
  codec::WriteResult w = codec::WriteLzh({zeros});
  ASSERT_TRUE(w.ok()) << w.error;
  ASSERT_EQ(std::string(w.bytes.begin() + 2, w.bytes.begin() + 7), "-lh5-");
  const std::uint32_t declared = 3u << 30;
  for (int b = 0; b < 4; ++b) w.bytes[11 + b] = static_cast<std::uint8_t>(declared >> (8 * b));
  // The header CRC of the 0x00 extended header, the first, taken with its field 0.
  const std::size_t header = w.bytes[0] | w.bytes[1] << 8;
  w.bytes[27] = w.bytes[28] = 0;
  const std::uint16_t crc = codec::Crc16(codec::ByteView(w.bytes).subspan(0, header));
  w.bytes[27] = static_cast<std::uint8_t>(crc);
  w.bytes[28] = static_cast<std::uint8_t>(crc >> 8);
  WriteFile(At("BOMB.LZH"), std::string(w.bytes.begin(), w.bytes.end()));
  WriteFile(At("bomb/.keep"), "");
  RunResult bomb = RunProgram({kLh, "x", "/m", At("BOMB.LZH"), "*"}, At("bomb"));
  EXPECT_NE(bomb.ExitCode, 0);
  EXPECT_NE(bomb.Output.find("LZH data ends early"), std::string::npos) << bomb.Output;
  EXPECT_LT(bomb.PeakKib, kPeakLimitKib);
}

}  // namespace
