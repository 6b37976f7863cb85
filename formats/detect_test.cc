// Archive type detection on small files made here, on files that cannot be
// opened or read, and on the real sample archives.
#include "formats/detect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/error_state.h"
#include "host/io_result.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

constexpr char kBefore[] = "message of an earlier operation";

class DetectTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    TakeIoResult();
    ErrorText = kBefore;
  }
  void TearDown() override {
    EXPECT_FALSE(IoResultPending()) << "a code was left pending";
    ScratchTest::TearDown();
  }
};

// Open descriptors of this process: every file opened is closed again.
int OpenFiles() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Ten neutral bytes: no signature begins or ends with a zero byte.
const std::string kPad(10, '\0');

TEST_F(DetectTest, SignaturesAndTheirOrder) {
  const struct {
    const char* name;
    std::string bytes;
    ArchiveType type;
  } kCases[] = {
      // Each signature on its own.
      {"PAK: FE next to last", kPad + "\xFE\x00"s, kPak},
      {"DWC at the end", kPad + "DWC", kDwc},
      {"ARJ", "\x60\xEA"s + kPad, kArj},
      {"LZH at 2..4", "\x21\x00-lh5-"s + kPad, kLzh},
      {"ZIP", "PK\x03\x04"s + kPad, kZip},
      {"HYP", "\x1aHP%"s + kPad, kHyp},
      {"HYP whose first member is stored", "\x1aST%"s + kPad, kHyp},
      {"ARC", "\x1a\x08LICENSE"s + kPad, kArc},
      {"RAR", "Rar!\x1a\x07\x00"s + kPad, kRar},
      {"UC2", "UC2\x1a"s + kPad, kUc2},
      {"ZOO", "ZOO 2.10 Archive"s + kPad, kZoo},
      {"SQZ", "HLSQZ1"s + kPad, kSqz},
      {"HPK", "HPAK"s + kPad, kHpk},
      // The tail is tested before the head, test 6 before test 7.
      {"FE at size-2 beats a ZIP head", "PK\x03\x04"s + kPad + "\xFE\x00"s, kPak},
      {"FE at size-2 beats an ARC head", "\x1a\x08"s + kPad + "\x1a\xFE\x00"s, kPak},
      {"DWC at the end beats an ARJ head", "\x60\xEA"s + kPad + "DWC", kDwc},
      {"1A 48 41 is ARC", "\x1aHA"s + kPad, kArc},
      {"1A alone is ARC", "\x1a"s + kPad, kArc},
      {"1A 53 53 is ARC", "\x1aSS"s + kPad, kArc},
      // The LZH family: a method field "-xxN-" at positions 2 to 6.
      {"-lh5- at 2..6 whatever 0 and 1 hold", "\xFF\xFF-lh5-"s + kPad, kLzh},
      {"-lhd- (a directory first)", "\x16\x00-lhd-"s + kPad, kLzh},
      {"-lhx-", "\x16\x00-lhx-"s + kPad, kLzh},
      {"LArc -lz4-", "\x21\x00-lz4-"s + kPad, kLzh},
      {"LArc -lz5-", "\x21\x00-lz5-"s + kPad, kLzh},
      {"LArc -lzs-", "\x21\x00-lzs-"s + kPad, kLzh},
      {"PMarc -pm0-", "\x21\x00-pm0-"s + kPad, kLzh},
      {"PMarc -pm2-", "\x21\x00-pm2-"s + kPad, kLzh},
      {"-lh without its closing dash", "\x21\x00-lh5x"s + kPad, kNotRecognised},
      {"-lh cut after three bytes", "\xFF\xFF-lh"s + kPad, kNotRecognised},
      {"an upper-case method", "\x21\x00-LH5-"s + kPad, kNotRecognised},
      {"another family", "\x21\x00-ah0-"s + kPad, kNotRecognised},
      {"-lh5- at 0..4", "-lh5-"s + kPad, kNotRecognised},
      {"-lh5- at 1..5", "\x00-lh5-"s + kPad, kNotRecognised},
      {"-lh5- at 3..7", "\x00\x00\x00-lh5-"s + kPad, kNotRecognised},
      // Letters are compared with their case; partial signatures miss.
      {"rar!", "rar!"s + kPad, kNotRecognised},
      {"Zoo", "Zoo 2.10"s + kPad, kNotRecognised},
      {"HLSQ without Z", "HLSQX"s + kPad, kNotRecognised},
      {"hlsqz", "hlsqz"s + kPad, kNotRecognised},
      {"uc2", "uc2"s + kPad, kNotRecognised},
      {"Hpak", "Hpak"s + kPad, kNotRecognised},
      {"pk", "pk\x03\x04"s + kPad, kNotRecognised},
      {"-LH", "\x00\x00-LH"s + kPad, kNotRecognised},
      {"dwc at the end", kPad + "dwc", kNotRecognised},
      {"DWC not quite at the end", kPad + "DWC\x00"s, kNotRecognised},
      {"FE at the last byte", kPad + "\x00\xFE"s, kNotRecognised},
      {"FE at size-3", kPad + "\xFE\x00\x00"s, kNotRecognised},
      {"PK with another third byte", "PK\x05\x06"s + kPad, kNotRecognised},
      {"60 alone", "\x60\x00"s + kPad, kNotRecognised},
      {"a text file", "Just some text that is no archive.\n", kNotRecognised},
      // At exactly ten bytes the tail is positions 7 to 9 of the head.
      {"ten bytes ending DWC", "\x60\xEA\x00\x00\x00\x00\x00"s + "DWC", kDwc},
      {"ten bytes, FE at 8", "PK\x03\x04\x00\x00\x00\x00\xFE\x00"s, kPak},
      {"ten bytes of ZIP", "PK\x03\x04\x00\x00\x00\x00\x00\x00"s, kZip},
      {"eleven bytes of ZOO", "ZOO 2.10 Ar"s, kZoo},
      {"eleven bytes, FE at 9", "HPAK\x00\x00\x00\x00\x00\xFE\x00"s, kPak},
  };
  int openBefore = OpenFiles();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = At("file");
    WriteFile(path, c.bytes);
    LastError = 77;
    EXPECT_EQ(DetectArchiveType(path), c.type);
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(ErrorText, kBefore);
    EXPECT_FALSE(IoResultPending());
    EXPECT_EQ(ReadFile(path), c.bytes) << "the file was changed";
  }
  EXPECT_EQ(OpenFiles(), openBefore);
}

TEST_F(DetectTest, FilesShorterThanTenBytesAreReadButNotRecognised) {
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"empty", ""},
      {"one byte of ARC", "\x1a"},
      {"four bytes of ZIP", "PK\x03\x04"},
      {"nine bytes, FE at size-2", "PK\x03\x04\x00\x00\x00\xFE\x00"s},
      {"nine bytes ending DWC", "\x60\xEA\x00\x00\x00\x00DWC"s},
  };
  int openBefore = OpenFiles();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = At("short");
    WriteFile(path, c.bytes);
    LastError = 77;
    EXPECT_EQ(DetectArchiveType(path), kNotRecognised);
    EXPECT_EQ(LastError, 0) << "the close succeeded";
    EXPECT_EQ(ErrorText, "100: Fehler beim Lesen von " + path + ".");
    EXPECT_FALSE(IoResultPending());
  }
  EXPECT_EQ(OpenFiles(), openBefore);
}

TEST_F(DetectTest, FilesThatCannotBeOpened) {
  WriteFile(At("readonly.zip"), "PK\x03\x04"s + kPad);
  ASSERT_EQ(chmod(At("readonly.zip").c_str(), 0444), 0);
  ASSERT_EQ(mkdir(At("dir.zip").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(At("fifo.zip").c_str(), 0644), 0);
  ASSERT_EQ(symlink(At("gone.zip").c_str(), At("dangling.zip").c_str()), 0);
  std::string longZip = At("");
  ASSERT_LT(longZip.size(), 250u) << "scratch path too long for this case";
  longZip += std::string(255 - longZip.size(), 'z');
  WriteFile(longZip, "PK\x03\x04"s + kPad);
  const struct {
    const char* name;
    std::string path;
    std::int32_t code;
  } kCases[] = {
      {"missing file", At("missing.zip"), 2},
      {"missing directory", At("nodir/missing.zip"), 3},
      {"read-only file", At("readonly.zip"), 5},
      {"directory", At("dir.zip"), 5},
      {"FIFO, never opened", At("fifo.zip"), 5},
      {"dangling link", At("dangling.zip"), 2},
      // Cut to 255 bytes it would name the ZIP archive beside it.
      {"path over 255 bytes", longZip + "x", 206},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LastError = 77;
    ErrorText = kBefore;
    EXPECT_EQ(DetectArchiveType(c.path), kNotRecognised);
    EXPECT_EQ(LastError, c.code);
    EXPECT_EQ(ErrorText, (std::to_string(c.code) + ": Konnte Datei " + c.path + " nicht \x94" "ffnen.").substr(0, 255));
    EXPECT_FALSE(IoResultPending());
  }
  EXPECT_EQ(ReadFile(At("readonly.zip")), "PK\x03\x04"s + kPad);
}

TEST_F(DetectTest, EmptyNameTouchesNothing) {
  ASSERT_EQ(chdir(Scratch().c_str()), 0);
  LastError = 77;
  EXPECT_EQ(DetectArchiveType(""), kNotRecognised);
  EXPECT_EQ(LastError, 77);
  EXPECT_EQ(ErrorText, "Dateiname fehlt.");
  EXPECT_FALSE(IoResultPending());
  EXPECT_TRUE(fs::is_empty(Scratch()));
}

// The messages are built in full and cut to the 255 bytes of ErrorText.
TEST_F(DetectTest, MessagesOfLongPathsAreCut) {
  std::string longPath = Scratch() + "/";
  longPath += std::string(250 - longPath.size(), 'n');
  ASSERT_EQ(longPath.size(), 250u);
  const struct {
    const char* name;
    const char* contents;  // nullptr: no such file
    std::string message;
  } kCases[] = {
      {"open fails", nullptr, "2: Konnte Datei " + longPath + " nicht \x94" "ffnen."},
      {"read fails", "short", "100: Fehler beim Lesen von " + longPath + "."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(longPath);
    if (c.contents != nullptr) WriteFile(longPath, c.contents);
    EXPECT_EQ(DetectArchiveType(longPath), kNotRecognised);
    ASSERT_GT(c.message.size(), 255u);
    EXPECT_EQ(ErrorText.Str(), c.message.substr(0, 255));
    EXPECT_FALSE(IoResultPending());
  }
}

// Bytes this process has read so far, as the kernel counts them. Reading
// the counter is itself a read of len bytes, which the caller subtracts.
long long BytesReadSoFar(std::size_t& len) {
  int fd = open("/proc/self/io", O_RDONLY);
  if (fd < 0) return -1;
  char buffer[512];
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return -1;
  buffer[n] = '\0';
  len = static_cast<std::size_t>(n);
  long long value = -1;
  if (sscanf(buffer, "rchar: %lld", &value) != 1) return -1;
  return value;
}

// Ten bytes at the start and three at the end, whatever the size; a short
// file is read up to its end and no further.
TEST_F(DetectTest, ReadsAtMostThirteenBytes) {
  const struct {
    const char* name;
    std::size_t size;
    long long read;
  } kCases[] = {
      {"empty", 0, 0}, {"nine bytes", 9, 9}, {"ten bytes", 10, 13}, {"one MiB", 1 << 20, 13},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = At("sized");
    WriteFile(path, std::string(c.size, 'x'));
    std::size_t len = 0, unused = 0;
    long long before = BytesReadSoFar(len);
    if (before < 0) GTEST_SKIP() << "no /proc/self/io here";
    DetectArchiveType(path);
    long long after = BytesReadSoFar(unused);
    EXPECT_EQ(after - before - static_cast<long long>(len), c.read);
  }
}

// The real archives, each in the folder of its format.
TEST_F(DetectTest, SampleArchives) {
  const fs::path samples = KONVAT2_SAMPLES_DIR;
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples at " << samples;
  const std::map<std::string, ArchiveType> kFolders = {
      {"ARJ", kArj}, {"LZH", kLzh}, {"ZIP", kZip}, {"HYP", kHyp}, {"ARC", kArc}, {"RAR", kRar},
      {"UC2", kUc2}, {"ZOO", kZoo}, {"SQZ", kSqz}, {"HPK", kHpk}, {"PAK", kPak}, {"DWC", kDwc},
  };
  // Real archives whose signature bytes are not where the tests look.
  const std::map<std::string, const char*> kMissed = {
      {"LZH/lha213_sfx.exe", "self-extracting: the program stub comes first"},
      {"ZIP/test_read_format_zip_sfx.exe", "the ZIP data begins after a 1024-byte prefix"},
  };
  int examined = 0;
  for (const auto& [folder, type] : kFolders) {
    if (!fs::is_directory(samples / folder)) continue;
    for (const auto& entry : fs::directory_iterator(samples / folder)) {
      std::string id = folder + "/" + entry.path().filename().string();
      SCOPED_TRACE(id);
      // The samples are read-only, which the detection refuses: it opens
      // for writing. A writable copy is examined instead.
      std::string copy = At(entry.path().filename().string());
      fs::copy_file(entry.path(), copy);
      fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
      auto missed = kMissed.find(id);
      ArchiveType expected = missed == kMissed.end() ? type : kNotRecognised;
      EXPECT_EQ(DetectArchiveType(copy), expected)
          << (missed == kMissed.end() ? "" : missed->second);
      EXPECT_EQ(LastError, 0);
      ++examined;
    }
  }
  EXPECT_GT(examined, 0);
}

}  // namespace
