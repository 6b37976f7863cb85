// The hpack and sqz commands in bounded memory: a member far larger than the
// limit packs and unpacks with a peak resident size under it, and an archive
// that declares a huge member from a few bytes fails without taking it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

const std::string kArchivers = KONVAT2_BUILD_DIR "/archivers";
constexpr long kLimitKiB = 64 * 1024;

bool Succeeded(const RunResult& r) { return r.ExitCode == 0; }

// Partly compressible data: each random KiB is repeated sixteen times.
void WriteBlocks(std::FILE* out, std::uint64_t size) {
  std::mt19937 random(7);
  std::vector<unsigned char> block(1024);
  for (std::uint64_t written = 0; written < size; written += 16 * block.size()) {
    for (unsigned char& b : block) b = static_cast<unsigned char>(random());
    for (int k = 0; k < 16; ++k) std::fwrite(block.data(), 1, block.size(), out);
  }
}

// Compares two files a piece at a time.
bool SameFile(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> x(1 << 16), y(1 << 16);
  while (same) {
    const std::size_t n = std::fread(x.data(), 1, x.size(), fa);
    same = std::fread(y.data(), 1, y.size(), fb) == n && std::equal(x.begin(), x.begin() + n, y.begin());
    if (n == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

struct Format {
  const char* command;
  const char* pack;     // the command's pack verb
  const char* archive;  // what the pack makes of the name "ARCH"
  const char* extract;
};

const Format kFormats[] = {
    {"hpack", "a", "ARCH.HPK", "x"},
    {"sqz", "a", "ARCH.SQZ", "x"},
};

class BoundedMemory : public ScratchTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory distorts resident sizes";
#endif
    ScratchTest::SetUp();
  }
};

TEST_F(BoundedMemory, AMemberOfHundredsOfMegabytesPacksAndUnpacks) {
  const std::uint64_t kSize = std::uint64_t{128} << 20;
  RemoveAll(At("in"));
  WriteFile(At("in/BIG.DAT"), "");
  std::FILE* big = std::fopen(At("in/BIG.DAT").c_str(), "wb");
  ASSERT_NE(big, nullptr);
  WriteBlocks(big, kSize);
  ASSERT_EQ(std::fclose(big), 0);
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.command);
    const std::string program = kArchivers + "/" + f.command;
    RunResult packed = RunProgram({program, f.pack, "ARCH", "BIG.DAT"}, At("in"));
    ASSERT_TRUE(Succeeded(packed));
    EXPECT_LT(packed.PeakKib, kLimitKiB);
    const std::string out = At(std::string("out-") + f.command);
    WriteFile(out + "/.keep", "");
    RunResult unpacked = RunProgram({program, f.extract, At(std::string("in/") + f.archive)}, out);
    ASSERT_TRUE(Succeeded(unpacked));
    EXPECT_LT(unpacked.PeakKib, kLimitKiB);
    EXPECT_TRUE(SameFile(At("in/BIG.DAT"), out + "/BIG.DAT"));
    RemoveAll(out);
    RemoveAll(At(std::string("in/") + f.archive));
  }
}

std::uint16_t Crc16(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// A member of 70,000 bytes packed, then its size in the archive set to
// 3 GiB: the unpack fails, fast and small, and leaves no file behind.
TEST_F(BoundedMemory, ADeclaredHugeSizeIsNoAllocation) {
  WriteFile(At("in/BIG.TXT"), std::string(70000, 'a'));
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.command);
    const std::string program = kArchivers + "/" + f.command;
    ASSERT_TRUE(Succeeded(RunProgram({program, f.pack, "ARCH", "BIG.TXT"}, At("in"))));
    const std::string path = At(std::string("in/") + f.archive);
    std::string archive = ReadFile(path);
    if (std::string(f.command) == "hpack") {
      // The one file record's LONG fileLen, then the directory's CRC-16.
      const std::size_t end = archive.size() - 5;
      const std::size_t size = static_cast<unsigned char>(archive[end - 4]) << 8 |
                               static_cast<unsigned char>(archive[end - 3]);
      const std::size_t block = end - 10 - size;
      const int code = static_cast<unsigned char>(archive[block]) >> 4 & 3;
      const std::size_t sized[] = {0, 2, 3, 6};
      archive[block + 2 + sized[code] + 4] = '\xC0';
      const std::uint16_t crc = Crc16(archive.substr(block, end - 2 - block));
      archive[end - 2] = static_cast<char>(crc >> 8);
      archive[end - 1] = static_cast<char>(crc);
    } else {
      // The member's original size, then its header checksum.
      const std::size_t header = 8;
      archive[header + 2 + 5 + 3] = '\xC0';
      unsigned sum = 0;
      for (int i = 0; i < static_cast<unsigned char>(archive[header]); ++i) {
        sum += static_cast<unsigned char>(archive[header + 2 + i]);
      }
      archive[header + 1] = static_cast<char>(sum);
    }
    WriteFile(path, archive);
    const std::string out = At(std::string("bomb-") + f.command);
    WriteFile(out + "/.keep", "");
    RunResult unpacked = RunProgram({program, f.extract, path}, out);
    EXPECT_TRUE(unpacked.Signal == 0 && unpacked.ExitCode != 0);
    EXPECT_LT(unpacked.PeakKib, kLimitKiB);
    EXPECT_FALSE(Exists(out + "/BIG.TXT"));
  }
}

}  // namespace
