// The source scan on real directories, its log lines on the recording
// screen, and searches started while the scan's own search is open.
#include "driver/scan.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/error_state.h"
#include "driver/settings.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/files.h"
#include "host/io_result.h"
#include "host/search.h"
#include "tests/test_support.h"

namespace {

using namespace std::string_literals;
using Names = std::vector<std::string>;

constexpr int kFirstLogRow = 5;  // the window's first row, 4, stays empty
const std::string kZipBytes = "PK\x03\x04"s + std::string(20, '\0');
const std::string kArjBytes = "\x60\xEA"s + std::string(20, '\0');
const std::string kText = "Just some text that is no archive.\n";

std::string Padded(std::string text) {
  int chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  text.append(static_cast<std::size_t>(std::max(0, 80 - chars)), ' ');
  return text;
}

// The log line of an ASCII path that is no archive.
std::string ArchiveQuestionRow(const std::string& path) {
  std::string field = (path + " " + std::string(67, '.')).substr(0, 53);
  return Padded(" Processing " + field + " archive?");
}

// The log line of a file that could not be looked at.
std::string ErrorRow(const std::string& path, const std::string& report) {
  std::string field = (path + " " + std::string(67, '.')).substr(0, 53);
  return Padded(" Processing " + field + " " + report);
}

// Names of the plain files of a directory in the order readdir gives them.
Names ReaddirOrder(const std::string& dir) {
  Names names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    struct stat st;
    std::string name = e->d_name;
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  return names;
}

class ScanTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    TakeIoResult();
    ASSERT_EQ(chdir(Scratch().c_str()), 0);
    TargetType = kZip;
    TargetName = "ZIP";
    ForceFlag = false;
    OutputDir = Scratch() + "/";
    ClearScreen();
  }
  void TearDown() override {
    EXPECT_FALSE(IoResultPending()) << "a code was left pending";
    RemoveScratchDir();  // made by the conversions that ran
    ScratchTest::TearDown();
  }
  // A fresh screen with the text window of a run.
  void ClearScreen() {
    OpenRecordingConsole();
    SetWindow(1, 4, 80, 23);
  }
  // The log rows from row 5 on, up to the first empty one.
  Names LogRows() {
    Names rows;
    for (int row = kFirstLogRow; row <= 23 && ScreenRow(row) != Padded(""); ++row) rows.push_back(ScreenRow(row));
    return rows;
  }
  void ExpectScreenBlank() {
    for (int row = 1; row <= kScreenRows; ++row) EXPECT_EQ(ScreenRow(row), Padded("")) << "row " << row;
  }
  // Green label, cyan path field and blank, red "archive?".
  void ExpectArchiveQuestionColours(int row) {
    for (int column = 1; column <= 74; ++column) {
      std::uint8_t expected = column <= 12 ? 0x0A : column <= 66 ? 0x0B : 0x0C;
      EXPECT_EQ(ScreenAttr(column, row), expected) << "row " << row << " column " << column;
    }
  }
  // The colour that the scan left: the next text shows in it.
  std::uint8_t ColourAfterScan() {
    GotoXY(1, 20);
    WriteText("x");
    return ScreenAttr(1, 23);
  }
};

// A file that could not be looked at gets a line with its code, so that the
// user learns it was not converted; a read-only one is left alone silently.
TEST_F(ScanTest, FilesTakenUpAndFilesSkipped) {
  const std::string in = At("in");
  WriteFile(in + "/notes.txt", kText);
  WriteFile(in + "/tiny", "abc");
  WriteFile(in + "/empty", "");
  WriteFile(in + "/already.zip", kZipBytes);   // in the target format
  WriteFile(in + "/readonly.arj", kArjBytes);  // cannot be opened for writing
  WriteFile(in + "/readonly.txt", kText);
  ASSERT_EQ(chmod((in + "/readonly.arj").c_str(), 0444), 0);
  ASSERT_EQ(chmod((in + "/readonly.txt").c_str(), 0444), 0);
  ASSERT_EQ(mkdir((in + "/subdir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((in + "/subdir.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((in + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink((in + "/gone").c_str(), (in + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink((in + "/subdir").c_str(), (in + "/dirlink").c_str()), 0);

  ScanSources(in + "/*");

  Names expected;
  for (const std::string& name : ReaddirOrder(in)) {
    if (name == "notes.txt" || name == "tiny" || name == "empty") {
      expected.push_back(ArchiveQuestionRow(in + "/" + name));
    } else if (name == "dirlink" || name == "dangling") {
      expected.push_back(ErrorRow(in + "/" + name, "a link"));  // never followed, never a source
    }
  }
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(ScreenRow(4), Padded(""));
  EXPECT_EQ(LogRows(), expected);
  for (int row = kFirstLogRow; row < kFirstLogRow + 5; ++row) {
    if (ScreenRow(row).find("archive?") != std::string::npos) ExpectArchiveQuestionColours(row);
  }
  for (int row = kFirstLogRow + 5; row <= 25; ++row) EXPECT_EQ(ScreenRow(row), Padded("")) << "row " << row;
  EXPECT_NE(LastError, 0) << "the code of the search's end";
  EXPECT_EQ(ColourAfterScan(), 0x07);
  EXPECT_EQ(ReadFile(in + "/readonly.arj"), kArjBytes);
}

// Which recognised archives are taken up. Only the start of the line is the
// scan's: the conversion writes the status field.
TEST_F(ScanTest, TargetFormatAndForceOption) {
  const struct {
    const char* name;
    std::string bytes;
    ArchiveType target;
    bool force;
    bool line;
  } kCases[] = {
      {"ZIP to ZIP", kZipBytes, kZip, false, false},
      {"ZIP to ZIP, forced", kZipBytes, kZip, true, true},
      {"ZIP to ARJ", kZipBytes, kArj, false, true},
      {"ARJ to ARJ", kArjBytes, kArj, false, false},
      {"ARJ to ZIP", kArjBytes, kZip, false, true},
      {"text to ZIP, forced", kText, kZip, true, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string dir = "case" + std::to_string(n++);
    WriteFile(dir + "/a.file", c.bytes);
    TargetType = c.target;
    ForceFlag = c.force;
    ClearScreen();
    ScanSources(dir + "/*.file");
    if (!c.line) {
      ExpectScreenBlank();
      continue;
    }
    std::string field = dir + "/a.file " + std::string(53 - dir.size() - 8, '.');
    EXPECT_EQ(ScreenRow(kFirstLogRow).substr(0, 66), " Processing " + field + " ");
    for (int column = 1; column <= 66; ++column) {
      EXPECT_EQ(ScreenAttr(column, kFirstLogRow), column <= 12 ? 0x0A : 0x0B) << "column " << column;
    }
  }
}

// " Processing " ends in column 12, the path field fills columns 13 to 65,
// column 66 is a blank and the status field starts in column 67.
TEST_F(ScanTest, PathFieldLayout) {
  const struct {
    const char* name;
    std::size_t length;
    std::string fill;  // what follows the shown path inside the field
  } kCases[] = {
      {"30 characters", 30, " " + std::string(22, '.')},
      {"51 characters", 51, " ."},
      {"52 characters: the field's blank, no dots", 52, " "},
      {"53 characters fill the field", 53, ""},
      {"60 characters are cut to 53", 60, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Relative, so that the length does not depend on where the scratch
    // directory lies.
    std::string dir = "d" + std::to_string(c.length) + "/";
    std::string path = dir + std::string(c.length - dir.size(), 'n');
    WriteFile(path, kText);
    ClearScreen();
    ScanSources(dir + "*");
    EXPECT_EQ(ScreenRow(kFirstLogRow), Padded(" Processing " + path.substr(0, 53) + c.fill + " archive?"));
    ExpectArchiveQuestionColours(kFirstLogRow);
  }
}

// The field counts characters as the screen shows them, so that a name in
// UTF-8 is never cut inside a character and the status stays in column 67.
TEST_F(ScanTest, PathFieldOfNonAsciiNames) {
  const struct {
    const char* name;
    std::string file;
    std::string shown;  // the path field as the screen shows it
  } kCases[] = {
      {"UTF-8, short", "\xC3\xA4rger.txt", "u/\xC3\xA4rger.txt " + std::string(41, '.')},
      {"UTF-8, cut after 53 characters", "\xC3\xA4" + std::string(60, 'x'), "u/\xC3\xA4" + std::string(50, 'x')},
      {"UTF-8 cut where a byte count would split a character", std::string(50, 'x') + "\xE2\x94\x80\xE2\x94\x80",
       "u/" + std::string(50, 'x') + "\xE2\x94\x80"},
      {"code page 437 bytes, one character each", "\x84rger.txt", "u/\xC3\xA4rger.txt " + std::string(41, '.')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveAll(At("u"));
    WriteFile(At("u/" + c.file), kText);
    ClearScreen();
    ScanSources("u/*");
    EXPECT_EQ(ScreenRow(kFirstLogRow), Padded(" Processing " + c.shown + " archive?"));
    ExpectArchiveQuestionColours(kFirstLogRow);
  }
}

// Without a directory part the pattern is searched in OutputDir, joined to
// it without a separator in between.
TEST_F(ScanTest, PatternWithoutDirectorySearchesOutputDir) {
  WriteFile(At("here.txt"), kText);
  WriteFile(At("out/there.txt"), kText);
  WriteFile(At("out/x:y.txt"), kText);
  WriteFile(At("outer.txt"), kText);
  WriteFile(At("outouter.txt"), kText);
  const struct {
    const char* name;
    std::string outputDir;
    std::string source;
    Names paths;    // in any order
    Names missing;  // found by the search, but not there under the joined path
  } kCases[] = {
      {"OutputDir, not the current directory", At("out/"), "*.txt", {At("out/there.txt"), At("out/x:y.txt")}, {}},
      {"a colon does not split the source pattern", At("out/"), "x:*.txt", {At("out/x:y.txt")}, {}},
      // The search is for .../out*.txt: it finds outer.txt and outouter.txt
      // beside out/, and their paths become .../outouter.txt, which exists,
      // and .../outoutouter.txt, which does not and says so.
      {"OutputDir without a trailing separator", At("out"), "*.txt", {At("outouter.txt")},
       {At("outoutouter.txt")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OutputDir = c.outputDir;
    ClearScreen();
    ScanSources(c.source);
    EXPECT_EQ(SearchDir, c.outputDir);
    Names expected;
    for (const std::string& path : c.paths) expected.push_back(ArchiveQuestionRow(path));
    for (const std::string& path : c.missing) expected.push_back(ErrorRow(path, "error 2"));
    Names rows = LogRows();
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
  }
}

TEST_F(ScanTest, NothingFoundWritesNothing) {
  WriteFile(At("in/a.txt"), kText);
  std::string deep = At("in/");
  while (deep.size() < 260) deep += "./";
  const struct {
    const char* name;
    std::string source;
    std::int32_t code;
  } kCases[] = {
      {"no file matches", At("in/*.none"), 18},
      {"the directory does not exist", At("missing/*"), 3},
      {"only a directory part", At("in/"), 18},
      // Cut to 255 bytes it would name another pattern; it finds nothing.
      {"a pattern longer than 255 bytes", deep + "*.txt", kNameTooLong},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearScreen();
    LastError = 0;
    ScanSources(c.source);
    EXPECT_EQ(LastError, c.code);
    ExpectScreenBlank();
  }
}

// SearchDir + name that does not fit in 255 bytes is never examined: under
// its cut name it would be taken for the file that the cut name happens to
// name. Its line says why it was not converted.
TEST_F(ScanTest, PathsLongerThan255BytesAreSkipped) {
  const std::string dir = "d/";
  const std::string fits(253, 'a');         // "d/" + 253 = 255 bytes
  const std::string tooLong = fits + "b";   // 256 bytes, cut it is "d/" + fits
  WriteFile(dir + fits, kText);
  WriteFile(dir + tooLong, kZipBytes);
  WriteFile(dir + "x.txt", kText);
  TargetType = kArj;  // a ZIP would be converted if it were examined

  ScanSources(dir + "*");

  Names expected;
  for (const std::string& name : ReaddirOrder(dir)) {
    expected.push_back(name != tooLong ? ArchiveQuestionRow(dir + name) : ErrorRow(dir + name, "error 206"));
  }
  EXPECT_EQ(LogRows(), expected);
  EXPECT_EQ(ReadFile(dir + tooLong), kZipBytes);
}

// Entries come in the directory's own order, not sorted.
TEST_F(ScanTest, EntriesComeInTheDirectorysOrder) {
  const char* const kNames[] = {"m.txt", "b.txt", "q.txt", "a.txt", "z.txt", "k.txt", "c.txt", "y.txt",
                                "d.txt", "x.txt", "e.txt", "w.txt", "f.txt", "v.txt", "g.txt"};
  for (const char* name : kNames) WriteFile(At("in/") + name, kText);
  ScanSources("in/*.txt");
  Names expected;
  for (const std::string& name : ReaddirOrder("in")) expected.push_back(ArchiveQuestionRow("in/" + name));
  EXPECT_EQ(LogRows(), expected);
}

// The conversion runs searches of its own while the scan's search is open
// (the removal of the temporary tree, one per level) and adds files to the
// output directory, which may be the one scanned. Neither may change what
// the scan's search delivers: the scan would skip files or convert a new
// archive again.
TEST_F(ScanTest, SearchesStartedMeanwhileDoNotDisturbTheScansSearch) {
  for (const char* name : {"a.arj", "b.arj", "c.arj", "d.arj", "e.arj", "f.arj", "g.arj"}) {
    WriteFile(At("in/") + name, kArjBytes);
  }
  for (const char* name : {"one", "two", "three"}) WriteFile(At("tree/") + name, "x");
  ASSERT_EQ(mkdir(At("tree/level").c_str(), 0755), 0);
  WriteFile(At("tree/level/four"), "x");
  const Names before = ReaddirOrder(At("in"));

  Names delivered;
  SearchRec outer;
  int step = 0;
  for (int status = FindFirst(At("in/*.arj"), kArchived, outer); status == 0; status = FindNext(outer)) {
    delivered.push_back(outer.Name.Str());
    // A full search of another tree, nested one level deeper.
    SearchRec inner;
    for (int s = FindFirst(At("tree/*.*"), 0x30, inner); s == 0; s = FindNext(inner)) {
      if ((inner.Attr & kDirectory) && inner.Name != "." && inner.Name != "..") {
        SearchRec deeper;
        for (int t = FindFirst(At("tree/") + inner.Name + "/*.*", 0x30, deeper); t == 0; t = FindNext(deeper)) {
        }
      }
    }
    // A search of the same directory, ended early.
    SearchRec same;
    ASSERT_EQ(FindFirst(At("in/*.*"), 0x37, same), 0);
    FindClose(same);
    // A search that fails, and new files where the scan looks.
    SearchRec failing;
    EXPECT_EQ(FindFirst(At("missing/*.*"), 0x30, failing), 3);
    WriteFile(At("in/new" + std::to_string(step++) + ".arj"), kArjBytes);
  }
  EXPECT_EQ(delivered, before);
}

}  // namespace
