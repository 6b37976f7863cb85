// Unpack and pack with a recording archiver: the commands an archiver
// receives, the directory it runs in, the caller's directory afterwards, the
// checks and their messages, and the message line of the pack.
#include "operations/unpack_pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error_state.h"
#include "common/number_text.h"
#include "host/console.h"
#include "host/files.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Names the links that SetUp makes. ARJ needs two of them, unarj2 to unpack and arj to pack. A
// program name used by a command but absent here would be looked up in the rest of PATH.
const char* const kArchivers[] = {"unarj2", "arj", "lh", "unzip", "zip", "hyper", "arc2",
                                  "rar", "uc2", "zoo", "sqz", "hpack", "pak", "dwc"};

// Signature bytes that detection takes for ZIP, ARJ and LZH; ten bytes or more.
const char kZipBytes[] = "PK\x03\x04 zip body";
// A hex escape runs on for as long as hex digits follow, so the blank is what ends \xEA. With
// "arj" directly behind it, the a would be read as part of the number.
const char kArjBytes[] = "\x60\xEA arj body";
// The two dots fill the place of the header bytes that stand before the method mark in an LZH
// file.
const char kLzhBytes[] = "..-lh5- lzh body";

// Every archiver name of the templates is the recorder, found first through
// PATH, which the interpreter (a wrapper of sh given as COMSPEC) sets itself:
// nothing else decides which program runs.
class UnpackPackTest : public ScratchTest {
 protected:
  // The variables are saved before they are changed, and the base class comes first because At
  // needs its scratch directory. The working directory is changed last.
  void SetUp() override {
    ScratchTest::SetUp();
    environment_.Save({"COMSPEC", "KONVAT2_RECORD", "KONVAT2_RECORD_EXIT"});
    // KONVAT2_RECORD_EXIT is not set again below. A value inherited from the surrounding
    // environment would become the result of the recorded runs and fail the tests that expect 0.
    for (const char* name : {"COMSPEC", "KONVAT2_RECORD", "KONVAT2_RECORD_EXIT"}) unsetenv(name);
    OpenRecordingConsole();
    std::string bin = At("bin");
    ASSERT_TRUE(fs::create_directories(bin));
    std::string recorder = std::string(KONVAT2_TEST_TOOLS_DIR) + "/argv_recorder";
    for (const char* name : kArchivers) {
      // The shell passes the name it was given as argv[0], so one recorder can tell which archiver
      // was asked for: the first word of a recorded run is the link's name.
      ASSERT_EQ(symlink(recorder.c_str(), (bin + "/" + name).c_str()), 0);
    }
    comspec_ = At("interpreter");
    // PATH is set inside the script, so the test process keeps its own. "$@" hands the arguments
    // on with their blanks intact, and exec makes the shell's exit status that of the interpreter.
    WriteFile(comspec_, "#!/bin/sh\nPATH='" + bin + "':\"$PATH\"\nexport PATH\nexec /bin/sh \"$@\"\n");
    ASSERT_EQ(chmod(comspec_.c_str(), 0755), 0);
    setenv("COMSPEC", comspec_.c_str(), 1);
    setenv("KONVAT2_RECORD", At("record").c_str(), 1);

    caller_ = At("caller");
    ASSERT_TRUE(fs::create_directories(caller_));
    ASSERT_EQ(chdir(caller_.c_str()), 0);
    // The system reports the current directory with links resolved. If the scratch directory is
    // reached through a link, the unresolved name would not match current_path or the absolute
    // archive paths built from it.
    caller_ = fs::canonical(caller_).string();
  }
  // The environment belongs to the whole process and now points into this test's scratch
  // directory, so it is put back before the base class finishes.
  void TearDown() override {
    environment_.Restore();
    ScratchTest::TearDown();
  }

  // Reads the record anew at each call. Runs add up in it: an unpack followed by a pack gives two
  // entries, in the order of the calls.
  std::vector<RecordedRun> Runs() { return ReadRecordedRuns(At("record")); }
  // Takes the missing record file as proof, so it holds for all calls since SetUp or the last
  // removal of the record, not just for the latest one.
  void ExpectNothingRun() { EXPECT_FALSE(Exists(At("record"))) << "an archiver ran"; }
  void ExpectBackInCaller() { EXPECT_EQ(fs::current_path().string(), caller_); }
  // The result of remove is ignored because before the first run there is no record to delete.
  void ResetRecord() { std::remove(At("record").c_str()); }

  static std::string TrimmedRow(int row) {
    std::string text = ScreenRow(row);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  static void ExpectBlankScreen() {
    for (int row = 1; row <= kScreenRows; ++row) EXPECT_EQ(TrimmedRow(row), "") << "row " << row;
  }

  std::string comspec_;
  std::string caller_;  // canonical

 private:
  SavedEnvironment environment_;
};

// --- UnpackArchive ----------------------------------------------------------

struct UnpackCase {
  const char* name;
  const char* bytes;
  const char* archive;  // as the caller passes it; relative to the caller's directory
  const char* files;
  const char* directory;
  const char* workDir;  // where the archiver must run, relative to the scratch directory
  Args argv;            // "@" stands for the archive's absolute path
};

TEST_F(UnpackPackTest, UnpackRunsTheDetectedFormatsCommandInsideTheTarget) {
  WriteFile(At("caller/in/OLD.ZIP"), kZipBytes);
  WriteFile(At("caller/in/OLD.ARJ"), kArjBytes);
  WriteFile(At("caller/in/my file's $x.lzh"), kLzhBytes);
  // MakePath leaves an error code for a level that already exists. UnpackArchive sets LastError
  // back to 0 after it and lets the change of directory decide, so this target must work like a
  // new one.
  ASSERT_TRUE(fs::create_directories(At("existing")));
  WriteFile(At("existing/leftover"), "l");
  // Targets come with and without a trailing separator. "../work/KONVAT2" is first made
  // "../work/KONVAT2/"; otherwise the part up to the last delimiter would be "../work/" and the
  // archiver would run one level too high.
  const UnpackCase cases[] = {
      {"ZIP, *.* becomes *", kZipBytes, "in/OLD.ZIP", "*.*", "../work/KONVAT2", "work/KONVAT2",
       {"unzip", "-o", "@", "*"}},
      {"ZIP, empty list becomes *", kZipBytes, "in/OLD.ZIP", "", "../work/KONVAT2", "work/KONVAT2",
       {"unzip", "-o", "@", "*"}},
      {"ZIP, another list unchanged", kZipBytes, "in/OLD.ZIP", "*.TXT", "../work/KONVAT2/",
       "work/KONVAT2", {"unzip", "-o", "@", "*.TXT"}},
      {"ARJ takes no file list", kArjBytes, "in/OLD.ARJ", "*.TXT", "../arj", "arj", {"unarj2", "x", "@"}},
      {"LZH, a path with blank, quote and $", kLzhBytes, "in/my file's $x.lzh", "*.*", "../new/a/b",
       "new/a/b", {"lh", "x", "/m", "@", "*"}},
      {"into an existing directory", kZipBytes, "in/OLD.ZIP", "*.*", "../existing", "existing",
       {"unzip", "-o", "@", "*"}},
      {"empty directory: the current one", kZipBytes, "in/OLD.ZIP", "*.*", "", "caller",
       {"unzip", "-o", "@", "*"}},
  };
  for (const UnpackCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecord();
    ErrorText = "older message";
    // Detection has to clear the 77. UnpackArchive gives up when LastError is not 0 after it, so a
    // stale value would show here as a missing run.
    LastError = 77;
    UnpackArchive(c.archive, c.files, c.directory);
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(ErrorText.Str(), "older message") << "success leaves ErrorText";
    ExpectBackInCaller();
    std::vector<RecordedRun> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    // canonical needs an existing directory, so it is called after the unpack, which makes most of
    // these targets itself.
    EXPECT_EQ(runs[0].Cwd, fs::canonical(At(c.workDir)).string());
    Args expected = c.argv;
    for (std::string& a : expected) {
      // The path is made absolute before the change of directory: "in/OLD.ZIP" must arrive as
      // caller_ + "/in/OLD.ZIP" although the archiver runs in work/KONVAT2.
      if (a == "@") a = caller_ + "/" + c.archive;
    }
    EXPECT_EQ(runs[0].Argv, expected);
  }
  EXPECT_EQ(ReadFile(At("existing/leftover")), "l") << "the target is not emptied";
  ExpectBlankScreen();
}

TEST_F(UnpackPackTest, UnpackReportsAFailingArchiverWithoutWriting) {
  WriteFile(At("caller/OLD.ZIP"), kZipBytes);
  setenv("KONVAT2_RECORD_EXIT", "9", 1);
  UnpackArchive("OLD.ZIP", "*.*", At("target"));
  EXPECT_EQ(LastError, 9);
  // The list appears as '*' in quotes, which keep the shell from replacing it with the names in
  // the target directory.
  EXPECT_EQ(ErrorText.Str(), "9: EXEC-Fehler: " + comspec_ + " /C unzip -o " + caller_ + "/OLD.ZIP '*'");
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].Cwd, fs::canonical(At("target")).string());
  ExpectBackInCaller();
  // Unlike PackArchive, UnpackArchive leaves its message in ErrorText and does not write it to the
  // screen.
  ExpectBlankScreen();
}

TEST_F(UnpackPackTest, UnpackRunsNothingWhenItCannotStart) {
  WriteFile(At("caller/OLD.ZIP"), kZipBytes);
  WriteFile(At("caller/notes.txt"), "just some text, no archive");
  WriteFile(At("caller/a file"), "f");

  ErrorText = "";
  LastError = 7;
  UnpackArchive("", "*.*", At("t1"));
  EXPECT_EQ(ErrorText.Str(), "Quellarchiv nicht angegeben.");
  // The check for an empty archive name returns before LastError is touched, so the caller's 7
  // survives.
  EXPECT_EQ(LastError, 7);

  LastError = 7;
  ErrorText = "";
  UnpackArchive("notes.txt", "*.*", At("t2"));
  EXPECT_EQ(LastError, 0) << "an archive not recognised is no failure";
  EXPECT_EQ(ErrorText.Str(), "");

  UnpackArchive("missing.zip", "*.*", At("t3"));
  EXPECT_EQ(LastError, 2);
  // The literal is split because f is a hex digit and would otherwise be read as part of \x94.
  EXPECT_EQ(ErrorText.Str(), "2: Konnte Datei missing.zip nicht \x94" "ffnen.");

  LastError = 0;
  // This call gets past detection. MakePath cannot make a level below a regular file, its error is
  // dropped, and the failing change of directory then sets LastError and keeps the command from
  // running.
  UnpackArchive("OLD.ZIP", "*.*", At("caller/a file/sub"));
  EXPECT_NE(LastError, 0) << "a target that cannot be entered";

  for (const char* made : {"t1", "t2", "t3"}) EXPECT_FALSE(Exists(At(made))) << made;
  ExpectNothingRun();
  ExpectBackInCaller();
  ExpectBlankScreen();
}

// The whole archive path must reach the archiver: a cut one may name another
// archive. Commands have no length limit, so a long absolute path, and a
// short relative one that only becomes long, reach it whole; a path that
// does not fit the program's own 255 bytes is refused before anything runs.
TEST_F(UnpackPackTest, UnpackRunsLongCommandsWhole) {
  std::string deep = fs::canonical(Scratch()).string() + "/d";
  if (deep.size() > 150) GTEST_SKIP() << "scratch path too long for this case";
  // Brings deep to 241 bytes whatever the scratch path: from 40 bytes, 1 for the separator and 200
  // letters are added. With "/OLD.ZIP" that makes 249, still within the bound of 255.
  deep += "/" + std::string(240 - deep.size(), 'd');
  WriteFile(deep + "/OLD.ZIP", kZipBytes);  // an absolute path of 248 bytes
  WriteFile(deep + "/OLD.ZI", kZipBytes);   // what a cut path could name
  const std::string longName = deep + "/OLD.ZIP";
  const struct {
    const char* name;
    std::string from;
    std::string archive;
  } kCases[] = {
      {"long absolute path", caller_, longName},
      {"short relative path, long once absolute", deep, "OLD.ZIP"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::remove(At("record").c_str());
    ASSERT_EQ(chdir(c.from.c_str()), 0);
    LastError = 0;
    UnpackArchive(c.archive, "*.*", At("target"));
    EXPECT_EQ(LastError, 0);
    ASSERT_EQ(Runs().size(), 1u);
    // Both cases expect the same full path. In the second, the 7 bytes passed in grow to it when
    // joined to the current directory.
    EXPECT_EQ(Runs()[0].Argv, (Args{"unzip", "-o", longName, "*"}));
    EXPECT_EQ(fs::current_path().string(), c.from);
  }

  std::remove(At("record").c_str());
  // Fills up to exactly 255 bytes: 241 for deep, 1 for the separator and 13 letters.
  const std::string cutName = deep + "/" + std::string(255 - deep.size() - 1, 'c');
  WriteFile(cutName, kZipBytes);  // what the first 255 bytes of the next path name
  ASSERT_EQ(chdir(caller_.c_str()), 0);
  // The argument has 300 bytes. The bound is checked on the argument itself, since the bounded
  // copy could no longer show that something was lost.
  UnpackArchive(cutName + std::string(45, 'c'), "*.*", At("target2"));
  EXPECT_EQ(LastError, kNameTooLong);
  EXPECT_FALSE(Exists(At("target2"))) << "nothing is made for an archive that is not unpacked";
  ExpectNothingRun();
}

// --- PackArchive ------------------------------------------------------------

struct PackCase {
  const char* name;
  ArchiveType type;
  bool recurse;
  std::string directory;
  const char* workDir;  // relative to the scratch directory
  Args argv;            // "@" stands for the archive's absolute path
};

TEST_F(UnpackPackTest, PackRunsTheTargetFormatsCommandInsideTheSource) {
  ASSERT_TRUE(fs::create_directories(At("src")));
  // The last two rows stay in the caller's directory by different ways: an empty argument skips
  // the change, while "/" loses its separator in ChangeInto and leaves nothing to change into.
  const PackCase cases[] = {
      {"ZIP, recurse", kZip, true, "../src/", "src", {"zip", "-m", "-S", "-r", "@", "*"}},
      {"ZIP, no recursion", kZip, false, "../src", "src", {"zip", "-m", "-S", "@", "*"}},
      {"LZH", kLzh, true, At("src/").c_str(), "src", {"lh", "a", "/sasoe", "@", "*"}},
      {"HPK, two switches", kHpk, true, "../src/", "src", {"hpack", "A", "-K", "-A", "-D", "-R", "@", "*"}},
      {"DWC, switch joined to the list", kDwc, true, "../src/", "src", {"dwc", "mnwz", "@", "*/s"}},
      {"HYP, no recursion", kHyp, false, "../src/", "src", {"hyper", "-m", "@", "*"}},
      {"ARC, no recursion", kArc, false, "../src/", "src", {"arc2", "mnw", "@", "*"}},
      {"ZOO", kZoo, true, "../src/", "src", {"zoo", "ahMq", "@", "*"}},
      {"ARJ", kArj, true, "../src/", "src", {"arj", "m", "-r", "-jm", "-a1", "-+", "@", "*"}},
      {"empty directory: the current one", kZip, true, "", "caller", {"zip", "-m", "-S", "-r", "@", "*"}},
      {"the root separator alone: the current one", kZip, true, "/", "caller",
       {"zip", "-m", "-S", "-r", "@", "*"}},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecord();
    ErrorText = "older message";
    LastError = 77;
    PackArchive(c.type, c.recurse, c.directory, "*.*", "out/XKONVAT2");
    EXPECT_EQ(LastError, 0);
    // PackArchive empties ErrorText at its start, because any text found there at the end is
    // written as the message line. The older message would otherwise appear on the screen after a
    // success.
    EXPECT_EQ(ErrorText.Str(), "");
    ExpectBackInCaller();
    std::vector<RecordedRun> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Cwd, fs::canonical(At(c.workDir)).string());
    Args expected = c.argv;
    for (std::string& a : expected) {
      // Had the path been made absolute after the change of directory, it would read
      // src/out/XKONVAT2 and the archive would land inside its own source.
      if (a == "@") a = caller_ + "/out/XKONVAT2";
    }
    EXPECT_EQ(runs[0].Argv, expected);
  }
  ExpectBlankScreen();
}

TEST_F(UnpackPackTest, PackChecksItsArgumentsBeforeAnythingElse) {
  struct CheckCase {
    const char* name;
    ArchiveType type;
    const char* files;
    const char* archive;
    const char* message;
  };
  const CheckCase cases[] = {
      {"no archive name", kZip, "*.*", "", "Zielarchivname fehlt."},
      {"nothing to pack", kZip, "", "out/X", "Nichts zu packen."},
      {"type 0", 0, "*.*", "out/X", ""},
      {"type 13", 13, "*.*", "out/X", ""},
      {"type -1", kNotRecognised, "*.*", "out/X", ""},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    LastError = 55;
    ErrorText = "older message";
    // The directory does not exist, so a check that came too late would show up as the message
    // about the failed change of directory.
    PackArchive(c.type, true, "/nonexistent/dir", c.files, c.archive);
    EXPECT_EQ(LastError, 55);
    EXPECT_EQ(ErrorText.Str(), c.message);
  }
  ExpectNothingRun();
  ExpectBackInCaller();
  ExpectBlankScreen();
}

TEST_F(UnpackPackTest, PackWritesTheChangeDirectoryFailureAsOneLine) {
  WriteFile(At("a file"), "f");
  // Packing does not make its directory as unpacking does, so a missing one is a failure, as is a
  // regular file in its place.
  for (const char* directory : {"../missing/", "../a file"}) {
    SCOPED_TRACE(directory);
    OpenRecordingConsole();
    GotoXY(5, 3);
    LastError = 0;
    PackArchive(kZip, true, directory, "*.*", "out/XKONVAT2");
    EXPECT_NE(LastError, 0);
    EXPECT_EQ(ErrorText.Str(), "Wechsel ins Tempor\x84rverzeichnis fehlgeschlagen.");
    // The four blanks come from starting in column 5. ErrorText holds the umlaut as the single
    // byte \x84, while the screen row gives it back as a UTF-8 character.
    EXPECT_EQ(TrimmedRow(3), "    Wechsel ins Temporärverzeichnis fehlgeschlagen.");
    EXPECT_EQ(TrimmedRow(4), "");
    EXPECT_EQ(CursorRow(), 4);
    EXPECT_EQ(CursorColumn(), 1);
    ExpectBackInCaller();
  }
  ExpectNothingRun();
}

TEST_F(UnpackPackTest, PackWritesTheFailingArchiversMessageWhereTheCursorStands) {
  ASSERT_TRUE(fs::create_directories(At("src")));
  setenv("KONVAT2_RECORD_EXIT", "12", 1);
  GotoXY(30, 5);
  PackArchive(kZip, true, "../src/", "*.*", "out/XKONVAT2");
  EXPECT_EQ(LastError, 12);
  const std::string message =
      "12: EXEC-Fehler: " + comspec_ + " /C zip -m -S -r " + caller_ + "/out/XKONVAT2 '*'";
  // ErrorText keeps at most 255 bytes, and a long scratch path can push the message over that.
  EXPECT_EQ(ErrorText.Str(), message.substr(0, 255));
  ASSERT_EQ(Runs().size(), 1u);
  ExpectBackInCaller();

  // The message from column 30 of row 5 on, wrapping at the right edge, and
  // nothing after it but the line end.
  std::string shown = ScreenRow(5).substr(29);
  // Whole rows are added until the message is covered. On a screen 80 columns wide, 150 bytes
  // would take 51 from row 5, 80 from row 6 and 19 from row 7, leaving row at 8, where the cursor
  // must stand.
  int row = 6;
  while (shown.size() < ErrorText.Size()) shown += ScreenRow(row++);
  EXPECT_EQ(shown.substr(0, ErrorText.Size()), ErrorText.Str());
  for (int r = 1; r < 5; ++r) EXPECT_EQ(TrimmedRow(r), "") << "row " << r;
  EXPECT_EQ(TrimmedRow(row), "");
  EXPECT_EQ(CursorRow(), row);
  EXPECT_EQ(CursorColumn(), 1);
}

TEST_F(UnpackPackTest, PackRunsLongCommandsWhole) {
  ASSERT_TRUE(fs::create_directories(At("src")));
  // Far more than 99 characters behind "%r", and a command over 255 bytes:
  // the file list and the whole path still reach the packer.
  if (caller_.size() > 150) GTEST_SKIP() << "scratch path too long for this case";
  // Gives 251 bytes for any length of caller_: its own size, 1 for the separator and 250 less that
  // size in letters.
  std::string archive = caller_ + "/" + std::string(250 - caller_.size(), 'x');
  LastError = 0;
  PackArchive(kZip, true, "../src/", "*.*", archive);
  EXPECT_EQ(LastError, 0);
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].Argv, (Args{"zip", "-m", "-S", "-r", archive, "*"}));
  ExpectBlankScreen();
  ExpectBackInCaller();
}

// A directory argument that the 255-byte bound would cut is refused whole:
// cut, a scratch path over 255 bytes names a folder above it, where the
// packer would move every file into the archive and the unpack would spill.
TEST_F(UnpackPackTest, DirectoriesOverTheBoundAreRefusedNotCut) {
  WriteFile(At("caller/OLD.ZIP"), kZipBytes);
  const std::string above = caller_ + "/above";
  if (above.size() > 200) GTEST_SKIP() << "scratch path too long for this case";
  // base has 254 bytes: cut, "base/x" would name base, and "basex/" above.
  const std::string base = above + "/" + std::string(255 - above.size() - 2, 'k');
  // Lists what lies directly in above. Nothing but base may be there, so a directory made from
  // "basex/" or from a cut name would show as a second entry.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(above)) names.push_back(e.path().filename().string());
    return names;
  };
  ASSERT_TRUE(fs::create_directories(base));
  const struct {
    const char* name;
    std::string directory;
    std::int32_t result;
  } kCases[] = {
      {"255 bytes", base + "/", 0},
      {"256 bytes", base + "/x", kNameTooLong},
      {"256 bytes with its separator", base + "x/", kNameTooLong},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::remove(At("record").c_str());
    LastError = 0;
    UnpackArchive("OLD.ZIP", "*.*", c.directory);
    EXPECT_EQ(LastError, c.result);
    // Cleared between the two calls, so that a 206 left by the unpack cannot pass for the result
    // of the pack.
    LastError = 0;
    PackArchive(kZip, true, c.directory, "*.*", "out/XKONVAT2");
    EXPECT_EQ(LastError, c.result);
    if (c.result == 0) {
      ASSERT_EQ(Runs().size(), 2u);
      // Entry 0 is the unpack and entry 1 the pack. The accepted argument is 255 bytes with its
      // separator, and both change into the 254 bytes before it.
      EXPECT_EQ(Runs()[0].Cwd, fs::canonical(base).string());
      EXPECT_EQ(Runs()[1].Cwd, fs::canonical(base).string());
    } else {
      ExpectNothingRun();
      EXPECT_EQ(entries(), std::vector<std::string>{fs::path(base).filename().string()}) << "nothing made";
      // A directory x made from "base/x" would not appear in the list of above, so base is checked
      // as well.
      EXPECT_TRUE(fs::is_empty(base));
    }
    ExpectBackInCaller();
  }
}

}  // namespace
