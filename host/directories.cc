// The current directory, making and removing directories, and the run's
// private scratch directory.
#include "host/directories.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "host/error_codes.h"
#include "host/io_result.h"

namespace {

std::string Scratch;
bool ScratchTried = false;

// Prepared when the directory is made, so that a signal handler needs
// nothing but fork, execve and waitpid.
char RemovePath[PATH_MAX];
// A child of the program that was still writing when the signal came may
// need a moment to end: a few tries, with a read-only directory opened up.
char* RemoveArgv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                      const_cast<char*>("for try in 1 2 3 4 5 6 7 8 9 10; do "
                                        "chmod -R u+rwx -- \"$1\" 2>/dev/null; rm -rf -- \"$1\" 2>/dev/null; "
                                        "[ -e \"$1\" ] || exit 0; sleep 0.1; done"),
                      const_cast<char*>("sh"), RemovePath, nullptr};
char* EmptyEnv[] = {nullptr};
volatile sig_atomic_t ScratchReady = 0;

int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW*) {
  if (flag == FTW_DP || flag == FTW_D) return rmdir(path) == 0 ? 0 : 0;
  (void)st;
  unlink(path);
  return 0;
}

// Gives every directory below back its owner's rights, so that entries an
// archiver left in a read-only directory can still be removed.
int OpenUp(const char* path, const struct stat* st, int flag, struct FTW*) {
  if (flag == FTW_D || flag == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

}  // namespace

std::string GetCurrentDir() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return "/";
  return buffer;
}

// A directory that is not there is a path not found (3), as the old host said.
void ChangeDir(std::string_view path) {
  std::string p(path);
  if (chdir(p.c_str()) != 0) SetIoResult(errno == ENOENT ? 3 : FileCode(HostCode(errno, p)));
}

void MakeDir(std::string_view path) {
  std::string p(path);
  if (mkdir(p.c_str(), 0777) != 0) SetIoResultFromErrno(errno, p);
}

void RemoveDir(std::string_view path) {
  std::string p(path);
  if (rmdir(p.c_str()) != 0) SetIoResult(errno == ENOENT ? 3 : FileCode(HostCode(errno, p)));
}

const std::string& ScratchDir() {
  if (!ScratchTried) {
    ScratchTried = true;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    pattern += "/konvat2.XXXXXX";
    if (pattern.size() < sizeof RemovePath && mkdtemp(pattern.data()) != nullptr) {
      Scratch = pattern;
      Scratch.copy(RemovePath, Scratch.size());
      RemovePath[Scratch.size()] = '\0';
      ScratchReady = 1;
    }
  }
  return Scratch;
}

void RemoveScratchDir() {
  if (Scratch.empty()) return;
  // Ready stays set while the tree goes, so that a signal in the middle of
  // it still finishes the removal.
  nftw(Scratch.c_str(), OpenUp, 16, FTW_PHYS);
  nftw(Scratch.c_str(), RemoveEntry, 16, FTW_PHYS | FTW_DEPTH);
  ScratchReady = 0;
  Scratch.clear();
  ScratchTried = false;
}

void RemoveScratchDirOnSignal() {
  if (!ScratchReady) return;
  ScratchReady = 0;
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // away from the terminal's signals, so that it finishes
    execve(RemoveArgv[0], RemoveArgv, EmptyEnv);
    _exit(127);
  }
  // Waited for, so that nothing of the run is left once the program is gone.
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}
