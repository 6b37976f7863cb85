// The built program converting real archives as a user runs it, in plain
// mode: round trips through the real archivers, the naming and cleaning
// rules, every failure with what remains, and hostile names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// 2001-02-03 04:05:06 local time is a packed DOS time exactly.
long long KnownTime() {
  struct tm t = {};
  t.tm_year = 101;
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 6;
  t.tm_isdst = -1;
  return mktime(&t);
}

// A count as the lines about offsets show it: 41,910.
std::string Grouped(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

class ConvertTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    chmod(Scratch().c_str(), 0755);  // the unprivileged cases need to get in
    fs::create_directories(At("tmp"));
    fs::create_directories(At("in"));
    program_ = MakeInstallation(At("inst"), true, unwanted_);
  }
  // Runs konvat2 with the arguments in directory cwd (default: in/).
  RunResult Konvat(std::vector<std::string> arguments, std::string cwd = "",
                   std::vector<std::string> env = {}) {
    arguments.insert(arguments.begin(), program_);
    env.push_back("TMPDIR=" + At("tmp"));
    env.push_back("COMSPEC");
    return RunProgram(arguments, cwd.empty() ? At("in") : cwd, env);
  }
  // Nothing of a run may stay behind: no scratch directory, no temporary archive.
  void ExpectNothingLeft(const std::string& outputDir) {
    EXPECT_TRUE(fs::is_empty(At("tmp"))) << "scratch directory left";
    for (const auto& e : fs::directory_iterator(outputDir)) {
      EXPECT_EQ(e.path().filename().string().rfind("XKONVAT2", 0), std::string::npos) << e.path();
    }
  }
  std::string Zip(const std::string& tree, const std::string& archive) {
    fs::create_directories(fs::path(archive).parent_path());
    Shell("/usr/bin/zip -q -r -y " + Quote(archive) + " .", tree);
    return archive;
  }
  std::string program_;
  std::string unwanted_;
};

TEST_F(ConvertTest, RoundTripThroughTheRealArchivers) {
  MakeRichTree(At("tree"));
  Zip(At("tree"), At("in/TREE.ZIP"));
  SetModificationTime(At("in/TREE.ZIP"), KnownTime());
  const struct {
    const char* target;
    const char* name;
  } kSteps[] = {{"arj", "TREE.ARJ"}, {"lzh", "TREE.LZH"}, {"zip", "TREE.ZIP"}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.target);
    RunResult r = Konvat({"*.*", step.target});
    EXPECT_EQ(r.ExitCode, 0);
    auto fields = StatusFields(r.Output);
    ASSERT_EQ(fields.size(), 1u) << r.Output;
    EXPECT_EQ(fields.begin()->second, "ok") << r.Output;
    EXPECT_EQ(fs::directory_iterator(At("in"))->path().filename(), step.name);
    EXPECT_EQ(ModificationTime(At("in/") + step.name), KnownTime());
    ExpectNothingLeft(At("in"));
  }
  Shell("/usr/bin/unzip -q " + Quote(At("in/TREE.ZIP")), At("out"));
  EXPECT_EQ(TreeContents(At("out")), TreeContents(At("tree")));
}

TEST_F(ConvertTest, FlatTreeThroughArc) {
  MakeFlatTree(At("tree"));
  Zip(At("tree"), At("in/FLAT.ZIP"));
  SetModificationTime(At("in/FLAT.ZIP"), KnownTime());
  for (const char* target : {"arc", "zip"}) {
    SCOPED_TRACE(target);
    RunResult r = Konvat({At("in/*"), target});
    auto fields = StatusFields(r.Output);
    ASSERT_EQ(fields.size(), 1u) << r.Output;
    EXPECT_EQ(fields.begin()->second, "ok") << r.Output;
    ExpectNothingLeft(At("in"));
  }
  EXPECT_EQ(ModificationTime(At("in/FLAT.ZIP")), KnownTime());
  Shell("/usr/bin/unzip -q " + Quote(At("in/FLAT.ZIP")), At("out"));
  EXPECT_EQ(TreeContents(At("out")), TreeContents(At("tree")));
}

TEST_F(ConvertTest, IntoAndOutOfEveryFormat) {
  MakeFlatTree(At("tree"));
  const char* kFormats[] = {"ARJ", "LZH", "HYP", "ARC", "RAR", "UC2", "ZOO", "SQZ", "HPK", "PAK", "DWC"};
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    RemoveAll(At("in"));
    Zip(At("tree"), At("in/ONE.ZIP"));
    RunResult there = Konvat({"ONE.ZIP", format});
    EXPECT_EQ(StatusFields(there.Output)[At("in/ONE.ZIP")], "ok") << there.Output;
    ASSERT_TRUE(Exists(At("in/ONE.") + format)) << there.Output;
    RunResult back = Konvat({std::string("ONE.") + format, "zip"});
    EXPECT_EQ(StatusFields(back.Output)[At("in/ONE.") + format], "ok") << back.Output;
    RemoveAll(At("out"));
    Shell("/usr/bin/unzip -q " + Quote(At("in/ONE.ZIP")), At("out"));
    EXPECT_EQ(TreeContents(At("out")), TreeContents(At("tree")));
    ExpectNothingLeft(At("in"));
  }
}

TEST_F(ConvertTest, NamesOfTheNewArchive) {
  MakeFlatTree(At("tree"));
  Shell("/usr/bin/arj a -y -2d " + Quote(At("in/FOO.DAT")) + " A.TXT > /dev/null", At("tree"));
  Shell("/usr/bin/arj a -y -2d " + Quote(At("in/FOO.V1.ARJ")) + " A.TXT > /dev/null", At("tree"));
  Zip(At("tree"), At("in/SAME.ZIP"));
  RunResult r = Konvat({"*.*", "zip"});
  EXPECT_TRUE(Exists(At("in/FOO.ZIP"))) << r.Output;
  EXPECT_TRUE(Exists(At("in/FOO.V1.ZIP"))) << r.Output;
  EXPECT_FALSE(Exists(At("in/FOO.DAT")));
  EXPECT_FALSE(Exists(At("in/FOO.V1.ARJ")));
  EXPECT_EQ(StatusFields(r.Output).count(At("in/SAME.ZIP")), 0u) << "ZIP is skipped without -f";

  // A forced conversion into the same format and directory.
  SetModificationTime(At("in/SAME.ZIP"), KnownTime());
  r = Konvat({"SAME.ZIP", "-f"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/SAME.ZIP")], "ok") << r.Output;
  EXPECT_EQ(ModificationTime(At("in/SAME.ZIP")), KnownTime());
  ExpectNothingLeft(At("in"));

  // Another output directory, given with and without its separator.
  fs::create_directories(At("out"));
  r = Konvat({At("in/FOO.ZIP"), "arj", "-o" + At("out/")});
  EXPECT_TRUE(Exists(At("out/FOO.ARJ"))) << r.Output;
  r = Konvat({At("in/FOO.V1.ZIP"), "arj", "-o" + At("out/pre")});
  EXPECT_TRUE(Exists(At("out/preFOO.V1.ARJ"))) << r.Output;
  ExpectNothingLeft(At("out"));
}

TEST_F(ConvertTest, RelativePathsAreTheUsersOwn) {
  MakeFlatTree(At("tree"));
  Zip(At("tree"), At("in/REL.ZIP"));
  fs::create_directories(At("out"));
  RunResult r = Konvat({"in/REL.ZIP", "arj", "-oout/"}, Scratch());
  EXPECT_EQ(StatusFields(r.Output)["in/REL.ZIP"], "ok") << r.Output;
  EXPECT_TRUE(Exists(At("out/REL.ARJ")));
  EXPECT_FALSE(Exists(At("in/REL.ZIP")));
}

TEST_F(ConvertTest, UnwantedFilesAndReadOnlyBits) {
  program_ = MakeInstallation(At("inst"), true, "DEL.ME\r\nlower.txt\r\nDEL.ME\r\nSUB\r\nro.txt\r\n");
  WriteFile(At("tree/DEL.ME"), "unwanted");
  WriteFile(At("tree/del.me"), "other case: wanted");
  WriteFile(At("tree/lower.txt"), "unwanted too");
  WriteFile(At("tree/SUB/DEL.ME"), "nested: wanted");
  WriteFile(At("tree/ro.txt"), "read-only and unwanted: packed");
  chmod(At("tree/ro.txt").c_str(), 0444);
  WriteFile(At("tree/keep/RO.TXT"), "nested read-only");
  chmod(At("tree/keep/RO.TXT").c_str(), 0444);
  Zip(At("tree"), At("in/LIST.ZIP"));
  // Into ZIP again, whose archivers keep the permission bits.
  RunResult r = Konvat({"LIST.ZIP", "zip", "-f"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/LIST.ZIP")], "ok") << r.Output;
  Shell("/usr/bin/unzip -q " + Quote(At("in/LIST.ZIP")), At("out"));
  auto contents = TreeContents(At("out"));
  EXPECT_EQ(contents.count("DEL.ME"), 0u);
  EXPECT_EQ(contents.count("lower.txt"), 0u);
  EXPECT_EQ(contents["del.me"], "f:other case: wanted");
  EXPECT_EQ(contents["SUB/DEL.ME"], "f:nested: wanted");
  EXPECT_EQ(contents["ro.txt"], "f:read-only and unwanted: packed");
  struct stat st;
  ASSERT_EQ(stat(At("out/ro.txt").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR) << "top-level read-only bits are cleared";
  ASSERT_EQ(stat(At("out/keep/RO.TXT").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IWUSR) << "nested ones stay";
}

TEST_F(ConvertTest, FilesThatAreNotConverted) {
  WriteFile(At("in/notes.txt"), "just text, long enough to be read");
  WriteFile(At("in/short"), "PK");
  MakeFlatTree(At("tree"));
  Zip(At("tree"), At("in/RO.ZIP"));
  chmod(At("in/RO.ZIP").c_str(), 0444);
  RunResult r = Konvat({"*", "arj"});
  auto fields = StatusFields(r.Output);
  EXPECT_EQ(fields[At("in/notes.txt")], "archive?");
  EXPECT_EQ(fields[At("in/short")], "archive?");
  EXPECT_EQ(fields.count(At("in/RO.ZIP")), 0u) << "read-only archives are not touched";
  EXPECT_TRUE(Exists(At("in/RO.ZIP")));
  EXPECT_EQ(r.ExitCode, 0);
}

TEST_F(ConvertTest, FailuresKeepTheSource) {
  MakeFlatTree(At("tree"));
  // Unpack fails: a truncated archive.
  Zip(At("tree"), At("in/CUT.ZIP"));
  std::string cut = ReadFile(At("in/CUT.ZIP"));
  WriteFile(At("in/CUT.ZIP"), cut.substr(0, cut.size() / 2));
  RunResult r = Konvat({"CUT.ZIP", "arj", "-f"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/CUT.ZIP")].rfind("error ", 0), 0u) << r.Output;
  EXPECT_EQ(ReadFile(At("in/CUT.ZIP")), cut.substr(0, cut.size() / 2));
  ExpectNothingLeft(At("in"));

  // Pack fails: ARC holds no subdirectories.
  RemoveAll(At("in"));
  WriteFile(At("tree/sub/B.TXT"), "in a subdirectory\n");
  Zip(At("tree"), At("in/KEEP.ZIP"));
  RemoveAll(At("tree/sub"));
  std::string before = ReadFile(At("in/KEEP.ZIP"));
  program_ = MakeInstallation(At("inst2"), false);
  r = Konvat({"KEEP.ZIP", "arc"});
  EXPECT_NE(r.Output.find("error "), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFile(At("in/KEEP.ZIP")), before);
  ExpectNothingLeft(At("in"));

  // The new name is taken: FOO.ARJ and FOO.LZH both become FOO.ZIP.
  RemoveAll(At("in"));
  fs::create_directories(At("in"));
  Shell("/usr/bin/arj a -y -2d " + Quote(At("in/FOO.ARJ")) + " A.TXT > /dev/null", At("tree"));
  Shell("/usr/bin/zip -q " + Quote(At("in/FOO.ZIP")) + " NODOT", At("tree"));
  std::string arj = ReadFile(At("in/FOO.ARJ"));
  r = Konvat({"FOO.ARJ", "zip"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/FOO.ARJ")], "error 80") << r.Output;
  EXPECT_EQ(ReadFile(At("in/FOO.ARJ")), arj);
  ExpectNothingLeft(At("in"));
}

// An archive is unpacked whole only when its own structure covers every byte
// of the file: two archives in one file, or more than transfer padding after
// one, fail with a line saying where, and the source stays.
TEST_F(ConvertTest, BytesOutsideTheArchiveKeepTheSource) {
  MakeFlatTree(At("tree"));
  Zip(At("tree"), At("one.zip"));
  const std::string one = ReadFile(At("one.zip"));
  WriteFile(At("in/TWICE.ZIP"), one + one);
  RunResult r = Konvat({"TWICE.ZIP", "arj"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/TWICE.ZIP")].rfind("error ", 0), 0u) << r.Output;
  const std::string line = Grouped(one.size()) + " bytes at offset 0 are not part of the archive";
  EXPECT_NE(r.Output.find(line), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFile(At("in/TWICE.ZIP")), one + one);
  EXPECT_FALSE(Exists(At("in/TWICE.ARJ")));
  ExpectNothingLeft(At("in"));

  // Through the program's own ARC code: padding of fewer than 1,024 bytes
  // converts, 1,024 of them do not.
  program_ = MakeInstallation(At("inst2"), false);
  RemoveAll(At("in"));
  Zip(At("tree"), At("in/FLAT.ZIP"));
  r = Konvat({"FLAT.ZIP", "arc"});
  ASSERT_EQ(StatusFields(r.Output)[At("in/FLAT.ZIP")], "ok") << r.Output;
  const std::string arc = ReadFile(At("in/FLAT.ARC"));
  for (std::size_t padding : {std::size_t{1023}, std::size_t{1024}}) {
    SCOPED_TRACE(padding);
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    WriteFile(At("in/PAD.ARC"), arc + std::string(padding, '\x1a'));
    r = Konvat({"PAD.ARC", "zip"});
    if (padding < 1024) {
      EXPECT_EQ(StatusFields(r.Output)[At("in/PAD.ARC")], "ok") << r.Output;
      EXPECT_TRUE(Exists(At("in/PAD.ZIP")));
      continue;
    }
    EXPECT_EQ(StatusFields(r.Output)[At("in/PAD.ARC")].rfind("error ", 0), 0u) << r.Output;
    EXPECT_NE(r.Output.find("1,024 bytes at offset " + Grouped(arc.size()) + " are not part of the archive"),
              std::string::npos)
        << r.Output;
    EXPECT_EQ(ReadFile(At("in/PAD.ARC")), arc + std::string(padding, '\x1a'));
    ExpectNothingLeft(At("in"));
  }
}

TEST_F(ConvertTest, ATemporaryArchiveThatExistsIsLeftAlone) {
  MakeFlatTree(At("tree"));
  Zip(At("tree"), At("in/ONE.ZIP"));
  WriteFile(At("in/XKONVAT2.ARJ"), "left by an interrupted run");
  std::string before = ReadFile(At("in/ONE.ZIP"));
  RunResult r = Konvat({"ONE.ZIP", "arj"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/ONE.ZIP")], "error 80") << r.Output;
  EXPECT_EQ(ReadFile(At("in/ONE.ZIP")), before);
  EXPECT_EQ(ReadFile(At("in/XKONVAT2.ARJ")), "left by an interrupted run");
}

TEST_F(ConvertTest, HostileNames) {
  MakeFlatTree(At("tree"));
  const std::vector<std::string> kNames = {
      "with blank.zip", "quote'.zip", "dollar$HOME.zip", "back`tick`.zip", "semi;colon.zip",
      "amp&.zip", "pipe|.zip", "star*.zip", "-leading.zip", "new\nline.zip",
  };
  for (const std::string& name : kNames) Zip(At("tree"), At("in/") + name);
  WriteFile(At("canary"), "must stay");
  RunResult r = Konvat({"*.zip", "arj"});
  EXPECT_EQ(r.ExitCode, 0);
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    std::string arj = At("in/") + name.substr(0, name.size() - 4) + ".ARJ";
    EXPECT_TRUE(Exists(arj)) << r.Output;
    EXPECT_FALSE(Exists(At("in/") + name));
  }
  EXPECT_EQ(ReadFile(At("canary")), "must stay");
  ExpectNothingLeft(At("in"));
}

TEST_F(ConvertTest, ArchivesThatPointOutside) {
  fs::create_directories(At("outside"));
  WriteFile(At("outside/victim"), "must stay");
  WriteFile(At("tree/file"), "inside");
  fs::create_symlink(At("outside"), At("tree/dirlink"));
  fs::create_symlink(At("outside/victim"), At("tree/filelink"));
  Zip(At("tree"), At("in/LINKS.ZIP"));
  RunResult r = Konvat({"LINKS.ZIP", "arj"});
  EXPECT_EQ(ReadFile(At("outside/victim")), "must stay");
  EXPECT_EQ(TreeContents(At("outside")).size(), 1u);
  // Whatever became of the archive, nothing of it is lost.
  EXPECT_TRUE(Exists(At("in/LINKS.ZIP")) || Exists(At("in/LINKS.ARJ"))) << r.Output;
  ExpectNothingLeft(At("in"));
}

TEST_F(ConvertTest, UnprivilegedUserKeepsASourceItCannotErase) {
  if (!CanRunUnprivileged()) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  MakeFlatTree(At("tree"));
  fs::create_directories(At("locked"));
  fs::create_directories(At("out"));
  Zip(At("tree"), At("locked/SRC.ZIP"));
  chmod(At("locked/SRC.ZIP").c_str(), 0666);
  chmod(At("locked").c_str(), 0755);  // nobody may not erase in it
  chmod(At("out").c_str(), 0777);
  chmod(At("tmp").c_str(), 0777);
  std::vector<std::string> argv = Unprivileged();
  argv.insert(argv.end(), {program_, At("locked/SRC.ZIP"), "arj", "-o" + At("out/")});
  RunResult r = RunProgram(argv, At("out"), {"TMPDIR=" + At("tmp")});
  EXPECT_EQ(StatusFields(r.Output)[At("locked/SRC.ZIP")], "error 5") << r.Output;
  EXPECT_TRUE(Exists(At("locked/SRC.ZIP")));
  ExpectNothingLeft(At("out"));
}

}  // namespace

namespace {

// The real archives of the samples folder (when it is there): each converts
// to ZIP where a Linux archiver can unpack it, and fails with the source
// untouched where none can.
TEST_F(ConvertTest, SampleArchivesToZip) {
  const std::string samples = KONVAT2_SAMPLES_DIR;
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples folder at " << samples;
  // Formats no Linux archiver reads.
  const std::set<std::string> kUnreadable = {"HYP", "UC2", "SQZ", "HPK", "DWC"};
  int converted = 0;
  for (const auto& folder : fs::directory_iterator(samples)) {
    if (!folder.is_directory()) continue;
    const std::string format = folder.path().filename().string();
    // The archives of other projects and of the original programs have
    // tests of their own.
    if (format == "field" || format == "orig") continue;
    for (const auto& sample : fs::directory_iterator(folder.path())) {
      if (!sample.is_regular_file()) continue;
      const std::string name = sample.path().filename().string();
      SCOPED_TRACE(format + "/" + name);
      RemoveAll(At("in"));
      fs::create_directories(At("in"));
      fs::copy_file(sample.path(), At("in/") + name);
      fs::permissions(At("in/") + name, fs::perms::owner_read | fs::perms::owner_write);
      const std::string original = ReadFile(At("in/") + name);
      RunResult r = Konvat({name, "zip", "-f"});
      auto fields = StatusFields(r.Output);
      ASSERT_EQ(fields.size(), 1u) << r.Output;
      const std::string status = fields.begin()->second;
      if (status == "ok") {
        ++converted;
        EXPECT_EQ(kUnreadable.count(format), 0u);
        std::string base = name.substr(0, name.rfind('.'));
        EXPECT_TRUE(Exists(At("in/") + base + ".ZIP"));
        EXPECT_EQ(RunProgram({"/usr/bin/unzip", "-tqq", At("in/") + base + ".ZIP"}).ExitCode, 0);
      } else {
        EXPECT_EQ(ReadFile(At("in/") + name), original) << status;
      }
      ExpectNothingLeft(At("in"));
    }
  }
  EXPECT_GT(converted, 20) << "most samples have a Linux archiver";
}

// A new archive that cannot be opened to take the source's time: the source
// is gone, the new archive stands under its final name with its own time.
TEST_F(ConvertTest, TheTimeCannotBeSet) {
  MakeFlatTree(At("tree"));
  Zip(At("tree"), At("in/OLD.ZIP"));
  std::string folder = At("inst/archivers/");
  fs::rename(folder + "arj", folder + "arj.real");
  WriteFile(folder + "arj", "#!/bin/sh\n\"$0.real\" \"$@\" || exit\nchmod 444 \"$6.ARJ\"\n");
  fs::permissions(folder + "arj", fs::perms::owner_all);
  RunResult r = Konvat({"OLD.ZIP", "arj"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/OLD.ZIP")], "error 5") << r.Output;
  EXPECT_FALSE(Exists(At("in/OLD.ZIP")));
  EXPECT_TRUE(Exists(At("in/OLD.ARJ")));
  EXPECT_FALSE(Exists(At("in/XKONVAT2.ARJ")));
}

}  // namespace

namespace {

// A new name that would not fit in 255 bytes is not cut into another name:
// the conversion is not begun.
TEST_F(ConvertTest, ANewNameThatDoesNotFit) {
  MakeFlatTree(At("tree"));
  std::string outputDir = At("out/") + std::string(90 - At("out/").size(), 'o') + "/";
  fs::create_directories(outputDir);
  std::string name(200, 'n');
  Zip(At("tree"), At("in/") + name + ".ZIP");
  RunResult r = Konvat({At("in/*.ZIP"), "arj", "-o" + outputDir});
  EXPECT_NE(r.Output.find("error 206"), std::string::npos) << r.Output;
  EXPECT_TRUE(Exists(At("in/") + name + ".ZIP"));
  EXPECT_TRUE(fs::is_empty(outputDir));
}

}  // namespace

namespace {

// An ordinary user converts an archive with read-only files and read-only
// directories: the scratch directory is emptied and removed all the same.
TEST_F(ConvertTest, UnprivilegedUserConvertsReadOnlyTrees) {
  if (!CanRunUnprivileged()) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  WriteFile(At("tree/ro.txt"), "read-only file\n");
  WriteFile(At("tree/locked/inner.txt"), "in a read-only directory\n");
  WriteFile(At("tree/locked/deeper/x.txt"), "deeper\n");
  chmod(At("tree/ro.txt").c_str(), 0444);
  chmod(At("tree/locked/deeper").c_str(), 0555);
  chmod(At("tree/locked").c_str(), 0555);
  fs::create_directories(At("mine"));
  Zip(At("tree"), At("mine/RO.ZIP"));
  Shell("chown -R nobody:nogroup " + Quote(At("mine")) + " " + Quote(At("tmp")), Scratch());
  std::vector<std::string> argv = Unprivileged();
  argv.insert(argv.end(), {program_, "RO.ZIP", "arj"});
  RunResult r = RunProgram(argv, At("mine"), {"TMPDIR=" + At("tmp")});
  EXPECT_EQ(StatusFields(r.Output)[At("mine/RO.ZIP")], "ok") << r.Output;
  EXPECT_TRUE(Exists(At("mine/RO.ARJ")));
  EXPECT_TRUE(fs::is_empty(At("tmp"))) << "scratch directory left";
}

}  // namespace

namespace {

// -n lists what would be converted, with its format and size, and changes
// nothing: no scratch folder, no new file, and what an interrupted run left
// stays as it is.
TEST_F(ConvertTest, ADryRunChangesNothing) {
  MakeFlatTree(At("tree"));
  const std::string zip = Zip(At("tree"), At("in/A.ZIP"));
  WriteFile(At("in/notes.txt"), "just text, long enough to be read");
  WriteFile(At("in/XKONVAT2.ARJ"), "left by a run that was killed");
  WriteFile(At("in/XKONVAT2.ARJ.SOURCE"), "konvat2 conversion record 1\n");
  const auto before = TreeContents(At("in"));
  RunResult r = Konvat({"*", "arj", "-n"});
  auto fields = StatusFields(r.Output);
  EXPECT_EQ(fields[zip], "ZIP " + std::to_string(fs::file_size(zip))) << r.Output;
  EXPECT_EQ(fields[At("in/notes.txt")], "archive?");
  EXPECT_EQ(r.Output.find("Kept"), std::string::npos) << r.Output;
  EXPECT_EQ(TreeContents(At("in")), before);
  EXPECT_TRUE(fs::is_empty(At("tmp"))) << "a dry run makes no scratch folder";
}

// -s keeps a source whose new archive would be larger ("larger"); one that
// gets smaller converts as always.
TEST_F(ConvertTest, SmallerOnlyKeepsWhatWouldGrow) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "the same line of text, again and again\n";
  WriteFile(At("tree/TEXT.TXT"), text);
  // Deflated, the text is far smaller than the stored copy a RAR archive
  // of this program holds; stored, it is far larger than an ARJ of it.
  const std::string deflated = Zip(At("tree"), At("in/DEFLATED.ZIP"));
  Shell("/usr/bin/zip -q -0 -r " + Quote(At("in/STORED.ZIP")) + " .", At("tree"));
  const std::string original = ReadFile(deflated);
  RunResult r = Konvat({"DEFLATED.ZIP", "rar", "-s"});
  EXPECT_EQ(StatusFields(r.Output)[deflated], "larger") << r.Output;
  EXPECT_EQ(ReadFile(deflated), original);
  EXPECT_FALSE(Exists(At("in/DEFLATED.RAR")));
  ExpectNothingLeft(At("in"));
  r = Konvat({"STORED.ZIP", "arj", "-s"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/STORED.ZIP")], "ok") << r.Output;
  EXPECT_TRUE(Exists(At("in/STORED.ARJ")));
  EXPECT_FALSE(Exists(At("in/STORED.ZIP")));
}


// -r converts in every folder below the pattern's folder: beside the
// sources, or with -o in a mirrored tree made as needed. A link to a folder
// is not followed, and a folder that cannot be read is named and passed over.
TEST_F(ConvertTest, TreesWithR) {
  MakeFlatTree(At("tree"));
  for (const char* folder : {"src", "src/sub", "src/sub/deeper", "src/empty", "elsewhere"}) {
    fs::create_directories(At(folder));
  }
  for (const char* archive : {"src/A.ZIP", "src/sub/B.ZIP", "src/sub/deeper/C.ZIP", "elsewhere/D.ZIP"}) {
    Zip(At("tree"), At(archive));
  }
  fs::create_directory_symlink(At("elsewhere"), At("src/sub/link"));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* landing;  // where src/'s tree of new archives lands
  };
  const Case kCases[] = {
      {"beside the sources", {}, "src"},
      {"mirrored under -o", {"-o" + At("out") + "/"}, "out"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(At("out"));  // -o names a folder that is there; those below are made
    std::vector<std::string> arguments = {At("src/*.ZIP"), "arj", "-r"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult r = Konvat(arguments);
    auto fields = StatusFields(r.Output);
    EXPECT_EQ(fields.size(), 3u) << r.Output;
    for (const char* name : {"A", "sub/B", "sub/deeper/C"}) {
      EXPECT_EQ(fields[At("src/") + name + ".ZIP"], "ok") << r.Output;
      EXPECT_TRUE(Exists(At(c.landing) + "/" + name + ".ARJ")) << name;
      EXPECT_FALSE(Exists(At("src/") + name + ".ZIP")) << name;
    }
    EXPECT_TRUE(Exists(At("elsewhere/D.ZIP"))) << "a link to a folder is not followed";
    EXPECT_FALSE(Exists(At(c.landing) + "/empty/A.ARJ"));
    EXPECT_FALSE(Exists(At("out/empty"))) << "output folders only where an archive lands";
    ExpectNothingLeft(At("src"));
    // Back to ZIP for the next case.
    RemoveAll(At("src"));
    RemoveAll(At("out"));
    for (const char* folder : {"src/sub/deeper", "src/empty"}) fs::create_directories(At(folder));
    for (const char* archive : {"src/A.ZIP", "src/sub/B.ZIP", "src/sub/deeper/C.ZIP"}) Zip(At("tree"), At(archive));
    fs::create_directory_symlink(At("elsewhere"), At("src/sub/link"));
  }
  if (!CanRunUnprivileged()) return;
  fs::create_directories(At("src/shut"));
  Zip(At("tree"), At("src/shut/E.ZIP"));
  Shell("chown -R nobody:nogroup " + Quote(At("src")) + " " + Quote(At("tmp")), Scratch());
  chmod(At("src/shut").c_str(), 0);
  std::vector<std::string> argv = Unprivileged();
  argv.insert(argv.end(), {program_, At("src/*.ZIP"), "arj", "-r"});
  RunResult r = RunProgram(argv, At("src"), {"TMPDIR=" + At("tmp")});
  chmod(At("src/shut").c_str(), 0755);
  EXPECT_NE(r.Output.find("Cannot read the folder, passed over:"), std::string::npos) << r.Output;
  EXPECT_EQ(StatusFields(r.Output)[At("src/sub/deeper/C.ZIP")], "ok") << r.Output;
  EXPECT_TRUE(Exists(At("src/shut/E.ZIP")));
}


// -jN converts side by side: every archive's line comes whole, a failure
// brings its archiver's words along, two archives whose new archives would
// share a name never run at once, and nothing of the jobs' count goes into
// a pipe.
TEST_F(ConvertTest, SideBySideWithJ) {
  MakeFlatTree(At("tree"));
  std::vector<std::string> sources;
  for (int i = 0; i < 10; ++i) sources.push_back(Zip(At("tree"), At("in/N" + std::to_string(i) + ".ZIP")));
  WriteFile(At("in/BROKEN.ZIP"), std::string("PK\x03\x04", 4) + std::string(200, 'x'));
  // A.ZIP and A.ARJ both become A.RAR.
  const std::string a = Zip(At("tree"), At("in/A.ZIP"));
  RunResult made = Konvat({"A.ZIP", "arj"});
  ASSERT_EQ(StatusFields(made.Output)[a], "ok") << made.Output;
  Zip(At("tree"), a);
  RunResult r = Konvat({"*", "rar", "-j4"});
  auto fields = StatusFields(r.Output);
  EXPECT_EQ(fields.size(), 13u) << r.Output;
  for (const std::string& source : sources) {
    EXPECT_EQ(fields[source], "ok") << r.Output;
    EXPECT_FALSE(Exists(source));
    EXPECT_TRUE(Exists(source.substr(0, source.size() - 3) + "RAR"));
  }
  EXPECT_TRUE(fields[At("in/BROKEN.ZIP")].rfind("error ", 0) == 0) << r.Output;
  EXPECT_TRUE(Exists(At("in/BROKEN.ZIP")));
  const std::size_t broken = r.Output.find(At("in/BROKEN.ZIP"));
  ASSERT_NE(broken, std::string::npos);
  const std::size_t lineEnd = r.Output.find('\n', broken);
  EXPECT_NE(r.Output.find_first_not_of(" \r\n", lineEnd), r.Output.find(" Processing", lineEnd))
      << "the failure's own words follow its line: " << r.Output;
  // One of the two took the name, the other found it taken and stays.
  std::set<std::string> pair = {fields[a], fields[At("in/A.ARJ")]};
  EXPECT_EQ(pair, (std::set<std::string>{"ok", "error 80"})) << r.Output;
  EXPECT_TRUE(Exists(At("in/A.RAR")));
  EXPECT_NE(Exists(a), Exists(At("in/A.ARJ")));
  EXPECT_EQ(r.Output.find(" run, "), std::string::npos) << r.Output;
  ExpectNothingLeft(At("in"));
}

}  // namespace
