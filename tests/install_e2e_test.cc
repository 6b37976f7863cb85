// An installed konvat2 (cmake --install, any prefix) finds its archiver
// commands under its prefix and its manual page lies where man looks.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Installs the build into a scratch prefix, checks what arrived and what stayed out, then converts
// a ZIP to ARJ with the installed binary.
class InstallTest : public ScratchTest {};

TEST_F(InstallTest, TheInstalledProgramFindsItsArchivers) {
  RunResult install = RunProgram({"cmake", "--install", KONVAT2_BUILD_DIR, "--prefix", At("prefix")});
  ASSERT_EQ(install.ExitCode, 0) << install.Output;
  EXPECT_TRUE(Exists(At("prefix/share/man/man1/konvat2.1")));
  EXPECT_TRUE(Exists(At("prefix/libexec/konvat2/unzip")));
  EXPECT_FALSE(Exists(At("prefix/libexec/konvat2/PACKAGES")));
  EXPECT_FALSE(Exists(At("prefix/libexec/konvat2/hyper.standin"))) << "no stand-in is installed";

  WriteFile(At("tree/A.TXT"), "packed by zip, converted by the installed program\n");
  fs::create_directories(At("in"));
  // Zipping "." from inside the tree stores A.TXT without a leading folder; the target folder must
  // already exist, since zip does not create it.
  Shell("/usr/bin/zip -q -r " + Quote(At("in/OLD.ZIP")) + " .", At("tree"));
  fs::create_directories(At("tmp"));
  // PATH holds just the system directories, so it cannot lead to the commands under the prefix.
  RunResult r = RunProgram({At("prefix/bin/konvat2"), "*.ZIP", "arj"}, At("in"),
                           {"TMPDIR=" + At("tmp"), "PATH=/usr/bin:/bin"});
  // The status is looked up by full path, although the argument was a relative pattern.
  EXPECT_EQ(StatusFields(r.Output)[At("in/OLD.ZIP")], "ok") << r.Output;
  EXPECT_TRUE(Exists(At("in/OLD.ARJ")));
}

}  // namespace
