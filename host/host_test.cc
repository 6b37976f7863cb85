// The Linux host: search rules, files, attributes, erase, rename, the
// pending-code rule, environment and program start, on real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "host/directories.h"
#include "host/environment.h"
#include "host/files.h"
#include "host/io_result.h"
#include "host/paths.h"
#include "host/program.h"
#include "host/search.h"
#include "tests/test_support.h"

namespace {

// Fixture for tests that work on real files below a scratch directory; the helper in it turns a
// whole search into a sorted list of names, so that a test can compare it with one expected list.
class HostTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The pending code is one variable for the whole process and keeps the first failure. A code
    // left by an earlier test would be reported here in place of the test's own, and would block
    // text reads.
    TakeIoResult();
  }
  // Runs the search until a status other than 0 comes. That status is dropped, so an empty list
  // does not tell a missing directory (3) from no match (18); tests that care call FindFirst
  // themselves.
  std::vector<std::string> Find(const std::string& pattern, std::uint8_t mask) {
    std::vector<std::string> names;
    SearchRec rec;
    for (int status = FindFirst(pattern, mask, rec); status == 0; status = FindNext(rec)) {
      names.push_back(rec.Name.Str());
    }
    // Directory order is not fixed, so the names are sorted by byte value: a dot comes before
    // capitals and capitals before small letters. Expected lists must be written in that order, as
    // in ".hidden", "FOO.ZIP", "a.b.c".
    std::sort(names.begin(), names.end());
    return names;
  }
};

using Names = std::vector<std::string>;

// Matching ignores case, and "*.*" or "README.*" also takes a name without any dot. "*.zip" still
// needs the dot, so the file "zip" is not found by it; in "*.C" the star spans "a.b".
TEST_F(HostTest, WildcardsFollowTheOldRules) {
  for (const char* name : {"FOO.ZIP", "bar.zip", "README", "a.b.c", "x.arj", ".hidden", "zip"}) {
    WriteFile(At(name), "x");
  }
  const struct {
    const char* pattern;
    Names found;
  } kCases[] = {
      {"*.zip", {"FOO.ZIP", "bar.zip"}},
      {"*.*", {".hidden", "FOO.ZIP", "README", "a.b.c", "bar.zip", "x.arj", "zip"}},
      {"*", {".hidden", "FOO.ZIP", "README", "a.b.c", "bar.zip", "x.arj", "zip"}},
      {"?.*", {"a.b.c", "x.arj"}},
      {"readme", {"README"}},
      {"README.*", {"README"}},
      {"*.C", {"a.b.c"}},
      {"F?O.Z?P", {"FOO.ZIP"}},
      {"nothing*", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Find(At(c.pattern), kArchived), c.found);
  }
}

TEST_F(HostTest, MasksSelectKindsOfEntries) {
  WriteFile(At("plain"), "x");
  WriteFile(At("readonly"), "x");
  chmod(At("readonly").c_str(), 0444);
  mkdir(At("sub").c_str(), 0755);
  mkfifo(At("fifo").c_str(), 0644);
  // The target does not exist, so this name can be listed only if the search examines the link
  // itself and does not follow it.
  symlink("/nonexistent", At("dangling").c_str());
  symlink(At("sub").c_str(), At("dirlink").c_str());

  // The read-only file is listed although the mask lacks its bit. Going from 0x20 to 0x30 adds
  // directories with "." and "..", and 0x37 adds the FIFO.
  EXPECT_EQ(Find(At("*.*"), 0x20), (Names{"dangling", "dirlink", "plain", "readonly"}));
  EXPECT_EQ(Find(At("*.*"), 0x30), (Names{".", "..", "dangling", "dirlink", "plain", "readonly", "sub"}));
  EXPECT_EQ(Find(At("*.*"), 0x37),
            (Names{".", "..", "dangling", "dirlink", "fifo", "plain", "readonly", "sub"}));

  SearchRec rec;
  ASSERT_EQ(FindFirst(At("readonly"), 0x20, rec), 0);
  EXPECT_EQ(rec.Attr, kArchived | kReadOnly);
  // Each of these searches stops at its first match, before a closing 18 has come, so it is closed
  // by hand before rec is used again.
  FindClose(rec);
  ASSERT_EQ(FindFirst(At("sub"), 0x30, rec), 0);
  EXPECT_EQ(rec.Attr & kDirectory, kDirectory);
  FindClose(rec);
  ASSERT_EQ(FindFirst(At("dirlink"), 0x30, rec), 0);
  EXPECT_EQ(rec.Attr, kArchived) << "a link is never a directory";
  FindClose(rec);
}

TEST_F(HostTest, SearchStatusesAndEntryData) {
  SearchRec rec;
  EXPECT_EQ(FindFirst(At("missing/*.*"), 0x20, rec), 3);
  EXPECT_EQ(FindFirst(At("*.none"), 0x20, rec), 18);
  EXPECT_EQ(rec.Handle, -1);

  WriteFile(At("data.bin"), std::string(1234, 'd'));
  // UTIME_OMIT leaves the access time alone; only the second entry, the last write, is set.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  // The date is in the high word and the time in the low one: year 45 counted from 1980, month 6,
  // day 15, then hour 13, minute 7 and 11 units of two seconds, which is 22 seconds. An even
  // second survives the packing unchanged.
  times[1].tv_sec = UnpackDosTime((45u << 9 | 6u << 5 | 15u) << 16 | (13u << 11 | 7u << 5 | 11u));
  utimensat(AT_FDCWD, At("data.bin").c_str(), times, 0);
  ASSERT_EQ(FindFirst(At("data.bin"), 0x20, rec), 0);
  EXPECT_EQ(rec.Size, 1234);
  EXPECT_EQ(rec.Time, (45u << 9 | 6u << 5 | 15u) << 16 | (13u << 11 | 7u << 5 | 11u));
  EXPECT_EQ(FindNext(rec), 18);
}

TEST_F(HostTest, DosTimeRoundsToTwoSecondsAndStartsIn1980) {
  // 0x21 is 1 << 5 | 1, month 1 and day 1 of year 0, with a time of midnight: the lowest valid
  // stamp, used for anything earlier.
  EXPECT_EQ(PackDosTime(0), 0x21u << 16) << "before 1980";
  // The odd second is lost because seconds are stored halved, so 1700000001 comes back as
  // 1700000000.
  std::int64_t t = UnpackDosTime(PackDosTime(1700000001));
  EXPECT_EQ(t, 1700000000);
}

TEST_F(HostTest, SearchesDoNotDisturbOneAnother) {
  for (int i = 0; i < 20; ++i) WriteFile(At("a/f" + std::to_string(i)), "x");
  for (int i = 0; i < 5; ++i) WriteFile(At("b/g" + std::to_string(i)), "x");
  std::set<std::string> outer;
  SearchRec rec;
  for (int status = FindFirst(At("a/*"), 0x20, rec); status == 0; status = FindNext(rec)) {
    outer.insert(rec.Name.Str());
    // A nested search in another directory and one in the same, run to the end
    // or closed early, as the conversion's own searches are.
    EXPECT_EQ(Find(At("b/*"), 0x20).size(), 5u);
    SearchRec inner;
    ASSERT_EQ(FindFirst(At("a/*"), 0x20, inner), 0);
    FindClose(inner);
  }
  // A set swallows repeats, so this proves that no name was missed, not that each came just once.
  EXPECT_EQ(outer.size(), 20u);
}

TEST_F(HostTest, EntriesAddedDuringASearchAreNotListed) {
  WriteFile(At("one.zip"), "x");
  SearchRec rec;
  ASSERT_EQ(FindFirst(At("*.zip"), 0x20, rec), 0);
  // Must come after FindFirst and before FindNext: the search is then under way, and the new name
  // matches its pattern.
  WriteFile(At("two.zip"), "x");
  EXPECT_EQ(FindNext(rec), 18) << "a new archive must not be taken up again by the same scan";
}

TEST_F(HostTest, RecordFilesRefuseWhatMustNotBeRead) {
  WriteFile(At("ro"), "0123456789");
  chmod(At("ro").c_str(), 0444);
  mkdir(At("dir").c_str(), 0755);
  mkfifo(At("fifo").c_str(), 0644);
  const struct {
    const char* name;
    std::string path;
    std::int32_t code;
  } kCases[] = {
      {"read-only file", At("ro"), 5},
      {"directory", At("dir"), 5},
      {"fifo", At("fifo"), 5},
      {"missing file", At("none"), 2},
      {"missing directory", At("none/x"), 3},
      {"empty name", "", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordFile f;
    OpenRecordFile(f, c.path, 1);
    EXPECT_EQ(TakeIoResult(), c.code);
    EXPECT_EQ(f.Fd, -1);
  }
}

TEST_F(HostTest, RecordFileReadsStopAtTheEnd) {
  WriteFile(At("f"), "0123456789AB");
  RecordFile f;
  OpenRecordFile(f, At("f"), 1);
  ASSERT_EQ(TakeIoResult(), 0);
  char buffer[16];
  int got = 0;
  ReadRecords(f, buffer, 10, got);
  EXPECT_EQ(TakeIoResult(), 0);
  EXPECT_EQ(std::string(buffer, got), "0123456789");
  EXPECT_EQ(RecordFileSize(f), 12);
  // Of 12 one-byte records only 9, 10 and 11 remain, so a request for 10 delivers three and leaves
  // 100.
  SeekRecord(f, 9);
  ReadRecords(f, buffer, 10, got);
  EXPECT_EQ(TakeIoResult(), 100);
  // The length must come from got: the buffer has no terminator and still holds bytes of the first
  // read behind these three.
  EXPECT_EQ(std::string(buffer, got), "9AB");
  SeekRecord(f, -1);
  EXPECT_EQ(TakeIoResult(), -131);
  EXPECT_EQ(SetFileTime(f, (30u << 9 | 1u << 5 | 2u) << 16), 0);
  CloseRecordFile(f);
  EXPECT_EQ(TakeIoResult(), 0);
  // Looked at only after the close, to show that closing does not replace the stamp that was set.
  struct stat st;
  stat(At("f").c_str(), &st);
  EXPECT_EQ(PackDosTime(st.st_mtim.tv_sec), (30u << 9 | 1u << 5 | 2u) << 16);
}

TEST_F(HostTest, EraseRefusesReadOnlyFilesAndDirectories) {
  WriteFile(At("ro"), "x");
  chmod(At("ro").c_str(), 0444);
  mkdir(At("dir").c_str(), 0755);
  // The target is read-only, so erasing the link succeeds only if the rule is applied to the link
  // and not to what it points to.
  symlink(At("ro").c_str(), At("link").c_str());
  EraseFile(At("ro"));
  EXPECT_EQ(TakeIoResult(), 5);
  EXPECT_TRUE(Exists(At("ro")));
  EraseFile(At("dir"));
  EXPECT_EQ(TakeIoResult(), 5);
  EraseFile(At("link"));
  EXPECT_EQ(TakeIoResult(), 0) << "a link is erased, not its target";
  EXPECT_TRUE(Exists(At("ro")));
  EraseFile(At("none"));
  EXPECT_EQ(TakeIoResult(), 2);

  std::uint8_t attr = 0;
  ASSERT_EQ(GetFileAttr(At("ro"), attr), 0);
  EXPECT_EQ(attr, kArchived | kReadOnly);
  // Only the read-only bit changes between the refused erase and the one that succeeds, which ties
  // the earlier 5 to that bit.
  EXPECT_EQ(SetFileAttr(At("ro"), attr & ~kReadOnly), 0);
  EraseFile(At("ro"));
  EXPECT_EQ(TakeIoResult(), 0);
  EXPECT_EQ(GetFileAttr(At("ro"), attr), 2);
}

TEST_F(HostTest, RenameNeverReplacesAnExistingName) {
  WriteFile(At("a"), "A");
  WriteFile(At("b"), "B");
  RenameFile(At("a"), At("b"));
  EXPECT_EQ(TakeIoResult(), 80);
  EXPECT_EQ(ReadFile(At("b")), "B");
  // Also shows that the refused rename left "a" in place with its contents.
  RenameFile(At("a"), At("c"));
  EXPECT_EQ(TakeIoResult(), 0);
  EXPECT_EQ(ReadFile(At("c")), "A");
  RenameFile(At("a"), At("d"));
  EXPECT_EQ(TakeIoResult(), 2);
}

TEST_F(HostTest, APendingCodeBlocksTextReads) {
  WriteFile(At("list"), "ONE\r\nTWO\r\n");
  TextFile t;
  OpenTextFile(t, At("list"));
  ASSERT_EQ(TakeIoResult(), 0);
  EraseFile(At("none"));  // leaves 2 untaken
  // Reports the end although two lines are waiting, so a loop that reads until the end stops on a
  // pending code. Nothing is consumed: once the code is taken, "ONE" is still the next line.
  EXPECT_TRUE(TextFileEnd(t));
  EXPECT_EQ(ReadTextLine(t, 12), "");
  EXPECT_EQ(TakeIoResult(), 2);
  EXPECT_FALSE(TextFileEnd(t));
  EXPECT_EQ(ReadTextLine(t, 12), "ONE");
  CloseTextFile(t);
  EXPECT_EQ(TakeIoResult(), 0);
  // The first failure is the one that stays pending.
  EraseFile(At("none"));
  ChangeDir(At("none/deeper"));
  EXPECT_EQ(TakeIoResult(), 2);  // not 3: the erase came first
  // The second failure was dropped, not queued behind the first, so one take leaves nothing
  // pending.
  EXPECT_EQ(TakeIoResult(), 0);
}

TEST_F(HostTest, TextFilesRefuseDirectories) {
  TextFile t;
  OpenTextFile(t, Scratch());
  EXPECT_EQ(TakeIoResult(), 5);
  EXPECT_TRUE(TextFileEnd(t));
}

TEST_F(HostTest, DirectoriesAndPaths) {
  MakeDir(At("new"));
  EXPECT_EQ(TakeIoResult(), 0);
  MakeDir(At("new"));
  EXPECT_EQ(TakeIoResult(), 80);
  ChangeDir(At("new"));
  EXPECT_EQ(TakeIoResult(), 0);
  char real[4096];
  // The scratch path may itself lead through links, while the system reports the current directory
  // resolved; the expected text has to be resolved too.
  ASSERT_NE(realpath(At("new").c_str(), real), nullptr);
  EXPECT_EQ(GetCurrentDir(), real);
  EXPECT_EQ(AbsolutePath("x.zip"), std::string(real) + "/x.zip");
  EXPECT_EQ(AbsolutePath("/abs"), "/abs");
  ChangeDir(At("none"));
  EXPECT_EQ(TakeIoResult(), 3);
  // Leaves the directory before it is removed, since the current directory belongs to the process
  // and would stay with the tests that follow.
  ChangeDir("/");
  EXPECT_EQ(GetCurrentDir(), "/");
  RemoveDir(At("new"));
  EXPECT_EQ(TakeIoResult(), 0);
  ProbeFile(At("new/N9ZEM57E.U7Q"));
  EXPECT_EQ(TakeIoResult(), 3);
  ProbeFile(At("N9ZEM57E.U7Q"));
  EXPECT_EQ(TakeIoResult(), 2);

  // The last slash ends the directory, and the last dot after it starts the extension, so the dot
  // in "a.b/c" does not count. Colon and backslash are ordinary characters of a name.
  const struct {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
  } kSplits[] = {
      {"/srv/in/FOO.V1.ARJ", "/srv/in/", "FOO.V1", ".ARJ"},
      {"FOO", "", "FOO", ""},
      {"C:*.ARJ", "", "C:*", ".ARJ"},
      {"a.b/c", "a.b/", "c", ""},
      {"dir/", "dir/", "", ""},
      {"back\\slash.x", "", "back\\slash", ".x"},
  };
  for (const auto& c : kSplits) {
    SCOPED_TRACE(c.path);
    PathParts p = SplitPath(c.path);
    EXPECT_EQ(p.Directory, c.dir);
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.Extension, c.ext);
  }
}

TEST_F(HostTest, EnvironmentNamesIgnoreCase) {
  setenv("Konvat2_Test_Var", std::string(300, 'v').c_str(), 1);
  EXPECT_EQ(GetEnvironment("KONVAT2_TEST_VAR"), std::string(300, 'v')) << "a cut value could name another program";
  EXPECT_TRUE(HasEnvironment("konvat2_test_var"));
  unsetenv("Konvat2_Test_Var");
  // An unset name also reads as an empty string, so only HasEnvironment can tell it from one that
  // is set but empty.
  EXPECT_EQ(GetEnvironment("KONVAT2_TEST_VAR"), "");
  setenv("KONVAT2_EMPTY", "", 1);
  EXPECT_TRUE(HasEnvironment("KONVAT2_EMPTY"));
  EXPECT_FALSE(HasEnvironment("KONVAT2_NOT_SET_AT_ALL"));
}

TEST_F(HostTest, ProgramStartMapsTheArgumentString) {
  std::int32_t exitCode = -1;
  EXPECT_EQ(StartProgram("/bin/sh", "/C exit 7", exitCode), 0);
  EXPECT_EQ(exitCode, 7);
  // The shell ends itself with signal 15. The start still counts as successful, and the signal
  // arrives as 128 + 15 = 143 in exitCode.
  EXPECT_EQ(StartProgram("/bin/sh", "/C kill -TERM $$", exitCode), 0);
  EXPECT_EQ(exitCode, 128 + 15);
  // Prints the shell's own name and its argument count. "/bin/sh|0" means that the text after /C
  // arrived as one command, with no further arguments split off.
  EXPECT_EQ(StartProgram("/bin/sh", "/C printf '%s' \"$0|$#\" > " + At("out"), exitCode), 0);
  EXPECT_EQ(ReadFile(At("out")), "/bin/sh|0");
  EXPECT_EQ(StartProgram(At("missing"), "/C true", exitCode), 2);
  EXPECT_EQ(StartProgram("", "/C true", exitCode), 2);
  WriteFile(At("noexec"), "#!/bin/sh\n");
  EXPECT_EQ(StartProgram(At("noexec"), "/C true", exitCode), 5);
}

TEST_F(HostTest, ScratchDirectoryIsPrivateAndRemoved) {
  std::string dir = ScratchDir();
  ASSERT_FALSE(dir.empty());
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  WriteFile(dir + "/KONVAT2/sub/f", "x");
  // Without write permission on the folder an ordinary user cannot remove the file in it, so the
  // removal has to deal with that before the tree can go.
  chmod((dir + "/KONVAT2/sub").c_str(), 0500);
  RemoveScratchDir();
  EXPECT_FALSE(Exists(dir));
}

}  // namespace
