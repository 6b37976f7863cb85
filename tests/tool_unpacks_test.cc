// The unpack commands over Debian's tools (unzip, unarj2, rar): a member of
// some hundred MiB goes through in bounded memory, an archive that declares
// more than it holds fails at once, and the comments the archive keeps are
// handed to konvat2 in the exchange file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

const std::string kArchivers = KONVAT2_BUILD_DIR "/archivers";
const std::string kSamples = KONVAT2_SAMPLES_DIR;

// Partly compressible data: runs of text between runs of noise.
void WriteBigFile(const std::string& path, std::uint64_t size) {
  std::ofstream file(path, std::ios::binary);
  std::string text, noise(1 << 16, '\0');
  while (text.size() < noise.size()) text += "a line of text that packs well, " + std::to_string(text.size()) + "\n";
  text.resize(noise.size());
  std::uint32_t state = 2026;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  for (std::uint64_t at = 0; at < size; at += noise.size()) {
    const std::string& piece = (at / noise.size()) % 2 == 0 ? text : noise;
    file.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), size - at)));
  }
}

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

std::uint32_t Crc32(std::string_view data, std::uint32_t crc = 0) {
  static const std::vector<std::uint32_t> table = [] {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char c : data) crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// A RAR 1.5-4 block with its header check.
std::string RarBlock(std::uint8_t type, std::uint16_t flags, const std::string& fields) {
  std::string head(1, static_cast<char>(type));
  Put16(head, flags);
  Put16(head, static_cast<std::uint32_t>(fields.size() + 7));
  head += fields;
  std::string out;
  Put16(out, Crc32(head) & 0xFFFF);
  return out + head;
}

// The file header of a stored RAR member of size bytes whose data has crc.
std::string RarFileHeader(const std::string& name, std::uint32_t size, std::uint32_t crc) {
  std::string fields;
  Put32(fields, size);
  Put32(fields, size);
  fields.push_back(2);
  Put32(fields, crc);
  Put32(fields, 0x1CCF6000);
  fields.push_back(20);
  fields.push_back(0x30);
  Put16(fields, static_cast<std::uint32_t>(name.size()));
  Put32(fields, 0x20);
  return RarBlock(0x74, 0x8000, fields + name);
}

// A stored RAR archive of the file at path, written a piece at a time.
void WriteStoredRar(const std::string& archive, const std::string& path, const std::string& name) {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  {
    std::ifstream in(path, std::ios::binary);
    std::string piece(1 << 16, '\0');
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      crc = Crc32(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())), crc);
      size += static_cast<std::uint64_t>(in.gcount());
    }
  }
  std::ofstream out(archive, std::ios::binary);
  out << std::string("Rar!\x1a\x07\x00", 7) << RarBlock(0x73, 0, std::string(6, '\0'))
      << RarFileHeader(name, static_cast<std::uint32_t>(size), crc);
  std::ifstream in(path, std::ios::binary);
  out << in.rdbuf();
  out << RarBlock(0x7B, 0, "");
}

constexpr long kBoundKib = 64 * 1024;

class ToolUnpackTest : public ScratchTest {};

// What the commands themselves hold of a member is a buffer, whatever its
// size: the listing seeks over the data, a self-extractor's archive is cut
// out through one buffer. The Debian tools' peaks count too (wait4 gives
// the largest), and they stay below the bound as well.
TEST_F(ToolUnpackTest, AMemberOfHundredsOfMiBInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory distorts resident sizes";
#endif
  constexpr std::uint64_t kSize = 200u << 20;
  const std::string big = At("in/big.bin");
  RunProgram({"/bin/mkdir", "-p", At("in")});
  WriteBigFile(big, kSize);
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", "-0", At("big.zip"), "big.bin"}, At("in")).ExitCode, 0);
  ASSERT_EQ(RunProgram({"/usr/bin/arj", "a", "-y", "-m0", At("big.arj"), "big.bin"}, At("in")).ExitCode, 0);
  WriteStoredRar(At("big.rar"), big, "big.bin");
  // The ARJ behind a program of 4 KiB, as a self-extractor keeps it.
  {
    std::ofstream sfx(At("big.exe"), std::ios::binary);
    std::string program(4096, '\x90');
    program[0] = 'M';
    program[1] = 'Z';
    sfx << program;
    std::ifstream arj(At("big.arj"), std::ios::binary);
    sfx << arj.rdbuf();
  }
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
  } cases[] = {
      {"zip", {kArchivers + "/unzip", "-o", At("big.zip")}, {}},
      {"arj", {kArchivers + "/unarj2", "x", At("big.arj")}, {}},
      {"rar", {kArchivers + "/rar", "x", "-o+", At("big.rar")}, {}},
      {"arj self-extractor", {kArchivers + "/unarj2", "x", At("big.exe")}, {"KONVAT2_PROGRAM_IN_FRONT=4096"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = At(std::string("out-") + c.name);
    RunProgram({"/bin/mkdir", "-p", out});
    const RunResult run = RunProgram(c.argv, out, c.env);
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    // The tools check the data by its CRC; here only that it all came out.
    struct stat st {};
    ASSERT_EQ(stat((out + "/big.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kSize);
    EXPECT_LT(run.PeakKib, kBoundKib) << "peak " << run.PeakKib << " KiB";
    RecordProperty(std::string("peak_kib_") + c.name, std::to_string(run.PeakKib));
    RemoveAll(out);
  }
}

// An archive of a few hundred bytes that declares a member of 3 GiB is
// refused by its listing at once: nothing is allocated or read by the size.
TEST_F(ToolUnpackTest, AnArchiveDeclaringMoreThanItHoldsFailsAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory distorts resident sizes";
#endif
  constexpr std::uint32_t kHuge = 0xC0000000;
  std::string zip;
  Put32(zip, 0x04034b50);
  for (std::uint32_t v : {10u, 0u, 0u, 0u, 0x5800u}) Put16(zip, v);
  for (std::uint32_t v : {0u, kHuge, kHuge}) Put32(zip, v);
  Put16(zip, 1);
  Put16(zip, 0);
  zip += "a" "hello";
  const std::uint32_t central = static_cast<std::uint32_t>(zip.size());
  Put32(zip, 0x02014b50);
  for (std::uint32_t v : {0x031Eu, 10u, 0u, 0u, 0u, 0x5800u}) Put16(zip, v);
  for (std::uint32_t v : {0u, kHuge, kHuge}) Put32(zip, v);
  for (std::uint32_t v : {1u, 0u, 0u, 0u, 0u}) Put16(zip, v);
  Put32(zip, 0100644u << 16);
  Put32(zip, 0);
  zip += "a";
  const std::uint32_t central_size = static_cast<std::uint32_t>(zip.size()) - central;
  Put32(zip, 0x06054b50);
  for (std::uint32_t v : {0u, 0u, 1u, 1u}) Put16(zip, v);
  Put32(zip, central_size);
  Put32(zip, central);
  Put16(zip, 0);
  // The central directory declared larger than the whole file.
  std::string zip_directory = zip;
  zip_directory[zip_directory.size() - 10] = '\xFF';
  zip_directory[zip_directory.size() - 9] = '\xFF';
  zip_directory[zip_directory.size() - 8] = '\xFF';
  zip_directory[zip_directory.size() - 7] = '\x7F';
  const std::string rar =
      std::string("Rar!\x1a\x07\x00", 7) + RarBlock(0x73, 0, std::string(6, '\0')) + RarFileHeader("a", kHuge, 0);
  // A RAR 5 header whose size field says 2^40 bytes.
  std::string rar5("Rar!\x1a\x07\x01\x00", 8);
  const std::string size_field = "\x80\x80\x80\x80\x80\x20";
  std::string header = size_field + std::string("\x01\x00\x00", 3);
  Put32(rar5, Crc32(header));
  rar5 += header;
  struct Case {
    const char* name;
    const char* command;
    std::string bytes;
  } cases[] = {
      {"zip member", "unzip", zip},
      {"zip directory", "unzip", zip_directory},
      {"rar member", "rar", rar},
      {"rar 5 header", "rar", rar5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = At(std::string(c.name) + ".bin");
    WriteFile(archive, c.bytes);
    const std::string out = At("out");
    RunProgram({"/bin/mkdir", "-p", out});
    std::vector<std::string> argv = {kArchivers + "/" + c.command};
    if (std::string(c.command) == "rar") argv.push_back("x");
    argv.push_back(archive);
    const RunResult run = RunProgram(argv, out);
    EXPECT_NE(run.ExitCode, 0);
    EXPECT_NE(run.Output.find("cannot unpack"), std::string::npos) << run.Output;
    EXPECT_LT(run.PeakKib, 16 * 1024) << "peak " << run.PeakKib << " KiB";
    RemoveAll(out);
  }
}

// The exchange file konvat2 reads the comments from: the archive's, then
// each file's by its name as it came out.
std::string Exchange(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string text = "konvat2 comments 1\n";
  if (!archive.empty()) text += "A " + std::to_string(archive.size()) + "\n" + archive + "\n";
  for (const auto& [name, comment] : files) {
    text += "F " + std::to_string(name.size()) + " " + std::to_string(comment.size()) + "\n" + name + comment + "\n";
  }
  return text;
}

// The comments come out as the archive stores them: made by zip and arj,
// and in RAR samples of old versions, where the archive comment is packed
// and read through a tool, proven by the CRC the archive keeps.
TEST_F(ToolUnpackTest, CommentsGoToKonvat2) {
  WriteFile(At("in/a.txt"), "alpha\n");
  WriteFile(At("in/sub/b.txt"), "beta\n");
  WriteFile(At("in/archive-note"), "about the archive\r\nline two\n");
  WriteFile(At("in/file-note"), "about b");
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", "-r", At("c.zip"), "a.txt", "sub"}, At("in")).ExitCode, 0);
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "printf 'first\\nsecond\\n.\\n' | zip -z ../c.zip && "
                                          "printf 'about the directory\\nabout b\\n' | zip -c ../c.zip sub/ sub/b.txt"},
                       At("in"))
                .ExitCode,
            0);
  ASSERT_EQ(RunProgram({"/usr/bin/arj", "a", "-y", At("c.arj"), "a.txt", "sub/b.txt"}, At("in")).ExitCode, 0);
  ASSERT_EQ(RunProgram({"/usr/bin/arj", "c", "-y", At("c.arj"), "-zarchive-note"}, At("in")).ExitCode, 0);
  ASSERT_EQ(RunProgram({"/usr/bin/arj", "c", "-y", At("c.arj"), "sub/b.txt", "-jzfile-note"}, At("in")).ExitCode, 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string expected;
  } cases[] = {
      {"zip",
       {kArchivers + "/unzip", "-o", At("c.zip")},
       Exchange("first\r\nsecond", {{"sub", "about the directory"}, {"sub/b.txt", "about b"}})},
      {"arj", {kArchivers + "/unarj2", "x", At("c.arj")}, Exchange("about the archive\r\nline two\n", {{"sub/b.txt", "about b"}})},
      {"rar 1.5",
       {kArchivers + "/rar", "x", "-o+", kSamples + "/field/RAR/rarfile_rar15-comment.rar"},
       Exchange("RARcomment -----", {{"FILE1.TXT", "file1comment -----"}, {"FILE2.TXT", "file2comment -----"}})},
      {"rar 2.02",
       {kArchivers + "/rar", "x", "-o+", kSamples + "/field/RAR/rarfile_rar202-comment-nopsw.rar"},
       Exchange("RARcomment", {{"FILE1.TXT", "file1comment"}, {"FILE2.TXT", "file2comment"}})},
      {"none", {kArchivers + "/unzip", "-o", kSamples + "/ZIP/t.zip"}, Exchange("", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.argv.back().rfind(kSamples, 0) == 0 && !Exists(c.argv.back())) continue;  // samples missing
    const std::string out = At(std::string("out-") + c.name), exchange = At("comments");
    RunProgram({"/bin/mkdir", "-p", out});
    const RunResult run = RunProgram(c.argv, out, {"KONVAT2_COMMENTS_OUT=" + exchange});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(ReadFile(exchange), c.expected);
    RemoveAll(out);
    RemoveAll(exchange);
  }
}

// The RAR 3 sample without the comments of its files, whose archive comment
// is then what unRAR prints of it; with its CRC made wrong, unRAR's reading
// no longer proves it, and the unpack fails rather than give another.
TEST_F(ToolUnpackTest, APackedArchiveCommentIsProvenByItsCrc) {
  const std::string sample = ReadFile(kSamples + "/field/RAR/rarfile_rar3-comment-plain.rar");
  if (sample.empty()) GTEST_SKIP() << "samples missing";
  auto field16 = [](const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  std::string kept = sample.substr(0, 7), wrong = kept;
  bool after_file = false;
  for (std::size_t at = 7; at + 7 <= sample.size();) {
    const std::uint8_t type = static_cast<std::uint8_t>(sample[at + 2]);
    std::size_t length = field16(sample, at + 5);
    if (field16(sample, at + 3) & 0x8000) length += field16(sample, at + 7) | field16(sample, at + 9) << 16;
    std::string block = sample.substr(at, length);
    at += length;
    if (type == 0x7A && after_file) continue;
    after_file = after_file || type == 0x74;
    kept += block;
    if (type == 0x7A) {
      block[16] = static_cast<char>(block[16] ^ 1);  // the comment's CRC-32
      const std::uint32_t check = Crc32(std::string_view(block).substr(2, field16(block, 5) - 2)) & 0xFFFF;
      block[0] = static_cast<char>(check & 0xFF);
      block[1] = static_cast<char>(check >> 8);
    }
    wrong += block;
  }
  WriteFile(At("kept.rar"), kept);
  WriteFile(At("wrong.rar"), wrong);
  RunProgram({"/bin/mkdir", "-p", At("out-kept"), At("out-wrong")});
  const RunResult run = RunProgram({kArchivers + "/rar", "x", At("kept.rar")}, At("out-kept"), {"KONVAT2_COMMENTS_OUT=" + At("comments")});
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(ReadFile(At("comments")), Exchange("RARcomment\n", {}));
  const RunResult refused = RunProgram({kArchivers + "/rar", "x", At("wrong.rar")}, At("out-wrong"), {"KONVAT2_COMMENTS_OUT=" + At("comments2")});
  EXPECT_NE(refused.ExitCode, 0);
  EXPECT_EQ(refused.Output, "rar: cannot unpack " + At("wrong.rar") + ": cannot read the packed comment; konvat2 -c drops comments\n");
}

// A packed comment no tool here reads is never let go: the unpack fails
// when konvat2 asks for the comments, and goes on when it does not.
TEST_F(ToolUnpackTest, APackedFileCommentWithoutReaderFailsOnlyWhenAsked) {
  const std::string sample = kSamples + "/field/RAR/rarfile_rar3-comment-plain.rar";
  if (!Exists(sample)) GTEST_SKIP() << "samples missing";
  RunProgram({"/bin/mkdir", "-p", At("asked"), At("not-asked")});
  const RunResult asked = RunProgram({kArchivers + "/rar", "x", sample}, At("asked"), {"KONVAT2_COMMENTS_OUT=" + At("comments")});
  EXPECT_NE(asked.ExitCode, 0);
  EXPECT_EQ(asked.Output, "rar: cannot unpack " + sample + ": cannot read the packed comment of file1.txt; konvat2 -c drops comments\n");
  EXPECT_FALSE(Exists(At("asked/file1.txt")));
  EXPECT_FALSE(Exists(At("comments")));
  const RunResult not_asked = RunProgram({kArchivers + "/rar", "x", sample}, At("not-asked"));
  EXPECT_EQ(not_asked.ExitCode, 0) << not_asked.Output;
  EXPECT_TRUE(Exists(At("not-asked/file1.txt")));
}

}  // namespace
