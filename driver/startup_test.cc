// Start-up: usage screen, frame, title, command line and the unwanted-file
// list, on the recording screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error_state.h"
#include "driver/settings.h"
#include "driver/startup.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/io_result.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Calls RunKonvat inside the test process on a recording console, then checks the screen cells,
// the cursor, the exit status and the globals TargetType, ForceFlag and OutputDir. The fixture
// gives a test its own current folder and TMPDIR, and its Run helper puts a pattern without
// matches ahead of the options, so that parsing and drawing happen but no archive is found. The
// later tests call LoadUnwantedNames directly and read UnwantedCount and UnwantedNames. These
// globals outlive a call, so tests set them beforehand where an old value could hide a failure.
const std::string kRule79 = [] {
  std::string r;
  for (int i = 0; i < 79; ++i) r += "\u2500";
  return r;
}();

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): kRule79 is 237
// bytes but 79 characters, so it gets one blank. The text must not have more than width
// characters, because the difference is converted to an unsigned count.
std::string Padded(std::string text, int width = 80) {
  int chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  text.append(static_cast<std::size_t>(width - chars), ' ');
  return text;
}

class StartupTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    TakeIoResult();
    OpenRecordingConsole();
    // Relative -o arguments are resolved against the current folder, so it has to be the test's
    // own.
    ASSERT_EQ(chdir(Scratch().c_str()), 0);
    char real[4096];
    // The program stores the output folder with links resolved; the expected paths need the same
    // form even when the scratch path itself runs through a link.
    ASSERT_NE(realpath(Scratch().c_str(), real), nullptr);
    here_ = std::string(real) + "/";
    // A run's scratch directory, and what it clears at its start, in the
    // test's own folder.
    environment_.Save({"TMPDIR"});
    // The folder must exist before TMPDIR names it. RemoveScratchDir follows the switch so that it
    // works with the new setting.
    ASSERT_TRUE(fs::create_directories(At("tmp")));
    setenv("TMPDIR", At("tmp").c_str(), 1);
    RemoveScratchDir();
  }
  void TearDown() override {
    // Comes before Restore, while TMPDIR still names the folder that the run used. The base class
    // goes last, in the reverse of SetUp's order.
    RemoveScratchDir();
    environment_.Restore();
    ScratchTest::TearDown();
  }
  // Runs on a pattern that matches nothing, so that only the frame shows.
  int Run(std::vector<std::string> options) {
    // The archive pattern has to be the first argument, with the target name and options after it.
    // The vector is a copy, so a case table's row stays as it was.
    options.insert(options.begin(), here_ + "nothing-matches-*.none");
    return RunKonvat(options);
  }
  // Checks columns from to to, both included and counted from 1. ScreenAttr takes the column
  // before the row, the reverse of this helper's order.
  void ExpectAttr(int row, int from, int to, std::uint8_t attr) {
    for (int c = from; c <= to; ++c) {
      SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(c));
      EXPECT_EQ(ScreenAttr(c, row), attr);
    }
  }
  // Real path of the scratch folder, ending in "/", so that an expected output path is this plus a
  // relative part.
  std::string here_;
  SavedEnvironment environment_;
};

TEST_F(StartupTest, UsageScreenWithoutArguments) {
  EXPECT_EQ(RunKonvat({}), 0);
  const std::vector<std::string> expected = {
      "",
      kBanner,
      "",
      "Description:  Konvats from one format to another:",
      "              ARC, ARJ, DWC, HPK, HYP, LZH, PAK, RAR, SQZ, UC2, ZIP, ZOO",
      "",
      "Execute:      KONVAT2 ARCHIVNAME PACKER (wildcards allowed)",
      "",
      "Example:      KONVAT2 E:\\BASE\\*.* ZIP (ZIPs all files in E:\\BASE\\*.*)",
      "",
      "Parameters:   -d      Debug Mode",
      "Parameters:   -f      Force konvat if old arc type = new arc type",
      "Parameters:   -oPATH  Outputdir (-oPATH)",
      "Parameters:   -n      List what would be konvatted, change nothing",
      "Parameters:   -s      Keep the source if the new archive is larger",
      "Parameters:   -r      Also konvat in every folder below",
      "Parameters:   -x      Also konvat self-extracting archives",
      "Parameters:   -c      Drop the archives' comments",
      "Parameters:   -jN     Konvat N archives at once (-j: one per processor)",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    // Entry 0 is screen row 1, hence the shift by one; the trace shows the row number too.
    EXPECT_EQ(ScreenRow(static_cast<int>(i) + 1), Padded(expected[i]));
  }
  const int rows = static_cast<int>(expected.size());
  // The 19 lines of text leave rows 20 to 25, which must be blank.
  for (int row = rows + 1; row <= 25; ++row) EXPECT_EQ(ScreenRow(row), Padded(""));
  ExpectAttr(2, 1, 12, 0x0A);
  ExpectAttr(4, 1, 49, 0x07);
  ExpectAttr(rows, 1, 41, 0x07);
  EXPECT_EQ(CursorRow(), rows + 1);
  EXPECT_EQ(CursorColumn(), 1);
}

TEST_F(StartupTest, FrameAndTitle) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* title;
  } kCases[] = {
      {"default target", {}, "\u2524konvat to ZIP\u251c"},
      {"ARJ", {"arj"}, "\u2524konvat to ARJ\u251c"},
      {"DWC", {"DwC"}, "\u2524konvat to DWC\u251c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenRecordingConsole();
    EXPECT_EQ(Run(c.options), 0);
    EXPECT_EQ(ScreenRow(1), Padded(""));
    EXPECT_EQ(ScreenRow(2), Padded(kBanner));
    EXPECT_EQ(ScreenRow(3), Padded(kRule79));
    for (int row = 4; row <= 23; ++row) EXPECT_EQ(ScreenRow(row), Padded(""));
    // The rule shows three characters, then the title, then the rest. A title is 15 characters
    // wide: 13 for "konvat to ZIP" and two for the brackets, so 61 rule characters follow to make
    // 79.
    std::string bottom = "\u2500\u2500\u2500" + std::string(c.title);
    for (int i = 0; i < 79 - 3 - 15; ++i) bottom += "\u2500";
    EXPECT_EQ(ScreenRow(24), Padded(bottom));
    EXPECT_EQ(ScreenRow(25), Padded(""));
    ExpectAttr(2, 1, 12, 0x0E);
    ExpectAttr(3, 1, 79, 0x0F);
    ExpectAttr(24, 1, 79, 0x0F);
    // The rule stops at column 79, so the last column keeps the default attribute.
    ExpectAttr(3, 80, 80, 0x07);
    EXPECT_EQ(CursorRow(), 1);
    EXPECT_EQ(CursorColumn(), 1);
  }
}

TEST_F(StartupTest, UnknownArchiverEndsTheRun) {
  // The bad name stands between two good ones: neither the "arj" already read nor the "zip" behind
  // it may leave a target set.
  EXPECT_EQ(Run({"arj", "foo", "zip"}), 0);
  EXPECT_EQ(ScreenRow(4), Padded("Unknown archiver: foo"));
  ExpectAttr(4, 1, 21, 0x0F);
  EXPECT_EQ(ScreenRow(24), Padded(kRule79)) << "no title";
  EXPECT_EQ(CursorRow(), 5) << "the window is not reset";
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(TargetType, 0);
}

TEST_F(StartupTest, CommandLine) {
  const std::string forty(40, 'q');
  // The folder part of -o must exist or the run is refused. Names such as "out" or the forty
  // letters need no folder, because without a separator after them they are just a prefix.
  fs::create_directories(At("Srv/Out"));
  fs::create_directories(At("x"));
  // The expected type is the row number in ArchiverTable, for example 1 for ARJ, 3 for ZIP and 8
  // for ZOO; 3 is also the result when no target is named. In the output column, "-of" gives the
  // current folder plus "f".
  const struct {
    const char* name;
    std::vector<std::string> options;
    int type;
    bool force;
    std::string outputDir;  // after the current folder
  } kCases[] = {
      {"none", {}, 3, false, ""},
      {"zip", {"zip"}, 3, false, ""},
      {"ZIP", {"ZIP"}, 3, false, ""},
      {"A is ARJ", {"A"}, 1, false, ""},
      {"Z is LZH", {"Z"}, 2, false, ""},
      {"O is ZOO", {"O"}, 8, false, ""},
      {"PAK", {"pak"}, 11, false, ""},
      {"last name wins", {"ZIP", "ARJ"}, 1, false, ""},
      {"13 characters looked up by 12", {"ARJ^LZH^ZIP^X"}, 1, false, ""},
      {"dash f", {"-f"}, 3, true, ""},
      {"slash F", {"/F"}, 3, true, ""},
      {"plus f", {"+f"}, 3, true, ""},
      {"at f", {"@f"}, 3, true, ""},
      {"-force has no effect", {"-force"}, 3, false, ""},
      {"-d has no effect", {"-d"}, 3, false, ""},
      {"-of is an output directory", {"-of"}, 3, false, "f"},
      {"-o alone is the current folder", {"-o"}, 3, false, ""},
      {"case kept as typed", {"-o" + here_ + "Srv/Out/"}, 3, false, "Srv/Out/"},
      {"no separator added", {"/O" + here_ + "out"}, 3, false, "out"},
      {"40 characters", {"@o" + forty}, 3, false, forty},
      {"options and names mixed", {"-f", "arc", "-o" + here_ + "x/"}, 5, true, "x/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenRecordingConsole();
    EXPECT_EQ(Run(c.options), 0);
    EXPECT_EQ(TargetType, c.type);
    // Also shows that a run starts from fresh settings: the "@f" case sets the flag, and the
    // "-force" case right after it expects false.
    EXPECT_EQ(ForceFlag, c.force);
    EXPECT_EQ(OutputDir.Str(), here_ + c.outputDir);
  }
}

// The folder part of -o is resolved once, so that ".." and links work and
// the fence sees plain paths; what follows its last separator stays a
// prefix of the names. A folder that is not there, or one too long for the
// names made in it, stops the run with a line saying so.
TEST_F(StartupTest, OutputFolderIsResolvedOrRefused) {
  fs::create_directories(At("src"));
  fs::create_directories(At("a/b"));
  fs::create_symlink(At("src"), At("link"));
  // A regular file where a folder is expected, to get "Not a directory" rather than the error for
  // a missing name.
  WriteFile(At("afile"), "f");
  // The scratch folder's own name lets a case climb out with ".." and come back in, which must end
  // at the same resolved path.
  const std::string scratchName = fs::path(Scratch()).filename().string();
  const struct {
    const char* name;
    std::string typed;
    std::string outputDir;  // after the current folder; unused when refused
    std::string line;       // the line of a refusal, from its start
  } kCases[] = {
      {"dot-dot parts", "a/b/../../src/", "src/", ""},
      {"dot parts", "./a/./b/", "a/b/", ""},
      {"up and back with a prefix", "../" + scratchName + "/src/pre", "src/pre", ""},
      {"a link to a folder", "link/", "src/", ""},
      {"trailing separators", "a//", "a/", ""},
      {"missing", "missing/", "", "Cannot use the output folder missing/ (-o): No such file or directory"},
      {"a file", "afile/", "", "Cannot use the output folder afile/ (-o): Not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenRecordingConsole();
    // A marker value: an accepted folder must replace it, and a refused one must leave it alone.
    OutputDir = "unchanged";
    int status = Run({"-o" + c.typed});
    if (c.line.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(OutputDir.Str(), here_ + c.outputDir);
    } else {
      EXPECT_EQ(status, 1);
      // Only the start is compared, since padding follows the message in the row.
      EXPECT_EQ(ScreenRow(5).substr(0, c.line.size()), c.line);
      EXPECT_EQ(OutputDir.Str(), "unchanged");
    }
  }
}

TEST_F(StartupTest, NamesThatAreNotArchivers) {
  const struct {
    const char* name;
    std::string argument;
  } kCases[] = {
      {"caret", "^"}, {"XXX", "XXX"}, {"X", "X"}, {"ZIPPY", "ZIPPY"},
      {"empty", ""}, {"high bytes", "\xC4\xFF\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenRecordingConsole();
    EXPECT_EQ(Run({c.argument}), 0);
    EXPECT_EQ(TargetType, 0);
    // Compares the 18 characters of the fixed wording and leaves out how the name itself is shown,
    // which matters for the high bytes. The empty argument is refused too and does not select the
    // default target.
    EXPECT_EQ(ScreenRow(4).substr(0, 18), "Unknown archiver: ");
  }
}

TEST_F(StartupTest, HugeArgumentsStayInsideTheWindow) {
  std::string huge(100000, 'a');
  // Every seventh byte becomes a value from 0x80 to 0xFF, for example 0x80 at index 0 and 0x87 at
  // index 7, so that the text mixes plain and high bytes.
  for (std::size_t i = 0; i < huge.size(); i += 7) huge[i] = static_cast<char>(0x80 + i % 128);
  EXPECT_EQ(Run({huge}), 0);
  EXPECT_EQ(ScreenRow(2), Padded(kBanner));
  EXPECT_EQ(ScreenRow(3), Padded(kRule79));
  EXPECT_EQ(ScreenRow(24), Padded(kRule79));
  // A cut folder name would put the new archives elsewhere: the run says
  // so and converts nothing.
  EXPECT_EQ(Run({"-o" + huge, "-f" + huge}), 1);
  // The reported length is that of the full path: the current folder is put in front of the
  // relative name, and the "-o" is not counted.
  const std::string line = "The output folder (-o) is too long: " + std::to_string(here_.size() + huge.size()) + " bytes, ";
  EXPECT_EQ(ScreenRow(5).substr(0, line.size()), line);
}

TEST_F(StartupTest, UnwantedList) {
  std::string thirtyFive;
  // Five names more than the list holds; NAME31 to NAME35 must be dropped.
  for (int i = 1; i <= 35; ++i) thirtyFive += "NAME" + std::to_string(i) + "\r\n";
  std::vector<std::string> first30;
  for (int i = 1; i <= 30; ++i) first30.push_back("NAME" + std::to_string(i));
  // A name keeps its first 12 bytes and the rest of its line is discarded, so "VERYLONGNAME.TXT"
  // gives one entry, not two. Empty lines give none, which is also why CR LF and LF CR act as a
  // single line end. The binary case passes its length because it holds a zero byte.
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> names;
  } kCases[] = {
      {"35 names", thirtyFive, first30},
      {"long line", "VERYLONGNAME.TXT\r\nB\r\n", {"VERYLONGNAME", "B"}},
      {"empty lines", "A\r\n\r\n\r\nB\r\n", {"A", "B"}},
      {"leading blank", " A.TXT\r\n", {" A.TXT"}},
      {"case kept", "readme.txt\r\n", {"readme.txt"}},
      {"lone CR", "A\rB\r", {"A", "B"}},
      {"CR LF", "A\r\nB\r\n", {"A", "B"}},
      {"lone LF", "A\nB\n", {"A", "B"}},
      {"LF CR", "A\n\rB", {"A", "B"}},
      {"Ctrl-Z ends the text", "A\r\nB\x1A" "C\r\n", {"A", "B"}},
      {"no final line end", "A\r\nLAST", {"A", "LAST"}},
      {"empty file", "", {}},
      {"binary", std::string("\x00\x01\xFF\r\n\x7F", 6), {std::string("\x00\x01\xFF", 3), "\x7F"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(At("list.DEL"), c.content);
    // Reset so that the count checked below belongs to this load alone.
    UnwantedCount = 0;
    LoadUnwantedNames(At("list.DEL"));
    // Stops the test on a wrong count, as the loop below could otherwise compare entries left by
    // an earlier case.
    ASSERT_EQ(UnwantedCount, c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(UnwantedNames[i].Str(), c.names[i]);
    EXPECT_FALSE(IoResultPending());
  }
}

TEST_F(StartupTest, UnwantedListThatCannotBeRead) {
  // The second path is a directory: on Linux it can be opened for reading, but reading from it
  // fails, which tests a different step than the missing file does.
  for (const std::string& path : {At("missing.DEL"), Scratch()}) {
    SCOPED_TRACE(path);
    UnwantedCount = 0;
    LoadUnwantedNames(path);
    EXPECT_EQ(UnwantedCount, 0);
    EXPECT_FALSE(IoResultPending());
  }
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "N" + std::to_string(i) + "\n";
  WriteFile(At("big.DEL"), big);
  UnwantedCount = 0;
  LoadUnwantedNames(At("big.DEL"));
  EXPECT_EQ(UnwantedCount, 30);
  // Numbering starts at N0, so the thirtieth and last name kept is N29.
  EXPECT_EQ(UnwantedNames[29].Str(), "N29");
}

TEST_F(StartupTest, ListFileBesideTheProgram) {
  std::string path = UnwantedListPath();
  EXPECT_EQ(path.substr(path.size() - 4), ".DEL");
  // The path must be absolute, so that the list is found whatever the current folder is; SetUp has
  // changed that folder.
  EXPECT_EQ(path[0], '/');
}

}  // namespace
