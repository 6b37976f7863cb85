// How a run starts its work: the commands of konvat2's own archiver program
// run inside konvat2, a user's own command of such a name as the program it
// is; with -r -j the jobs of a folder go on while the folders after it
// convert, the folder locked until its last job ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

class JobsTest : public InstalledProgramTest {
 protected:
  std::string SmallZip(const std::string& archive, const std::string& text) {
    WriteFile(At("tree/A.TXT"), text);
    WriteFile(At("tree/sub/B.TXT"), "below\n");
    fs::create_directories(fs::path(archive).parent_path());
    Shell("/usr/bin/zip -q -r " + Quote(archive) + " .", At("tree"));
    return archive;
  }
  // A command of the user's own under name in the archiver folder: script,
  // then the program's own command, kept as name.real.
  void UsersCommand(const std::string& name, const std::string& script) {
    const std::string folder = At("inst/archivers/");
    fs::rename(folder + name, folder + name + ".real");
    WriteFile(folder + name, "#!/bin/sh\n" + script + "exec \"$0.real\" \"$@\"\n");
    fs::permissions(folder + name, fs::perms::owner_all);
  }
  // konvat2 under strace: the programs it and its children started.
  RunResult Traced(const std::vector<std::string>& arguments, std::string& trace) {
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o", At("trace.log"),
                                     program_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The leak check of a sanitized build cannot run under ptrace.
    RunResult r = RunProgram(argv, At("in"), {"TMPDIR=" + At("tmp"), "COMSPEC", "ASAN_OPTIONS=detect_leaks=0"});
    trace = ReadFile(At("trace.log"));
    return r;
  }
};

TEST_F(JobsTest, OwnCommandsRunInsideKonvat2AndAUsersAsThemselves) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const std::string folder = At("inst/archivers/");
  SmallZip(At("in/A.ZIP"), "a\n");
  std::string trace;
  RunResult r = Traced({"A.ZIP", "arj"}, trace);
  EXPECT_EQ(StatusFields(r.Output)[At("in/A.ZIP")], "ok") << r.Output;
  EXPECT_NE(trace.find("execve(\"/usr/bin/unzip\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("execve(\"/usr/bin/arj\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find(folder), std::string::npos) << "no program of the archiver folder is started: " << trace;

  // The user's own unzip is his program: it runs, and hands over to ours
  // as a program too; the pack and the check still run inside.
  UsersCommand("unzip", "echo ran >> " + Quote(At("users.log")) + "\n");
  SmallZip(At("in/B.ZIP"), "b\n");
  r = Traced({"B.ZIP", "arj"}, trace);
  EXPECT_EQ(StatusFields(r.Output)[At("in/B.ZIP")], "ok") << r.Output;
  EXPECT_EQ(ReadFile(At("users.log")), "ran\n");
  EXPECT_NE(trace.find("execve(\"" + folder + "unzip\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("execve(\"" + folder + "unzip.real\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find(folder + "arj"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(folder + "unarj2"), std::string::npos) << trace;
}

TEST_F(JobsTest, TreeJobsGoOnAcrossFolders) {
  SmallZip(At("in/SLOW.ZIP"), "slow\n");
  SmallZip(At("in/d1/B.ZIP"), "b\n");
  SmallZip(At("in/d2/C.ZIP"), "c\n");
  const std::string b = Quote(At("in/d1/B.ARJ")), c = Quote(At("in/d2/C.ARJ")), seen = Quote(At("seen.log"));
  // The unpack of SLOW.ZIP waits until the other folders' archives stand
  // converted (for a bounded while: a run that waits for it would never get
  // there), and looks whether its folder is locked meanwhile.
  UsersCommand("unzip", "case \"$*\" in *SLOW.ZIP*)\n"
                        "  n=0\n"
                        "  while { [ ! -e " + b + " ] || [ ! -e " + c + " ]; } && [ $n -lt 600 ]; do\n"
                        "    sleep 0.05; n=$((n + 1))\n"
                        "  done\n"
                        "  [ -e " + b + " ] && [ -e " + c + " ] && echo others-done >> " + seen + "\n"
                        "  flock -n " + Quote(At("in")) + " true || echo locked >> " + seen + "\n"
                        "  ;;\n"
                        "esac\n");
  RunResult r = Konvat({At("in/*.ZIP"), "arj", "-r", "-j2"});
  auto fields = StatusFields(r.Output);
  for (const char* name : {"SLOW", "d1/B", "d2/C"}) {
    EXPECT_EQ(fields[At("in/") + name + ".ZIP"], "ok") << r.Output;
    EXPECT_TRUE(Exists(At("in/") + name + ".ARJ")) << name;
  }
  EXPECT_EQ(ReadFile(At("seen.log")), "others-done\nlocked\n");
  EXPECT_TRUE(fs::is_empty(At("tmp")));
}

}  // namespace
