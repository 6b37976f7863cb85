// What keeps a run from erasing outside its folders or losing a source: the
// built program runs under the erase guard (every erase, removal, rename or
// mode change outside the test's own folder fails and is logged), with a
// canary folder outside that must survive every case.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/recovery.h"
#include "driver/startup.h"
#include "host/directories.h"
#include "host/files.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// The record of a conversion whose checked archive stands at newName (the
// file there now), with its source's identity as found (not valid when the
// source is not there).
ConversionRecord CheckedRecord(const std::string& source, const std::string& newName) {
  ConversionRecord record;
  record.Source = source;
  GetFileIdentity(source, record.SourceId);
  record.NewName = newName;
  record.Checked = true;
  FileIdentity made;
  EXPECT_EQ(GetFileIdentity(newName, made), 0) << newName;
  record.TempDevice = made.Device;
  record.TempInode = made.Inode;
  return record;
}

class SafetyTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    chmod(Scratch().c_str(), 0755);  // the unprivileged cases need to get in
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/konvat2-canary-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    canary_ = pattern;
    WriteFile(canary_ + "/precious.txt", "must survive");
    chmod(canary_.c_str(), 0777);  // an ordinary user could erase it
    chmod((canary_ + "/precious.txt").c_str(), 0666);
    fs::create_directories(At("tmp"));
    fs::create_directories(At("in"));
    chmod(At("tmp").c_str(), 0777);
    chmod(At("in").c_str(), 0777);
    program_ = MakeInstallation(At("inst"), true);
  }
  void TearDown() override {
    EXPECT_EQ(ReadFile(canary_ + "/precious.txt"), "must survive");
    EXPECT_EQ(ReadFile(At("guard.log")), "") << "erases were tried outside the test's folders";
    RemoveAll(canary_);
    ScratchTest::TearDown();
  }
  std::vector<std::string> GuardEnvironment(const std::string& tmpdir) const {
    return {"LD_PRELOAD=" KONVAT2_ERASE_GUARD, "KONVAT2_GUARD_ALLOW=" + Scratch(),
            "KONVAT2_GUARD_LOG=" + At("guard.log"), "ASAN_OPTIONS=verify_asan_link_order=0",
            "TMPDIR=" + tmpdir, "COMSPEC"};
  }
  // Starts konvat2 with the arguments in in/, under the guard, in a process
  // group of its own as a terminal would, its output thrown away. Returns
  // its pid, which names the group too.
  pid_t StartInOwnGroup(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program_);
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = GuardEnvironment(At("tmp"));
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      // As from a terminal, whoever started the test: Ctrl-C and a termination
      // signal are not ignored.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      if (chdir(At("in").c_str()) != 0) _exit(126);
      ApplyEnvironment(env);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execv(program_.c_str(), argv.data());
      _exit(127);
    }
    setpgid(pid, pid);
    return pid;
  }
  // konvat2 with the arguments, in cwd (default in/), under the guard.
  RunResult Konvat(std::vector<std::string> arguments, const std::string& cwd = "",
                   std::vector<std::string> env = {}, std::vector<std::string> prefix = {}) {
    arguments.insert(arguments.begin(), program_);
    arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
    std::vector<std::string> all = GuardEnvironment(At("tmp"));
    all.insert(all.end(), env.begin(), env.end());
    return RunProgram(arguments, cwd.empty() ? At("in") : cwd, all);
  }
  std::string Zip(const std::string& tree, const std::string& archive) {
    fs::create_directories(fs::path(archive).parent_path());
    Shell("/usr/bin/zip -q -r -y " + Quote(archive) + " .", tree);
    return archive;
  }
  // An archive whose members say which it is.
  std::string SmallZip(const std::string& archive, const std::string& label) {
    WriteFile(At("trees/" + label + "/A.TXT"), "this is " + label + "\n");
    WriteFile(At("trees/" + label + "/sub/B.TXT"), label + " in a subdirectory\n");
    return Zip(At("trees/" + label), archive);
  }
  // What an ARJ archive holds, unpacked with 7-Zip.
  std::map<std::string, std::string> ArjContents(const std::string& archive) {
    std::string dir = At("look/" + fs::path(archive).filename().string());
    RemoveAll(dir);
    fs::create_directories(dir);
    RunResult r = RunProgram({"7z", "x", "-y", "-bd", "-o" + dir, archive});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return TreeContents(dir);
  }
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void ExpectNoLeftovers(const std::string& outputDir) {
    EXPECT_TRUE(fs::is_empty(At("tmp"))) << "scratch directory left: " << RunProgram({"/usr/bin/find", ".", "-ls"}, At("tmp")).Output;
    for (const std::string& name : Names(outputDir)) {
      EXPECT_EQ(name.find("XKONVAT2"), std::string::npos) << name;
      EXPECT_NE(name.rfind(".konvat2-", 0), 0u) << name;
    }
  }
  // Replaces an archiver command of the installation by a bash script that
  // runs before (and then becomes) the real one.
  void WrapCommand(const std::string& name, const std::string& before) {
    std::string dir = At("inst/archivers/");
    fs::rename(dir + name, dir + name + ".real");
    WriteFile(dir + name, "#!/bin/bash\n" + before + "\nexec -a " + name + " \"${0%/*}/" + name + ".real\" \"$@\"\n");
    chmod((dir + name).c_str(), 0755);
  }
  // The run's text with the screen's wrapped rows joined again, so that a
  // line naming a long path can be looked for whole.
  static std::string Unwrapped(const std::string& output) {
    std::string joined;
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      std::string row = output.substr(start, end - start);
      if (!row.empty() && row.back() == '\r') row.pop_back();
      joined += row;
      if (row.size() != 80) joined += '\n';
      start = end + 1;
    }
    return joined;
  }
  std::string canary_;
  std::string program_;
};

// The probe of the removal code itself: every computed path that is not the
// run's own is refused before anything under it is looked at.
TEST_F(SafetyTest, RemovalRefusesEveryPathOutsideItsTree) {
  fs::create_directories(At("own/KONVAT2/sub"));
  WriteFile(At("own/KONVAT2/sub/x"), "x");
  fs::create_directories(At("outside"));
  WriteFile(At("outside/keep"), "keep");
  fs::create_symlink(At("outside"), At("own/link"));
  const std::vector<std::string> refused = {"",          "/",  canary_, canary_ + "/precious.txt",
                                            At("outside"), At("own"), At("own/KONVAT2/../../outside"),
                                            At("own/link/keep"), "."};
  std::vector<std::string> args = {KONVAT2_TEST_TOOLS_DIR "/fence_probe", At("own")};
  args.insert(args.end(), refused.begin(), refused.end());
  RunResult r = RunProgram(args, Scratch(), GuardEnvironment(At("tmp")));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_NE(r.Output.find(path + ": tree 5 whole 5 erase 5"), std::string::npos) << r.Output;
  }
  EXPECT_EQ(ReadFile(At("outside/keep")), "keep");
  EXPECT_TRUE(Exists(At("own/KONVAT2/sub/x")));

  // Inside the tree the same code removes what it must.
  r = RunProgram({KONVAT2_TEST_TOOLS_DIR "/fence_probe", At("own"), At("own/KONVAT2")}, Scratch(),
                 GuardEnvironment(At("tmp")));
  EXPECT_NE(r.Output.find(": tree 0 whole 0"), std::string::npos) << r.Output;
  EXPECT_FALSE(Exists(At("own/KONVAT2")));
  EXPECT_TRUE(Exists(At("own/link"))) << "a link is never followed";
  EXPECT_EQ(ReadFile(At("outside/keep")), "keep");
}

// A scratch directory that cannot be made stops the run before the first
// archive, with a line naming TMPDIR and the reason.
TEST_F(SafetyTest, UnusableTmpdirStopsTheRunBeforeAnything) {
  const std::string source = SmallZip(At("in/ONE.ZIP"), "one");
  const std::string bytes = ReadFile(source);
  WriteFile(At("afile"), "not a directory");
  fs::create_directories(At("locked"));
  chmod(At("locked").c_str(), 0555);
  struct Case {
    const char* name;
    std::string tmpdir;
    bool unprivileged;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"missing", At("missing"), false, "No such file or directory"},
      {"a file", At("afile"), false, "Not a directory"},
      {"a relative missing one", "nowhere", false, "No such file or directory"},
  };
  if (CanRunUnprivileged()) cases.push_back({"not writable", At("locked"), true, "Permission denied"});
  // A full file system, where one can be made.
  fs::create_directories(At("full"));
  bool full = geteuid() == 0 && mount("tmpfs", At("full").c_str(), "tmpfs", 0, "size=4k,nr_inodes=2") == 0;
  if (full) {
    chmod(At("full").c_str(), 0777);
    WriteFile(At("full/filler"), "");  // the last inode
    cases.push_back({"full", At("full"), false, "No space left on device"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> prefix = c.unprivileged ? Unprivileged() : std::vector<std::string>{};
    std::vector<std::string> env = GuardEnvironment(c.tmpdir);
    std::vector<std::string> args = prefix;
    args.push_back(program_);
    args.push_back("*.ZIP");
    args.push_back("arj");
    RunResult r = RunProgram(args, At("in"), env);
    // The line wraps at the screen's edge.
    r.Output.erase(std::remove(r.Output.begin(), r.Output.end(), '\n'), r.Output.end());
    std::string unwrapped = r.Output, reason = c.reason;
    unwrapped.erase(std::remove(unwrapped.begin(), unwrapped.end(), ' '), unwrapped.end());
    reason.erase(std::remove(reason.begin(), reason.end(), ' '), reason.end());
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Output.find("Cannot make a scratch directory in "), std::string::npos) << r.Output;
    EXPECT_NE(unwrapped.find("(TMPDIR):" + reason), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("Processing"), std::string::npos) << "no archive is taken up";
    EXPECT_EQ(ReadFile(source), bytes);
    EXPECT_EQ(Names(At("in")), std::vector<std::string>{"ONE.ZIP"});
  }
  if (full) umount(At("full").c_str());
}

// Two runs over one folder, and two over two folders with one output
// folder, at the same time: the second waits for the first, and every
// source's contents end up in exactly one archive.
TEST_F(SafetyTest, TwoRunsAtOnceLoseNothing) {
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    RemoveAll(At("in"));
    RemoveAll(At("in2"));
    RemoveAll(At("out"));
    fs::create_directories(At("out"));
    std::vector<std::string> labels;
    for (int i = 0; i < 4; ++i) {
      labels.push_back("a" + std::to_string(i));
      SmallZip(At("in/" + labels.back() + ".ZIP"), labels.back() + "-" + std::to_string(trial));
      labels.push_back("b" + std::to_string(i));
      SmallZip(At("in2/" + labels.back() + ".ZIP"), labels.back() + "-" + std::to_string(trial));
    }
    std::string env;
    for (const std::string& e : GuardEnvironment(At("tmp"))) {
      if (e.find('=') != std::string::npos) env += Quote(e) + " ";
    }
    const std::string k = "env -u COMSPEC " + env + Quote(program_);
    const bool sameFolder = trial % 2 == 0;
    std::string both = sameFolder
        ? k + " '*.ZIP' arj > one.log 2>&1 & " + k + " '*.ZIP' arj > two.log 2>&1 & wait"
        : k + " '" + At("in") + "/*.ZIP' arj -o" + At("out") + "/ > one.log 2>&1 & " + k + " '" + At("in2") +
              "/*.ZIP' arj -o" + At("out") + "/ > two.log 2>&1 & wait";
    if (sameFolder) {
      // Both sets in the one folder.
      for (const std::string& name : Names(At("in2"))) fs::rename(At("in2/" + name), At("in/" + name));
    }
    Shell(both, At("in"));
    const std::string out = sameFolder ? At("in") : At("out");
    for (const std::string& label : labels) {
      SCOPED_TRACE(label);
      EXPECT_FALSE(Exists(out + "/" + label + ".ZIP"));
      EXPECT_FALSE(Exists(At("in/" + label + ".ZIP")));
      EXPECT_FALSE(Exists(At("in2/" + label + ".ZIP")));
      std::string archive = out + "/" + label + ".ARJ";
      ASSERT_TRUE(Exists(archive)) << ReadFile(At("in/one.log")) << ReadFile(At("in/two.log"));
      auto contents = ArjContents(archive);
      EXPECT_EQ(contents["A.TXT"], "f:this is " + label + "-" + std::to_string(trial) + "\n");
    }
    ExpectNoLeftovers(out);
  }
}

// Two -r runs over trees that overlap, as a collection sharded by folder
// subtrees may be: the folder locks let one run at a time into a folder, so
// every archive is converted once and nothing is lost. With -j a run holds
// the locks of every folder whose jobs still run, and the two never wait for
// each other.
TEST_F(SafetyTest, TwoTreeRunsOverOverlappingTreesLoseNothing) {
  const char* const kJobs[][2] = {{"", ""}, {"", ""}, {"", ""}, {" -j3", " -j3"}, {" -j2", ""}, {"", " -j4"}};
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    RemoveAll(At("in"));
    std::vector<std::string> archives;
    for (const char* folder : {"", "sub/", "sub/deeper/", "other/"}) {
      for (int i = 0; i < 3; ++i) {
        const std::string label = std::string(folder) + "t" + std::to_string(i);
        std::string name = label;
        for (char& ch : name) ch = ch == '/' ? '-' : ch;
        archives.push_back(label);
        SmallZip(At("in/" + label + ".ZIP"), name + "-" + std::to_string(trial));
      }
    }
    std::string env;
    for (const std::string& e : GuardEnvironment(At("tmp"))) {
      if (e.find('=') != std::string::npos) env += Quote(e) + " ";
    }
    const std::string k = "env -u COMSPEC " + env + Quote(program_);
    Shell(k + " '" + At("in") + "/*.ZIP' arj -r" + kJobs[trial][0] + " > one.log 2>&1 & " + k + " '" +
              At("in/sub") + "/*.ZIP' arj -r" + kJobs[trial][1] + " > two.log 2>&1 & wait",
          Scratch());
    for (const std::string& label : archives) {
      SCOPED_TRACE(label);
      EXPECT_FALSE(Exists(At("in/" + label + ".ZIP")));
      const std::string archive = At("in/" + label + ".ARJ");
      ASSERT_TRUE(Exists(archive)) << ReadFile(At("one.log")) << ReadFile(At("two.log"));
      std::string name = label;
      for (char& ch : name) ch = ch == '/' ? '-' : ch;
      EXPECT_EQ(ArjContents(archive)["A.TXT"], "f:this is " + name + "-" + std::to_string(trial) + "\n");
    }
    for (const char* folder : {"", "/sub", "/sub/deeper", "/other"}) ExpectNoLeftovers(At("in") + folder);
  }
}

// A source that changes while it is converted stays, and the new archive,
// which lacks the change, goes.
TEST_F(SafetyTest, ASourceChangedDuringItsConversionStays) {
  const std::string source = SmallZip(At("in/GROW.ZIP"), "grow");
  WrapCommand("arj", "printf 'appended' >> " + Quote(source));
  RunResult r = Konvat({"*.ZIP", "arj"});
  EXPECT_EQ(StatusFields(r.Output)[source], "error 1003") << r.Output;
  EXPECT_EQ(ReadFile(source).substr(ReadFile(source).size() - 8), "appended");
  EXPECT_FALSE(Exists(At("in/GROW.ARJ")));
  ExpectNoLeftovers(At("in"));
}

// A final name that is taken by a link to the source, a hard link to it or
// any other file: error 80 before anything is touched, and the rest of the
// run goes on as if nothing had happened.
TEST_F(SafetyTest, AFinalNameThatIsTakenTouchesNothing) {
  const std::string a = SmallZip(At("in/A.ZIP"), "a");
  const std::string b = SmallZip(At("in/B.ZIP"), "b");
  const std::string c = SmallZip(At("in/C.ZIP"), "c");
  fs::create_symlink("A.ZIP", At("in/A.ARJ"));
  fs::create_hard_link(b, At("in/B.ARJ"));
  const std::string aBytes = ReadFile(a), bBytes = ReadFile(b);
  RunResult r = Konvat({"?.ZIP", "arj"});
  auto fields = StatusFields(r.Output);
  EXPECT_EQ(fields[a], "error 80") << r.Output;
  EXPECT_EQ(fields[b], "error 80") << r.Output;
  EXPECT_EQ(fields[c], "ok") << r.Output;
  EXPECT_EQ(ReadFile(a), aBytes);
  EXPECT_EQ(ReadFile(b), bBytes);
  EXPECT_EQ(fs::read_symlink(At("in/A.ARJ")).string(), "A.ZIP");
  EXPECT_EQ(fs::hard_link_count(b), 2u);
  EXPECT_EQ(ArjContents(At("in/C.ARJ"))["A.TXT"], "f:this is c\n");
  ExpectNoLeftovers(At("in"));
}

// A tree that the old 255-byte removal could not clear, or a directory of
// mode 000, does not spoil the archives after it.
TEST_F(SafetyTest, OneArchiveDoesNotSpoilTheRest) {
  std::string deep = At("trees/deep");
  std::string relative;
  for (int level = 0; level < 200; ++level) relative += "d/";
  WriteFile(deep + "/" + relative + "bottom.txt", "far down");
  WriteFile(deep + "/" + std::string(200, 'n') + "/" + std::string(200, 'm') + ".txt", "long names");
  Zip(deep, At("in/A1.ZIP"));
  SmallZip(At("in/A2.ZIP"), "after");
  RunResult r = Konvat({"A?.ZIP", "arj"});
  auto fields = StatusFields(r.Output);
  EXPECT_EQ(fields[At("in/A1.ZIP")], "ok") << r.Output;
  EXPECT_EQ(fields[At("in/A2.ZIP")], "ok") << r.Output;
  EXPECT_EQ(r.Output.find("Could not erase directory"), std::string::npos) << r.Output;
  ExpectNoLeftovers(At("in"));

  if (!CanRunUnprivileged()) return;
  // As an ordinary user, a directory without any rights inside an archive.
  RemoveAll(At("trees/closed"));
  WriteFile(At("trees/closed/shut/inside.txt"), "behind a closed door");
  WriteFile(At("trees/closed/open.txt"), "outside");
  chmod(At("trees/closed/shut").c_str(), 0);
  Zip(At("trees/closed"), At("in/B1.ZIP"));
  chmod(At("trees/closed/shut").c_str(), 0755);
  SmallZip(At("in/B2.ZIP"), "next");
  Shell("chown -R nobody " + Quote(At("in")) + " " + Quote(At("tmp")), Scratch());
  r = Konvat({"B?.ZIP", "arj"}, "", {}, Unprivileged());
  fields = StatusFields(r.Output);
  EXPECT_EQ(fields[At("in/B2.ZIP")], "ok") << r.Output;
  EXPECT_TRUE(fields[At("in/B1.ZIP")] == "ok" || Exists(At("in/B1.ZIP"))) << r.Output;
  ExpectNoLeftovers(At("in"));
}

// What an interrupted run left: cleared where the source still holds it
// all, finished where only the source's erase was missing, kept and named
// where it may be the only copy.
TEST_F(SafetyTest, RecoveryAfterAnInterruptedRun) {
  chmod(At("in").c_str(), 0755);  // a folder of this user's alone
  const std::string a = SmallZip(At("in/A.ZIP"), "a");
  const std::string temp = At("in/XKONVAT2.ARJ");
  ConversionRecord record;
  record.Source = a;
  ASSERT_EQ(GetFileIdentity(a, record.SourceId), 0);
  record.NewName = At("in/A.ARJ");
  WriteFile(temp, "half an archive");
  WriteConversionRecord(temp, record);
  ASSERT_TRUE(Exists(RecordPath(temp)));
  // Folders named like scratch directories but without their mark (see
  // OnlyMarkedScratchFoldersOfDeadRunsAreRemoved), and a dead command's work folder.
  WriteFile(At("tmp/konvat2.4194305.AbCdEf/KONVAT2/x"), "named like a dead run's");
  WriteFile(At("tmp/konvat2.GhIjKl/KONVAT2/x"), "named like an earlier version's");
  SetModificationTime(At("tmp/konvat2.GhIjKl"), time(nullptr) - 7200);
  WriteFile(At("tmp/konvat2.MnOpQr/x"), "an earlier version's, just made");
  WriteFile(At("tmp/konvat2." + std::to_string(getpid()) + ".StUvWx/x"), "a live run's");
  WriteFile(At("in/.konvat2-4194305-abc/XKONVAT2.ARJ"), "work of a dead command");
  WriteFile(At("in/.konvat2-" + std::to_string(getpid()) + "-abc/x"), "work of a live one");
  RunResult r = Konvat({"A.ZIP", "arj"});
  EXPECT_NE(r.Output.find("Cleared what an interrupted run left"), std::string::npos) << r.Output;
  EXPECT_EQ(StatusFields(r.Output)[a], "ok") << r.Output;
  EXPECT_EQ(ArjContents(At("in/A.ARJ"))["A.TXT"], "f:this is a\n");
  EXPECT_FALSE(Exists(temp));
  EXPECT_FALSE(Exists(RecordPath(temp)));
  for (const char* name : {"konvat2.4194305.AbCdEf/KONVAT2/x", "konvat2.GhIjKl/KONVAT2/x", "konvat2.MnOpQr/x"}) {
    EXPECT_TRUE(Exists(At(std::string("tmp/") + name))) << name;
  }
  EXPECT_TRUE(Exists(At("tmp/konvat2." + std::to_string(getpid()) + ".StUvWx/x")));
  for (const std::string& name : Names(At("tmp"))) RemoveAll(At("tmp/" + name));
  EXPECT_FALSE(Exists(At("in/.konvat2-4194305-abc")));
  EXPECT_TRUE(Exists(At("in/.konvat2-" + std::to_string(getpid()) + "-abc/x")));
  RemoveAll(At("in/.konvat2-" + std::to_string(getpid()) + "-abc"));

  // Checked and renamed, the source not yet erased.
  const std::string b = SmallZip(At("in/B.ZIP"), "b");
  Shell("7z a -bd -y B.ARJ.7z B.ZIP >/dev/null && mv B.ARJ.7z B.ARJ", At("in"));
  record = CheckedRecord(b, At("in/B.ARJ"));
  ASSERT_TRUE(record.SourceId.Valid);
  record.SourceTime = (41u << 25 | 1u << 21 | 1u << 16) << 0;  // 2021-01-01 00:00:00
  WriteConversionRecord(At("in/XKONVAT2.ARJ"), record);
  r = Konvat({"nothing-matches.none", "arj"});
  EXPECT_NE(r.Output.find("Finished an interrupted conversion"), std::string::npos) << r.Output;
  EXPECT_FALSE(Exists(b));
  EXPECT_TRUE(Exists(At("in/B.ARJ")));
  EXPECT_FALSE(Exists(RecordPath(At("in/XKONVAT2.ARJ"))));

  // A temporary archive that says nothing of its source is kept, and the
  // conversions into its format in that folder wait.
  const std::string c = SmallZip(At("in/C.ZIP"), "c");
  WriteFile(temp, "whose?");
  r = Konvat({"C.ZIP", "arj"});
  EXPECT_NE(r.Output.find("Kept, whose it is is not recorded"), std::string::npos) << r.Output;
  EXPECT_EQ(StatusFields(r.Output)[c], "error 80");
  EXPECT_EQ(ReadFile(temp), "whose?");
  EXPECT_TRUE(Exists(c));
}

// Killed at any moment, with its archivers, and run again: every source's
// contents stand in its source or its new archive, and nothing else is left.
TEST_F(SafetyTest, KilledAtAnyMomentAndRunAgain) {
  std::vector<std::string> labels;
  for (int i = 0; i < 4; ++i) labels.push_back("k" + std::to_string(i));
  for (const char* jobs : {"-j3", ""})
  for (int delay_ms : {30, 80, 150, 250, 400, 600}) {
    SCOPED_TRACE(std::string("killed after ") + std::to_string(delay_ms) + " ms, " + (*jobs ? jobs : "no -j"));
    RemoveAll(At("in"));
    for (const std::string& label : labels) SmallZip(At("in/" + label + ".ZIP"), label);
    std::vector<std::string> arguments = {"*.ZIP", "arj"};
    if (*jobs) arguments.push_back(jobs);
    pid_t pid = StartInOwnGroup(arguments);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The archivers of the group may still be on their way out.
    for (int i = 0; i < 100 && kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    RunResult r = Konvat({"*.ZIP", "arj"});
    for (const std::string& label : labels) {
      SCOPED_TRACE(label);
      std::string source = At("in/" + label + ".ZIP");
      std::string converted = At("in/" + label + ".ARJ");
      EXPECT_NE(Exists(source), Exists(converted)) << r.Output;
      if (Exists(converted)) {
        EXPECT_EQ(ArjContents(converted)["A.TXT"], "f:this is " + label + "\n");
      }
    }
    ExpectNoLeftovers(At("in"));
  }
}

// The new archive takes its source's permission bits, and under root its
// owner and group as well.
TEST_F(SafetyTest, TheNewArchiveKeepsTheSourcesModeAndOwner) {
  const std::string source = SmallZip(At("in/PRIVATE.ZIP"), "private");
  chmod(source.c_str(), 0600);
  bool root = geteuid() == 0 && CanRunUnprivileged();
  if (root) {
    ASSERT_EQ(chown(source.c_str(), 65534, 65534), 0);
  }
  RunResult r = Konvat({"*.ZIP", "arj"});
  ASSERT_EQ(StatusFields(r.Output)[source], "ok") << r.Output;
  struct stat st;
  ASSERT_EQ(stat(At("in/PRIVATE.ARJ").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

// What an archiver writes reaches the terminal only through the console's
// filter: escape sequences in it show as glyphs, never act.
TEST_F(SafetyTest, AChildsBytesNeverReachTheTerminalRaw) {
  const std::string source = SmallZip(At("in/ESC.ZIP"), "esc");
  WrapCommand("arj", "printf 'title \\033]0;pwned\\007 clear \\033[2J bell \\007\\n' >&2; exit 3");
  RunResult r = Konvat({"*.ZIP", "arj"});
  EXPECT_EQ(r.Output.find('\x1b'), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find('\x07'), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("title \xE2\x86\x90]0;pwned"), std::string::npos) << r.Output;
  EXPECT_TRUE(Exists(source));
}

// Long folders work, and files that cannot be taken up say so.
TEST_F(SafetyTest, LongFoldersAndFilesThatCannotBeLookedAt) {
  for (std::size_t length : {std::size_t{90}, std::size_t{200}}) {
    SCOPED_TRACE("output folder of about " + std::to_string(length) + " characters");
    std::string out = At("o");
    while (out.size() < length) out += "/folder";
    fs::create_directories(out);
    const std::string source = SmallZip(At("in/LONG.ZIP"), "long");
    RunResult r = Konvat({source, "arj", "-o" + out + "/"});
    EXPECT_EQ(StatusFields(r.Output)[source], "ok") << r.Output;
    EXPECT_TRUE(Exists(out + "/LONG.ARJ"));
  }
  // A source whose path does not fit in 255 bytes, and one that cannot be read.
  std::string dir = At("in/" + std::string(250 - At("in/").size(), 'p'));
  SmallZip(dir + "/AN-ARCHIVE-WITH-A-LONG-NAME.ZIP", "far");
  RunResult r = Konvat({dir + "/*", "arj"});
  EXPECT_NE(r.Output.find("error 206"), std::string::npos) << r.Output;
  EXPECT_TRUE(Exists(dir + "/AN-ARCHIVE-WITH-A-LONG-NAME.ZIP"));
  if (CanRunUnprivileged()) {
    const std::string closed = SmallZip(At("in/CLOSED.ZIP"), "closed");
    chmod(closed.c_str(), 0200);  // writable, not readable
    Shell("chown nobody " + Quote(closed) + " && chown nobody " + Quote(At("tmp")), Scratch());
    r = Konvat({"CLOSED.ZIP", "arj"}, "", {}, Unprivileged());
    EXPECT_EQ(StatusFields(r.Output)[closed], "error 5") << r.Output;
  }
}


// Records are input, never orders: planted by another user, kept in a folder
// anybody may write, or naming files elsewhere, they are named on a line and
// nothing they name is touched.
TEST_F(SafetyTest, RecordsThatAreNotThisUsersOwnAreNeverActedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's records needs root";
  const std::string shared = At("shared");
  fs::create_directories(shared);
  WriteFile(At("other/secret"), "root's own");
  chmod(At("other/secret").c_str(), 0600);
  WriteFile(shared + "/ROOTS.TXT", "root's, in the shared folder");
  chmod((shared + "/ROOTS.TXT").c_str(), 0600);
  WriteFile(shared + "/PLANTED.ARJ", "planted");
  // One record would have recovery re-own and open up a file in another
  // folder; the other would have it erase a source that is root's.
  ConversionRecord opener = CheckedRecord(shared + "/GONE.ZIP", At("other/secret"));
  opener.SourceId.Valid = true;
  opener.SourceId.Mode = 06777;
  opener.SourceId.Owner = 65534;
  ConversionRecord eraser = CheckedRecord(shared + "/ROOTS.TXT", shared + "/PLANTED.ARJ");
  ASSERT_TRUE(eraser.SourceId.Valid);
  WriteConversionRecord(shared + "/XKONVAT2.ZIP", opener);
  WriteConversionRecord(shared + "/XKONVAT2.ARJ", eraser);
  auto expectUntouched = [&](const RunResult& r) {
    EXPECT_EQ(r.Output.find("Finished an interrupted conversion"), std::string::npos) << r.Output;
    struct stat st;
    ASSERT_EQ(lstat(At("other/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadFile(At("other/secret")), "root's own");
    EXPECT_EQ(ReadFile(shared + "/ROOTS.TXT"), "root's, in the shared folder");
    EXPECT_EQ(ReadFile(shared + "/PLANTED.ARJ"), "planted");
  };
  struct Case {
    const char* name;
    mode_t folderMode;
    const char* recordOwner;
    const char* line;
  };
  const Case kCases[] = {
      {"a sticky folder anybody may write", 01777, "nobody", "Left alone, others may write to this folder: "},
      {"a folder of root's, records of another user", 0755, "nobody", "Left alone, it is no record of this user's: "},
      {"a folder group members may write", 0775, "root", "Left alone, others may write to this folder: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    chmod(shared.c_str(), c.folderMode);
    Shell(std::string("chown ") + c.recordOwner + " XKONVAT2.ZIP.SOURCE XKONVAT2.ARJ.SOURCE PLANTED.ARJ", shared);
    RunResult r = Konvat({"nothing.*", "zip"}, shared);
    expectUntouched(r);
    EXPECT_NE(Unwrapped(r.Output).find(std::string(c.line) + shared + "/XKONVAT2.ZIP.SOURCE"), std::string::npos) << r.Output;
    EXPECT_TRUE(Exists(shared + "/XKONVAT2.ZIP.SOURCE"));
    EXPECT_TRUE(Exists(shared + "/XKONVAT2.ARJ.SOURCE"));
  }
  // Root's own records in root's own folder: the one naming a file in
  // another folder is left alone; the other finds no archive of its
  // making under the name it gives, so only the record itself goes.
  chmod(shared.c_str(), 0755);
  Shell("chown root XKONVAT2.ZIP.SOURCE XKONVAT2.ARJ.SOURCE && chown nobody PLANTED.ARJ", shared);
  RunResult r = Konvat({"nothing.*", "zip"}, shared);
  expectUntouched(r);
  EXPECT_NE(Unwrapped(r.Output).find("Left alone, its record names a file in another folder: " + shared + "/XKONVAT2.ZIP.SOURCE"),
            std::string::npos)
      << r.Output;
  EXPECT_FALSE(Exists(shared + "/XKONVAT2.ARJ.SOURCE"));
}

// The source is erased only as the very file that was unpacked: another
// file renamed over it at the last moment is kept, whole, and the
// conversion says so.
TEST_F(SafetyTest, AFileRenamedOverTheSourceAtTheLastMomentStays) {
  chmod(At("in").c_str(), 0755);
  struct Case {
    const char* name;
    const char* target;  // the new archive's format
    const char* force;
    const char* call;    // the moment: the flush of the new archive, or the source's rename aside
    bool onSource;
  };
  const Case kCases[] = {
      {"during the flush, into another name", "arj", "", "fsync", false},
      {"during the flush, into the source's own name", "zip", "-f", "fsync", false},
      {"between the look and the rename aside", "arj", "", "renameat2", true},
      {"between the look and the rename aside, own name", "zip", "-f", "renameat2", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    const std::string source = SmallZip(At("in/DATA.ZIP"), "old");
    SmallZip(At("in/incoming.zip"), "new");
    const std::string newer = ReadFile(At("in/incoming.zip"));
    const std::string packed = At("in/XKONVAT2.") + UpperCase(c.target);
    std::vector<std::string> hook = {std::string("KONVAT2_GUARD_HOOK_CALL=") + c.call,
                                     "KONVAT2_GUARD_HOOK_PATH=" + (c.onSource ? source : packed),
                                     "KONVAT2_GUARD_HOOK_EXE=" + program_,
                                     "KONVAT2_GUARD_HOOK_FROM=" + At("in/incoming.zip"),
                                     "KONVAT2_GUARD_HOOK_TO=" + source};
    std::vector<std::string> arguments = {"DATA.ZIP", c.target};
    if (*c.force) arguments.push_back(c.force);
    RunResult r = Konvat(arguments, "", hook);
    EXPECT_FALSE(Exists(At("in/incoming.zip"))) << "the hook did not fire";
    EXPECT_EQ(StatusFields(r.Output)[source], "error 1003") << r.Output;
    EXPECT_EQ(ReadFile(source), newer);
    for (const std::string& name : Names(At("in"))) EXPECT_EQ(name.find("XKONVAT2"), std::string::npos) << name;
  }
}

// A link is no source: it is named, and neither it nor what it points to
// is converted, erased, re-owned or opened up.
TEST_F(SafetyTest, ALinkIsNoSource) {
  const std::string real = SmallZip(At("outside/REAL.ZIP"), "real");
  chmod(real.c_str(), 0640);
  const std::string original = ReadFile(real);
  ASSERT_EQ(symlink(real.c_str(), At("in/LINK.ZIP").c_str()), 0);
  RunResult r = Konvat({"*.ZIP", "arj"});
  EXPECT_EQ(StatusFields(r.Output)[At("in/LINK.ZIP")], "a link") << r.Output;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(At("in/LINK.ZIP"))));
  EXPECT_EQ(ReadFile(real), original);
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(Exists(At("in/LINK.ARJ")));
  ExpectNoLeftovers(At("in"));
}

// Killed between the erase of its source and that of its record, a
// conversion is finished by the next run: the new archive takes the
// source's time and mode, as it would have.
TEST_F(SafetyTest, RecoveryFinishesTheNewArchivesTimeAndMode) {
  chmod(At("in").c_str(), 0755);
  SmallZip(At("in/D.ZIP"), "d");
  Shell("7z a -bd -y D.ARJ.7z D.ZIP >/dev/null && mv D.ARJ.7z D.ARJ", At("in"));
  chmod(At("in/D.ARJ").c_str(), 0644);
  ConversionRecord record = CheckedRecord(At("in/D.ZIP"), At("in/D.ARJ"));
  ASSERT_TRUE(record.SourceId.Valid);
  record.SourceId.Mode = 0640;
  record.SourceTime = 41u << 25 | 1u << 21 | 1u << 16;  // 2021-01-01 00:00:00
  WriteConversionRecord(At("in/XKONVAT2.ARJ"), record);
  fs::remove(record.Source);
  RunResult r = Konvat({"nothing.*", "arj"});
  EXPECT_NE(Unwrapped(r.Output).find("Finished an interrupted conversion: " + record.NewName), std::string::npos) << r.Output;
  struct stat st;
  ASSERT_EQ(stat(record.NewName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  struct tm expected = {};
  expected.tm_year = 121;
  expected.tm_mday = 1;
  expected.tm_isdst = -1;
  EXPECT_EQ(st.st_mtime, mktime(&expected));
  EXPECT_FALSE(Exists(RecordPath(At("in/XKONVAT2.ARJ"))));
}

// A record's fresh copy that a killed run left is cleared when it is this
// user's own; a file or link of that name that is not is left alone, and
// the conversions that would write it fail rather than erase it.
TEST_F(SafetyTest, AFreshRecordNameThatIsTakenIsNeverErased) {
  chmod(At("in").c_str(), 0755);
  const std::string fresh = At("in/XKONVAT2.ARJ.SOURCE.new");
  WriteFile(At("outside/target"), "somebody's");
  ASSERT_EQ(symlink(At("outside/target").c_str(), fresh.c_str()), 0);
  const std::string source = SmallZip(At("in/E.ZIP"), "e");
  RunResult r = Konvat({"E.ZIP", "arj"});
  EXPECT_NE(Unwrapped(r.Output).find("Left alone, it is not this user's: " + fresh), std::string::npos) << r.Output;
  EXPECT_EQ(StatusFields(r.Output)[source], "error 80") << r.Output;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(fresh)));
  EXPECT_EQ(ReadFile(At("outside/target")), "somebody's");
  EXPECT_TRUE(Exists(source));
  // This user's own leftover goes, with a line, and the conversion runs.
  fs::remove(fresh);
  WriteFile(fresh, "konvat2 conversion record 1\n");
  chmod(fresh.c_str(), 0644);
  r = Konvat({"E.ZIP", "arj"});
  EXPECT_NE(Unwrapped(r.Output).find("Cleared what an interrupted run left: " + fresh), std::string::npos) << r.Output;
  EXPECT_EQ(StatusFields(r.Output)[source], "ok") << r.Output;
  EXPECT_FALSE(Exists(fresh));
}


// Side by side (-j), an interrupt stops every job cleanly: Ctrl-C reaches
// the whole group, a termination signal only the program, which stops its
// jobs; either way no scratch folder stays, every source's contents stand
// in the source or its new archive, and the next run finishes the rest.
TEST_F(SafetyTest, AnInterruptStopsEveryJobCleanly) {
  struct Case {
    const char* name;
    int signal;
    bool group;
  };
  const Case kCases[] = {{"Ctrl-C to the group", SIGINT, true}, {"SIGTERM to the program", SIGTERM, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveAll(At("in"));
    std::vector<std::string> labels;
    for (int i = 0; i < 8; ++i) {
      labels.push_back("s" + std::to_string(i));
      SmallZip(At("in/" + labels.back() + ".ZIP"), labels.back());
    }
    pid_t pid = StartInOwnGroup({"*.ZIP", "arj", "-j4"});
    // Until the jobs have started: their scratch folders are there.
    for (int i = 0; i < 500 && fs::is_empty(At("tmp")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    kill(c.group ? -pid : pid, c.signal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "ends by the signal, as the shell expects";
    for (int i = 0; i < 250 && kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kill(-pid, 0), 0) << "a job outlived its program";
    EXPECT_TRUE(fs::is_empty(At("tmp"))) << "a scratch folder stayed";
    RunResult r = Konvat({"*.ZIP", "arj"});
    for (const std::string& label : labels) {
      SCOPED_TRACE(label);
      EXPECT_FALSE(Exists(At("in/" + label + ".ZIP"))) << r.Output;
      EXPECT_EQ(ArjContents(At("in/" + label + ".ARJ"))["A.TXT"], "f:this is " + label + "\n");
    }
    ExpectNoLeftovers(At("in"));
  }
}

// --- Paths are whole or refused, and only marked scratch folders go ---------

// A folder of exactly length bytes, made as real nested folders below base.
std::string FolderOfLength(const std::string& base, std::size_t length) {
  std::string path = base;
  while (path.size() < length) {
    std::size_t left = length - path.size();
    std::size_t n = std::min<std::size_t>(left - 1, 200);
    if (left - 1 - n == 1) --n;  // never leave a single byte, which no level can take
    path += "/" + std::string(n, 'd');
  }
  fs::create_directories(path);
  return path;
}

// The output with the screen's line breaks taken out.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The prefix that runs a program with the process id 1234567, seven digits,
// the longest a scratch folder's name holds: in a pid namespace of its own,
// with its own /proc, where one can be had (as root).
std::vector<std::string> SevenDigitPid() {
  return {"unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
          "echo 1234566 > /proc/sys/kernel/ns_last_pid || exit 99; \"$0\" \"$@\"; exit $?"};
}
bool CanUseSevenDigitPids() {
  static const bool can = [] {
    if (geteuid() != 0) return false;
    std::vector<std::string> args = SevenDigitPid();
    args.insert(args.end(), {"/bin/sh", "-c", "echo $$"});
    RunResult r = RunProgram(args);
    return r.ExitCode == 0 && r.Output == "1234567\n";
  }();
  return can;
}

// Files in and beside a folder that a run must never touch.
struct Precious {
  explicit Precious(const std::string& dir) : Dir(dir), Above(fs::path(dir).parent_path().string()) {
    WriteFile(Dir + "/precious.txt", "inside");
    WriteFile(Dir + "/photos/p.jpg", "photo");
    WriteFile(Above + "/precious-above.txt", "above");
  }
  void ExpectIntact() const {
    EXPECT_EQ(ReadFile(Dir + "/precious.txt"), "inside");
    EXPECT_EQ(ReadFile(Dir + "/photos/p.jpg"), "photo");
    EXPECT_EQ(ReadFile(Above + "/precious-above.txt"), "above");
  }
  std::string Dir, Above;
};

// TMPDIR may be as long as the scratch folder and every fixed path below it
// allow for any process id (the unpack directory's probe is the longest):
// at that length the run works with its paths whole; one byte more and it
// stops before anything is touched, saying which bound.
TEST_F(SafetyTest, TmpdirAtItsLimitAndOneByteOver) {
  const std::size_t kLimit = 211;
  const std::string base = fs::canonical(Scratch()).string() + "/t";
  if (base.size() + 2 > kLimit) GTEST_SKIP() << "scratch path too long for this case";
  const bool sevenDigits = CanUseSevenDigitPids();
  WrapCommand("arj", "pwd >> " + Quote(At("pwd.log")));
  for (std::size_t length : {kLimit, kLimit + 1}) {
    SCOPED_TRACE("TMPDIR of " + std::to_string(length) + " bytes");
    RemoveAll(At("t"));
    RemoveAll(At("pwd.log"));
    const std::string tmpdir = FolderOfLength(base, length);
    ASSERT_EQ(tmpdir.size(), length);
    Precious precious(tmpdir);
    const std::string source = SmallZip(At("in/ONE.ZIP"), "one");
    const std::string bytes = ReadFile(source);
    std::vector<std::string> args = {program_, "ONE.ZIP", "arj"};
    const std::vector<std::string> prefix = sevenDigits ? SevenDigitPid() : std::vector<std::string>{};
    args.insert(args.begin(), prefix.begin(), prefix.end());
    RunResult r = RunProgram(args, At("in"), GuardEnvironment(tmpdir));
    precious.ExpectIntact();
    EXPECT_EQ(Names(tmpdir), (std::vector<std::string>{"photos", "precious.txt"}));
    if (length == kLimit) {
      EXPECT_EQ(StatusFields(r.Output)[source], "ok") << r.Output;
      EXPECT_EQ(ArjContents(At("in/ONE.ARJ"))["A.TXT"], "f:this is one\n");
      // The packer ran in the whole unpack directory, never in TMPDIR or above.
      const std::string pwd = ReadFile(At("pwd.log"));
      ASSERT_FALSE(pwd.empty());
      const std::string first = pwd.substr(0, pwd.find('\n'));
      EXPECT_EQ(first.rfind(tmpdir + "/konvat2.", 0), 0u) << first;
      EXPECT_EQ(first.substr(first.size() - 8), "/KONVAT2") << first;
      // With seven digits its probe path is 255 bytes: the longest fixed one.
      if (sevenDigits) {
        EXPECT_EQ(first.size() + 1 + 12, 255u) << first;
      }
      RemoveAll(At("in/ONE.ARJ"));
    } else {
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_NE(Unwrapped(r.Output).find("TMPDIR is too long: 212 bytes, at most 211 "), std::string::npos)
          << r.Output;
      EXPECT_EQ(r.Output.find("Processing"), std::string::npos);
      EXPECT_EQ(ReadFile(source), bytes);
      EXPECT_FALSE(Exists(At("pwd.log"))) << "no archiver ran";
    }
  }
}

// TMPDIRs of every length, as real nested folders: the short ones work,
// the long ones are refused, and no file in or above any of them is lost.
TEST_F(SafetyTest, TmpdirsOfAnyLengthLoseNothing) {
  const std::string base = fs::canonical(Scratch()).string() + "/t";
  if (base.size() + 2 > 200) GTEST_SKIP() << "scratch path too long for this case";
  for (std::size_t length : {200, 211, 212, 240, 255, 256, 293, 1000, 2000, 4000}) {
    SCOPED_TRACE("TMPDIR of " + std::to_string(length) + " bytes");
    RemoveAll(At("t"));
    const std::string tmpdir = FolderOfLength(base, length);
    Precious precious(tmpdir);
    const std::string source = SmallZip(At("in/ONE.ZIP"), "one");
    const std::string bytes = ReadFile(source);
    RunResult r = RunProgram({program_, "*.ZIP", "arj"}, At("in"), GuardEnvironment(tmpdir));
    precious.ExpectIntact();
    EXPECT_EQ(Names(tmpdir), (std::vector<std::string>{"photos", "precious.txt"}));
    if (length <= 211) {
      EXPECT_EQ(StatusFields(r.Output)[source], "ok") << r.Output;
      EXPECT_TRUE(Exists(At("in/ONE.ARJ")));
      RemoveAll(At("in/ONE.ARJ"));
    } else {
      EXPECT_NE(Unwrapped(r.Output).find("TMPDIR is too long: " + std::to_string(length) + " bytes"),
                std::string::npos)
          << r.Output;
      EXPECT_EQ(ReadFile(source), bytes);
      EXPECT_EQ(Names(At("in")), std::vector<std::string>{"ONE.ZIP"});
    }
  }
}

// The output folder may be as long as its longest name allows (the
// temporary archive's record while it is replaced, XKONVAT2.ZIP.SOURCE.new):
// at that length the run works; one byte more and nothing is touched.
TEST_F(SafetyTest, OutputFolderAtItsLimitAndOneByteOver) {
  const std::size_t kLimit = 255 - std::string("XKONVAT2.ZIP.SOURCE.new").size();
  const std::string out = fs::canonical(Scratch()).string() + "/out";
  if (out.size() + 10 > kLimit) GTEST_SKIP() << "scratch path too long for this case";
  fs::create_directories(out);
  Precious precious(out);
  for (std::size_t length : {kLimit, kLimit + 1}) {
    SCOPED_TRACE("output folder of " + std::to_string(length) + " bytes");
    // -o is a prefix: the rest after the folder is put before each name.
    const std::string prefix = out + "/" + std::string(length - out.size() - 1, 'p');
    const std::string source = SmallZip(At("in/ONE.ZIP"), "one");
    const std::string bytes = ReadFile(source);
    RunResult r = Konvat({At("in/*.ZIP"), "arj", "-o" + prefix});
    precious.ExpectIntact();
    if (length == kLimit) {
      EXPECT_EQ(StatusFields(r.Output)[At("in/ONE.ZIP")], "ok") << r.Output;
      EXPECT_EQ(ArjContents(prefix + "ONE.ARJ")["A.TXT"], "f:this is one\n");
      ExpectNoLeftovers(out);
      RemoveAll(prefix + "ONE.ARJ");
    } else {
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_NE(Unwrapped(r.Output).find("The output folder (-o) is too long: " + std::to_string(length) +
                                         " bytes, at most " + std::to_string(kLimit) + " "),
                std::string::npos)
          << r.Output;
      EXPECT_EQ(r.Output.find("Processing"), std::string::npos);
      EXPECT_EQ(ReadFile(source), bytes);
      EXPECT_EQ(Names(out), (std::vector<std::string>{"photos", "precious.txt"}));
    }
  }
}

// A source path of 255 bytes converts; one of 256 is not looked at and gets
// its line. A source pattern of 256 bytes with its folder stops the run.
TEST_F(SafetyTest, SourceAtItsLimitAndOneByteOver) {
  // The names differ within the 53 characters of the log line's path field.
  std::string dir = fs::canonical(Scratch()).string() + "/s/";
  if (dir.size() > 40) GTEST_SKIP() << "scratch path too long for this case";
  dir += std::string(47 - dir.size(), 's');
  const std::string atLimit = dir + "/" + std::string(255 - dir.size() - 5, 'a') + ".ZIP";
  const std::string over = dir + "/" + std::string(256 - dir.size() - 5, 'b') + ".ZIP";
  ASSERT_EQ(atLimit.size(), 255u);
  ASSERT_EQ(over.size(), 256u);
  SmallZip(atLimit, "at the limit");
  SmallZip(over, "over");
  const std::string overBytes = ReadFile(over);
  fs::create_directories(At("out"));
  RunResult r = Konvat({dir + "/*.ZIP", "arj", "-o" + At("out/")});
  auto fields = StatusFields(r.Output);
  EXPECT_EQ(fields[atLimit.substr(0, 53)], "ok") << r.Output;
  EXPECT_EQ(fields[over.substr(0, 53)], "error 206") << r.Output;
  EXPECT_FALSE(Exists(atLimit));
  EXPECT_EQ(ArjContents(At("out/" + std::string(255 - dir.size() - 5, 'a') + ".ARJ"))["A.TXT"],
            "f:this is at the limit\n");
  EXPECT_EQ(ReadFile(over), overBytes);

  // The pattern itself, folder and all: at 255 bytes it is searched, at 256
  // the run stops before anything is touched.
  for (std::size_t length : {std::size_t{255}, std::size_t{256}}) {
    SCOPED_TRACE("pattern of " + std::to_string(length) + " bytes");
    const std::string pattern = dir + "/" + std::string(length - dir.size() - 2, '?') + "*";
    r = Konvat({pattern, "arj", "-o" + At("out/")});
    if (length == 255) {
      EXPECT_EQ(StatusFields(r.Output)[over.substr(0, 53)], "error 206") << r.Output;
    } else {
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_NE(Unwrapped(r.Output).find("The source pattern is too long: 256 bytes, at most 255 "),
                std::string::npos)
          << r.Output;
      EXPECT_EQ(r.Output.find("Processing"), std::string::npos);
    }
    EXPECT_EQ(ReadFile(over), overBytes);
  }
}

// An output folder with ".." parts, relative or not, works like any other:
// its folder part is resolved once at start-up, and a source folder's too.
TEST_F(SafetyTest, OutputFoldersWithDotDotWork) {
  fs::create_directories(At("src"));
  fs::create_directories(At("out"));
  const struct {
    const char* name;
    std::string source;  // the pattern, from in/
    std::string output;  // the -o value
    std::string shown;   // the source as its log line shows it
    std::string made;    // where the new archive is to be
  } kCases[] = {
      // A pattern without a folder is looked for in the output folder.
      {"into the source's own folder", "DOTS.ZIP", "../src/", fs::canonical(At("src")).string() + "/DOTS.ZIP",
       At("src/")},
      // So does a source folder with "..": the fence would refuse to erase through it.
      {"source and output through ..", "../src/DOTS.ZIP", "../src/", fs::canonical(At("src")).string() + "/DOTS.ZIP",
       At("src/")},
      {"relative, elsewhere", At("src/DOTS.ZIP"), "../in/../out/", At("src/DOTS.ZIP"), At("out/")},
      {"absolute with dot-dot and a prefix", At("src/DOTS.ZIP"), At("in/../out/new-"), At("src/DOTS.ZIP"),
       At("out/new-")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string source = SmallZip(At("src/DOTS.ZIP"), "dots");
    RunResult r = Konvat({c.source, "arj", "-o" + c.output});
    EXPECT_EQ(StatusFields(r.Output)[c.shown], "ok") << r.Output;
    EXPECT_FALSE(Exists(source));
    EXPECT_EQ(ArjContents(c.made + "DOTS.ARJ")["A.TXT"], "f:this is dots\n");
    for (const std::string& dir : {At("src"), At("out"), At("in")}) {
      for (const std::string& name : Names(dir)) EXPECT_EQ(name.find("XKONVAT2"), std::string::npos) << name;
    }
    RemoveAll(c.made + "DOTS.ARJ");
  }
}

// A tree path over 255 bytes is refused whole by the removal: cut, it would
// name a sibling folder (here one of exactly its first 255 bytes), whose
// files would go.
TEST_F(SafetyTest, RemovalOfAPathTheBoundWouldCutTouchesNothing) {
  const std::string own = At("own");
  if (own.size() > 200) GTEST_SKIP() << "scratch path too long for this case";
  const std::string sibling = own + "/" + std::string(255 - own.size() - 1, 'c');
  ASSERT_EQ(sibling.size(), 255u);
  WriteFile(sibling + "/keep.txt", "a sibling's");
  for (const std::string& path : {sibling + "c", sibling + "c/sub"}) {
    SCOPED_TRACE(path);
    RunResult r =
        RunProgram({KONVAT2_TEST_TOOLS_DIR "/fence_probe", own, path}, Scratch(), GuardEnvironment(At("tmp")));
    EXPECT_NE(r.Output.find(": tree 206 "), std::string::npos) << r.Output;
    EXPECT_EQ(ReadFile(sibling + "/keep.txt"), "a sibling's");
  }
}

// A current folder that cannot be named (here it was removed) is never
// stood in for by another: the run, whose output folder it is, stops.
TEST_F(SafetyTest, ACurrentFolderThatCannotBeNamedStopsTheRun) {
  fs::create_directories(At("gone"));
  std::string env;
  for (const std::string& e : GuardEnvironment(At("tmp"))) {
    if (e.find('=') != std::string::npos) env += Quote(e) + " ";
  }
  const std::string line = "cd " + Quote(At("gone")) + " && rmdir " + Quote(At("gone")) + " && exec env -u COMSPEC " +
                           env + Quote(program_) + " '*.ZIP' arj";
  RunResult r = RunProgram({"/bin/sh", "-c", line}, Scratch());
  EXPECT_EQ(r.ExitCode, 1) << r.Output;
  EXPECT_NE(Unwrapped(r.Output).find("Cannot name the current folder, the output folder: No such file or directory"),
            std::string::npos)
      << r.Output;
  EXPECT_EQ(r.Output.find("Processing"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(At("tmp")));
}

// The scratch probe (the program's own scratch code alone), run under the
// guard with TMPDIR the test's tmp/.
RunResult ScratchProbe(const std::vector<std::string>& env, const std::string& mode,
                       std::vector<std::string> prefix = {}) {
  prefix.push_back(KONVAT2_TEST_TOOLS_DIR "/scratch_probe");
  prefix.push_back(mode);
  return RunProgram(prefix, "", env);
}

// At start-up only the scratch folders that carry a well-formed mark of this
// user, naming the folder itself, of a run that is gone, are removed. A
// folder that only looks like one, a copy, a link, a tampered mark, another
// user's or a live run's stays.
TEST_F(SafetyTest, OnlyMarkedScratchFoldersOfDeadRunsAreRemoved) {
  const std::vector<std::string> env = GuardEnvironment(At("tmp"));
  auto leave = [&](std::vector<std::string> prefix = {}) {
    RunResult r = ScratchProbe(env, "leave", prefix);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    std::string path = r.Output.substr(0, r.Output.find('\n'));
    EXPECT_TRUE(Exists(path + "/KONVAT2.RUN")) << r.Output;
    WriteFile(path + "/KONVAT2/x", "copy of an archive's file");
    return path;
  };
  const std::string tmp = fs::canonical(At("tmp")).string();
  const std::string dead = leave();
  const std::string pid = dead.substr(tmp.size() + 9, dead.rfind('.') - tmp.size() - 9);
  std::vector<std::string> removed = {dead};
  std::vector<std::string> kept;
  auto keep = [&](const std::string& path) { kept.push_back(path); };

  keep(tmp + "/konvat2." + pid + ".Copy01");
  Shell("cp -a " + Quote(dead) + " " + Quote(kept.back()), Scratch());
  {
    const std::string linked = leave();
    fs::remove(linked + "/KONVAT2.RUN");
    fs::create_symlink(kept.back() + "/KONVAT2.RUN", linked + "/KONVAT2.RUN");
    keep(linked);
  }
  {
    const std::string longer = leave();
    WriteFile(longer + "/KONVAT2.RUN", ReadFile(longer + "/KONVAT2.RUN") + "\n");
    keep(longer);
  }
  {
    const std::string unmarked = leave();
    fs::remove(unmarked + "/KONVAT2.RUN");
    keep(unmarked);
  }
  {
    // Killed between the making of the folder and its mark: empty, or
    // with an empty mark, it goes; with anything in it, it stays.
    const std::string empty = leave();
    RemoveAll(empty + "/KONVAT2");
    fs::remove(empty + "/KONVAT2.RUN");
    removed.push_back(empty);
    const std::string emptyMark = leave();
    RemoveAll(emptyMark + "/KONVAT2");
    WriteFile(emptyMark + "/KONVAT2.RUN", "");
    removed.push_back(emptyMark);
    const std::string notEmpty = leave();
    RemoveAll(notEmpty + "/KONVAT2");
    WriteFile(notEmpty + "/KONVAT2.RUN", "");
    WriteFile(notEmpty + "/notes.txt", "someone's");
    keep(notEmpty + "/notes.txt");
  }
  {
    // Its mark names another process than its name does.
    const std::string renamed = tmp + "/konvat2.4194305.AbCdEf";
    fs::rename(leave(), renamed);
    keep(renamed);
  }
  {
    // A link in TMPDIR to a dead run's folder elsewhere: never followed.
    const std::string real = leave();
    const std::string elsewhere = At("elsewhere/") + fs::path(real).filename().string();
    fs::create_directories(At("elsewhere"));
    fs::rename(real, elsewhere);
    fs::create_directory_symlink(elsewhere, real);
    keep(real);
    keep(elsewhere + "/KONVAT2/x");
  }
  if (CanRunUnprivileged()) {
    keep(leave(Unprivileged()));
    const std::string foreignMark = leave();
    ASSERT_EQ(chown((foreignMark + "/KONVAT2.RUN").c_str(), 65534, 65534), 0);
    keep(foreignMark);
  }
  const bool sevenDigits = CanUseSevenDigitPids();
  if (sevenDigits) {
    // A dead run whose process id the clearing run has now: its token tells them apart.
    removed.push_back(leave(SevenDigitPid()));
    EXPECT_NE(removed.back().find("/konvat2.1234567."), std::string::npos);
  }
  // Lookalikes by name alone.
  for (const char* name : {"konvat2.master", "konvat2.123456.backup", "konvat2.GhIjKl", "konvat2.99.AbCdEf"}) {
    WriteFile(tmp + "/" + name + "/notes.txt", "someone's");
    SetModificationTime(tmp + "/" + name, time(nullptr) - 7200);
    keep(tmp + "/" + name + "/notes.txt");
  }
  // A live run's: this process's own, lock held.
  SavedEnvironment saved;
  saved.Save({"TMPDIR"});
  setenv("TMPDIR", At("tmp").c_str(), 1);
  RemoveScratchDir();
  const std::string live = ScratchDir();
  ASSERT_FALSE(live.empty());

  RunResult r = ScratchProbe(env, "clear", sevenDigits ? SevenDigitPid() : std::vector<std::string>{});
  EXPECT_TRUE(Exists(live + "/KONVAT2.RUN")) << "a live run's";
  EXPECT_EQ(r.Output.find("cleared " + live), std::string::npos) << r.Output;
  RemoveScratchDir();
  saved.Restore();
  EXPECT_NE(r.Output.find("count " + std::to_string(removed.size()) + "\n"), std::string::npos) << r.Output;
  for (const std::string& path : removed) {
    SCOPED_TRACE(path);
    EXPECT_NE(r.Output.find("cleared " + path + " 0\n"), std::string::npos) << r.Output;
    EXPECT_FALSE(Exists(path));
  }
  for (const std::string& path : kept) {
    SCOPED_TRACE("kept: " + path);
    EXPECT_TRUE(Exists(path)) << r.Output;
    EXPECT_EQ(r.Output.find("cleared " + path), std::string::npos) << r.Output;
  }
}

// A run killed in the middle leaves its scratch folder; the next run
// removes it with a line naming it, and leaves a clone and a backup that
// only look like one, and a copy of the leftover, alone.
TEST_F(SafetyTest, AKilledRunsScratchFolderGoesWithALineAndLookalikesStay) {
  const std::string a = SmallZip(At("in/A.ZIP"), "a");
  WrapCommand("arj", "kill -KILL $PPID; exit 1");
  RunResult r = Konvat({"A.ZIP", "arj"});
  fs::rename(At("inst/archivers/arj.real"), At("inst/archivers/arj"));
  std::vector<std::string> left = Names(At("tmp"));
  ASSERT_EQ(left.size(), 1u) << r.Output;
  const std::string tmp = fs::canonical(At("tmp")).string();
  const std::string leftover = tmp + "/" + left[0];
  ASSERT_TRUE(Exists(leftover + "/KONVAT2.RUN")) << r.Output;

  const std::string copy = leftover.substr(0, leftover.size() - 6) + "Copy01";
  Shell("cp -a " + Quote(leftover) + " " + Quote(copy), Scratch());
  WriteFile(tmp + "/konvat2.master/.git/HEAD", "ref: refs/heads/master\n");
  WriteFile(tmp + "/konvat2.master/src/main.cc", "int main() {}\n");
  WriteFile(tmp + "/konvat2.123456.backup/notes.txt", "a backup");
  r = Konvat({"A.ZIP", "arj"});
  const std::string line = "Removed the scratch folder of a konvat2 run that is gone: " + leftover;
  EXPECT_EQ(Count(Unwrapped(r.Output), line), 1u) << r.Output;
  EXPECT_EQ(Count(r.Output, "Removed the scratch folder"), 1u) << r.Output;
  EXPECT_FALSE(Exists(leftover));
  EXPECT_TRUE(Exists(copy + "/KONVAT2.RUN"));
  EXPECT_EQ(ReadFile(tmp + "/konvat2.master/.git/HEAD"), "ref: refs/heads/master\n");
  EXPECT_EQ(ReadFile(tmp + "/konvat2.master/src/main.cc"), "int main() {}\n");
  EXPECT_EQ(ReadFile(tmp + "/konvat2.123456.backup/notes.txt"), "a backup");
  EXPECT_TRUE(Exists(a) || Exists(At("in/A.ARJ"))) << r.Output;
}

}  // namespace
