// The current directory, making and removing directories, and the run's
// private scratch directory.
#include "host/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "host/error_codes.h"
#include "host/fence.h"
#include "host/locks.h"
#include "host/io_result.h"
#include "host/paths.h"

namespace {

std::string Scratch;
bool ScratchTried = false;
std::string ScratchFailure;
int ScratchLockFd = -1;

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

// Removes path and all below it; defined with RemoveWholeTree below.
int RemoveTreeFrom(const std::string& path);

constexpr std::string_view kScratchPrefix = "konvat2.";

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = AbsolutePath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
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
  if (int fence = FenceCode(p); fence != 0) {
    SetIoResult(fence);
    return;
  }
  if (rmdir(p.c_str()) != 0) SetIoResult(errno == ENOENT ? 3 : FileCode(HostCode(errno, p)));
}

const std::string& ScratchDir() {
  if (!ScratchTried) {
    ScratchTried = true;
    ScratchFailure.clear();
    // Absolute, since the unpack changes into its own directory.
    // The process id in the name tells a later run whose it is, even in the
    // moment between its making and its lock.
    std::string pattern =
        TempFolder() + "/" + std::string(kScratchPrefix) + std::to_string(getpid()) + ".XXXXXX";
    if (pattern.size() >= sizeof RemovePath) {
      ScratchFailure = std::strerror(ENAMETOOLONG);
    } else if (mkdtemp(pattern.data()) == nullptr) {
      ScratchFailure = std::strerror(errno);
    } else {
      Scratch = pattern;
      Scratch.copy(RemovePath, Scratch.size());
      RemovePath[Scratch.size()] = '\0';
      ScratchReady = 1;
      FenceAllowTree(Scratch);
      // Held while the run lives: a later run that gets this lock knows the
      // directory's run is dead and its leftovers are its own to clear.
      ScratchLockFd = open(Scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (ScratchLockFd >= 0) flock(ScratchLockFd, LOCK_EX | LOCK_NB);
    }
  }
  return Scratch;
}

const std::string& ScratchDirFailure() { return ScratchFailure; }

std::string ScratchParent() { return TempFolder(); }

void RemoveScratchDir() {
  if (Scratch.empty()) return;
  // Ready stays set while the tree goes, so that a signal in the middle of
  // it still finishes the removal.
  FenceForgetTree(Scratch);
  RemoveTreeFrom(Scratch);
  if (ScratchLockFd >= 0) close(ScratchLockFd);
  ScratchLockFd = -1;
  ScratchReady = 0;
  Scratch.clear();
  ScratchTried = false;
}

void ForgetParentScratchDir() {
  if (!Scratch.empty()) FenceForgetTree(Scratch);
  // The lock is the parent's still: its open file stays with the parent.
  if (ScratchLockFd >= 0) close(ScratchLockFd);
  ScratchLockFd = -1;
  ScratchReady = 0;
  Scratch.clear();
  ScratchTried = false;
}

int ClearDeadScratchDirs() {
  std::string parent = TempFolder();
  DIR* dir = opendir(parent.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> dead;
  const std::time_t now = std::time(nullptr);
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.compare(0, kScratchPrefix.size(), kScratchPrefix) != 0) continue;
    // konvat2.<pid>.XXXXXX, or konvat2.XXXXXX as earlier versions named it.
    std::string rest = name.substr(kScratchPrefix.size());
    std::size_t dot = rest.find('.');
    bool legacy = dot == std::string::npos && rest.size() == 6;
    long pid = 0;
    if (!legacy) {
      if (dot == std::string::npos || dot == 0 || rest.size() - dot - 1 != 6) continue;
      char* end = nullptr;
      std::string digits = rest.substr(0, dot);
      pid = std::strtol(digits.c_str(), &end, 10);
      if (*end != '\0' || ProcessAlive(pid)) continue;
    }
    std::string path = parent + "/" + name;
    if (path == Scratch) continue;
    struct stat st;
    // Only real directories of this user: a link or another user's folder
    // is not this program's to clear.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    // An earlier version's directory names no process: only one left alone
    // for an hour is taken for dead.
    if (legacy && now - st.st_mtim.tv_sec < 3600) continue;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) dead.push_back(path);
    close(fd);
  }
  closedir(dir);
  int cleared = 0;
  for (const std::string& path : dead) {
    if (RemoveTreeFrom(path) == 0) ++cleared;
  }
  return cleared;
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

namespace {

// Makes a directory entry of fd searchable and writable for its owner, so
// that what an archive restored as read-only (or as mode 000) can go.
void OpenUpEntry(int fd, const char* name, const struct stat& st) {
  if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmodat(fd, name, (st.st_mode & 07777) | S_IRWXU, 0);
}

// The names in the directory open as fd, "." and ".." left out.
bool ListNames(int fd, std::vector<std::string>& names) {
  names.clear();
  int copy = dup(fd);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  rewinddir(dir);
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  return true;
}

// Depth-first with one directory open at a time: the way back up is "..",
// checked against the device and inode seen on the way down, so that neither
// the depth nor the length of the paths is bounded by descriptors or PATH_MAX.
int RemoveTreeFrom(const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return errno == ENOENT ? 0 : HostCode(errno, p);
  if (!S_ISDIR(st.st_mode)) return unlink(p.c_str()) == 0 ? 0 : HostCode(errno, p);
  if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(p.c_str(), (st.st_mode & 07777) | S_IRWXU);
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return HostCode(errno, p);

  struct Level {
    std::string Name;  // in its parent
    dev_t ParentDev;
    ino_t ParentIno;
  };
  std::vector<Level> levels;
  std::vector<std::string> names;
  int failure = 0;
  while (failure == 0) {
    if (!ListNames(fd, names)) {
      failure = errno != 0 ? errno : EIO;
      break;
    }
    std::string subdirectory;
    for (const std::string& name : names) {
      struct stat entry;
      if (fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(entry.st_mode)) {
        if (subdirectory.empty()) {
          OpenUpEntry(fd, name.c_str(), entry);
          subdirectory = name;
        }
      } else if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        failure = errno;
        break;
      }
    }
    if (failure != 0) break;
    if (!subdirectory.empty()) {
      struct stat here;
      int child = openat(fd, subdirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || fstat(fd, &here) != 0) {
        failure = errno;
        if (child >= 0) close(child);
        break;
      }
      levels.push_back({subdirectory, here.st_dev, here.st_ino});
      close(fd);
      fd = child;
      continue;
    }
    if (levels.empty()) break;  // the top is empty now
    Level level = levels.back();
    levels.pop_back();
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat there;
    if (parent < 0 || fstat(parent, &there) != 0 || there.st_dev != level.ParentDev ||
        there.st_ino != level.ParentIno) {
      // Something moved the tree while it was being removed: stop here.
      failure = parent < 0 ? errno : EBUSY;
      if (parent >= 0) close(parent);
      break;
    }
    close(fd);
    fd = parent;
    if (unlinkat(fd, level.Name.c_str(), AT_REMOVEDIR) != 0) failure = errno;
  }
  close(fd);
  if (failure != 0) return HostCode(failure, p);
  return rmdir(p.c_str()) == 0 ? 0 : HostCode(errno, p);
}

}  // namespace

int RemoveWholeTree(std::string_view path) {
  std::string p(path);
  if (int fence = FenceCode(p); fence != 0) return fence == 3 ? 0 : fence;
  return RemoveTreeFrom(p);
}
