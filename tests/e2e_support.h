// Support for the tests that run the built program as a user would: a private
// installation of konvat2 with its archiver folder, trees to pack, and the
// log lines of a plain-mode run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/test_support.h"

// Copies the built konvat2 and its archiver folder into dir (made if
// missing); with standIns, the test stand-ins replace the commands of the
// formats no Linux archiver handles. unwanted, when not empty, is written as
// the program's unwanted-file list. Returns the program's path.
std::string MakeInstallation(const std::string& dir, bool standIns, const std::string& unwanted = "");

// A tree with nested and empty directories, an empty file, a nested dotfile,
// names with blanks and non-ASCII UTF-8, a read-only file and 1 MiB of
// random bytes.
void MakeRichTree(const std::string& dir);
// Short names, no directories: what ARC can hold.
void MakeFlatTree(const std::string& dir);

// Every entry below dir by relative path: "d" for a directory, "l:" + target
// for a link, "f:" + contents for a file.
std::map<std::string, std::string> TreeContents(const std::string& dir);

// text in single quotes for sh.
std::string Quote(const std::string& text);

// Runs a shell command line in cwd (made if missing); fails the test when it does not exit 0.
void Shell(const std::string& command, const std::string& cwd);

// The status fields of the log lines of a plain-mode run, by path as shown.
std::map<std::string, std::string> StatusFields(const std::string& output);

// The modification time of a file, in seconds.
long long ModificationTime(const std::string& path);
void SetModificationTime(const std::string& path, long long seconds);

// Whether tests can run a program as an unprivileged user here (as root with
// setpriv and the user nobody), and the argv prefix that does it.
bool CanRunUnprivileged();
std::vector<std::string> Unprivileged();

// The fixture of the end-to-end tests that run an installation of the built
// program (with the real archivers, no stand-ins) in the folder in/, with a
// scratch TMPDIR tmp/ of their own.
class InstalledProgramTest : public ScratchTest {
 protected:
  void SetUp() override;
  // konvat2 with arguments in in/, and env added to its environment.
  RunResult Konvat(const std::vector<std::string>& arguments, std::vector<std::string> env = {});
  std::string program_;
};
