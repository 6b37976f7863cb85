// The current directory, making and removing directories, and the run's
// private scratch directory.
#include "host/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/error_codes.h"
#include "host/fence.h"
#include "host/signals.h"
#include "host/locks.h"
#include "host/io_result.h"
#include "host/paths.h"

namespace {

std::string Scratch;
std::string ScratchToken;  // of this run's mark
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

// Removes path and all below it (with keepTop all below it only); defined
// with RemoveWholeTree below.
int RemoveTreeFrom(const std::string& path, bool keepTop = false);
// The names in the directory open as fd; defined with it.
bool ListNames(int fd, std::vector<std::string>& names);

constexpr std::string_view kScratchPrefix = "konvat2.";
constexpr std::size_t kMaxMarkBytes = 256;

// $TMPDIR (or /tmp) made absolute and, where it exists, resolved through its
// links, so that no path below it has a "." or ".." part for the fence to refuse.
std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = AbsolutePath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  std::string reason;
  std::string resolved = ResolveFolder(folder, reason);
  if (!resolved.empty()) return resolved;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// What a scratch directory's mark holds, byte for byte: a mark reads as
// well-formed only when it is exactly what these values would write.
std::string MarkText(long pid, const std::string& token, const struct stat& dir) {
  return "konvat2 scratch\npid " + std::to_string(pid) + "\ntoken " + token + "\nfolder " +
         std::to_string(static_cast<unsigned long long>(dir.st_dev)) + " " +
         std::to_string(static_cast<unsigned long long>(dir.st_ino)) + "\n";
}

// 128 random bits as hex; empty when the system gives none.
std::string NewToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  return token;
}

// Writes the mark into the directory open as fd, as a new file. Returns 0 or errno.
int WriteMark(int fd, const std::string& text) {
  int mark = openat(fd, std::string(kScratchMarkName).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (mark < 0) return errno;
  std::size_t done = 0;
  int failure = 0;
  while (done < text.size() && failure == 0) {
    ssize_t n = write(mark, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  if (close(mark) != 0 && failure == 0) failure = errno;
  return failure;
}

// The process id in a name "konvat2.<pid>.XXXXXX", or 0 for any other name.
long ScratchNamePid(const std::string& name) {
  if (name.compare(0, kScratchPrefix.size(), kScratchPrefix) != 0) return 0;
  std::string rest = name.substr(kScratchPrefix.size());
  std::size_t dot = rest.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 10 || rest.size() - dot - 1 != 6) return 0;
  long pid = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    pid = pid * 10 + (rest[i] - '0');
  }
  return pid;
}

// Whether the directory open as fd (named after pid) is the scratch directory
// of a run of this user that is gone: its mark is there, this user's, not a
// link, well-formed and names this very directory and pid, and that run's
// process is gone. A process id may have been taken by another process
// since; this process's own id with another token is a run that is gone.
bool IsDeadRunsScratch(int fd, long pid) {
  struct stat dir;
  if (fstat(fd, &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != geteuid()) return false;
  int mark =
      openat(fd, std::string(kScratchMarkName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (mark < 0) return false;
  struct stat st;
  char buffer[kMaxMarkBytes + 1];
  ssize_t got = -1;
  if (fstat(mark, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
      st.st_size > 0 && st.st_size <= static_cast<off_t>(kMaxMarkBytes)) {
    got = read(mark, buffer, kMaxMarkBytes + 1);
  }
  close(mark);
  if (got <= 0) return false;
  std::string text(buffer, static_cast<std::size_t>(got));
  const std::string tokenKey = "\ntoken ";
  std::size_t at = text.find(tokenKey);
  if (at == std::string::npos || text.size() < at + tokenKey.size() + 32) return false;
  std::string token = text.substr(at + tokenKey.size(), 32);
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (text != MarkText(pid, token, dir)) return false;
  if (pid == static_cast<long>(getpid())) return token != ScratchToken;
  return !ProcessAlive(pid);
}

// Whether the directory open as fd (named after pid) is what a run of this
// user left when it was killed between making its scratch directory and
// writing its mark: nothing in it but, at most, an empty mark, and its
// process gone. Such a directory holds nothing to lose.
bool IsUnmarkedLeftover(int fd, long pid, bool& emptyMark) {
  emptyMark = false;
  struct stat dir;
  if (fstat(fd, &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != geteuid()) return false;
  if (pid == static_cast<long>(getpid()) || ProcessAlive(pid)) return false;
  int copy = dup(fd);
  if (copy < 0) return false;
  DIR* list = fdopendir(copy);
  if (list == nullptr) {
    close(copy);
    return false;
  }
  bool nothing = true;
  while (struct dirent* entry = readdir(list)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (name == kScratchMarkName && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid() && st.st_size == 0 && st.st_nlink == 1) {
      emptyMark = true;
      continue;
    }
    nothing = false;
  }
  closedir(list);
  return nothing;
}

}  // namespace

std::string GetCurrentDir() {
  char buffer[PATH_MAX];
  // Never a stand-in such as "/": the caller would work in another folder.
  if (getcwd(buffer, sizeof buffer) == nullptr) return "";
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
    // The process id in the name tells a later run whose it is.
    std::string pattern =
        TempFolder() + "/" + std::string(kScratchPrefix) + std::to_string(getpid()) + ".XXXXXX";
    std::string token = NewToken();
    int failure = 0;
    // From the making of the folder to the moment the signal handler knows
    // it, Ctrl-C waits: stopped in between, the run would leave it behind.
    HoldEndingSignals();
    if (pattern.size() >= sizeof RemovePath) {
      failure = ENAMETOOLONG;
    } else if (token.empty()) {
      failure = errno != 0 ? errno : EIO;
    } else if (mkdtemp(pattern.data()) == nullptr) {
      failure = errno;
    } else {
      int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0) {
        failure = errno;
      } else {
        // Held while the run lives, and taken before the mark is there: a
        // later run that gets this lock knows the directory's run is dead.
        flock(fd, LOCK_EX | LOCK_NB);
        failure = WriteMark(fd, MarkText(getpid(), token, st));
      }
      if (failure != 0) {
        // Only what this call made goes: the mark, if any, and the folder.
        if (fd >= 0) {
          unlinkat(fd, std::string(kScratchMarkName).c_str(), 0);
          close(fd);
        }
        rmdir(pattern.c_str());
      } else {
        ScratchLockFd = fd;
      }
    }
    if (failure != 0) {
      ScratchFailure = std::strerror(failure);
    } else {
      Scratch = pattern;
      ScratchToken = token;
      Scratch.copy(RemovePath, Scratch.size());
      RemovePath[Scratch.size()] = '\0';
      ScratchReady = 1;
      FenceAllowTree(Scratch);
    }
    ReleaseEndingSignals();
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
  // The mark goes last, so that a run killed during the removal leaves a
  // folder that is marked, or empty: the next run may clear either.
  int fd = open(Scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::vector<std::string> names;
  if (fd >= 0 && ListNames(fd, names)) {
    for (const std::string& name : names) {
      if (name != kScratchMarkName) RemoveTreeFrom(Scratch + "/" + name);
    }
  }
  if (fd >= 0) close(fd);
  RemoveTreeFrom(Scratch);
  if (ScratchLockFd >= 0) close(ScratchLockFd);
  ScratchLockFd = -1;
  ScratchReady = 0;
  Scratch.clear();
  ScratchToken.clear();
  ScratchTried = false;
}

void ForgetParentScratchDir() {
  if (!Scratch.empty()) FenceForgetTree(Scratch);
  // The lock is the parent's still: its open file stays with the parent.
  if (ScratchLockFd >= 0) close(ScratchLockFd);
  ScratchLockFd = -1;
  ScratchReady = 0;
  Scratch.clear();
  ScratchToken.clear();
  ScratchTried = false;
}

int ClearDeadScratchDirs(void (*cleared)(const std::string& dir, int code)) {
  std::string parent = TempFolder();
  DIR* dir = opendir(parent.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    if (ScratchNamePid(entry->d_name) != 0) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  int count = 0;
  for (const std::string& name : names) {
    std::string path = parent + "/" + name;
    if (path == Scratch) continue;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, there;
    // The lock is held through the removal, and the path must still be the
    // directory that was examined.
    if (IsDeadRunsScratch(fd, ScratchNamePid(name)) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstat(fd, &held) == 0 && lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
        held.st_ino == there.st_ino) {
      int code = RemoveTreeFrom(path);
      if (code == 0) ++count;
      if (cleared != nullptr) cleared(path, code);
    } else if (bool emptyMark = false; IsUnmarkedLeftover(fd, ScratchNamePid(name), emptyMark) &&
                                       flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
                                       lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
                                       held.st_ino == there.st_ino) {
      // rmdir removes only an empty directory: nothing anybody put there goes.
      if (emptyMark) unlinkat(fd, std::string(kScratchMarkName).c_str(), 0);
      int code = rmdir(path.c_str()) == 0 ? 0 : HostCode(errno, path);
      if (code == 0) ++count;
      if (cleared != nullptr && code == 0) cleared(path, code);
    }
    close(fd);
  }
  return count;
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
int RemoveTreeFrom(const std::string& p, bool keepTop) {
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
  if (keepTop) return 0;
  return rmdir(p.c_str()) == 0 ? 0 : HostCode(errno, p);
}

}  // namespace

int RemoveWholeTree(std::string_view path) {
  std::string p(path);
  if (int fence = FenceCode(p); fence != 0) return fence == 3 ? 0 : fence;
  return RemoveTreeFrom(p);
}

int EmptyWholeTree(std::string_view path, bool& kept) {
  std::string p(path);
  kept = false;
  if (int fence = FenceCode(p); fence != 0) return fence == 3 ? 0 : fence;
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return errno == ENOENT ? 0 : HostCode(errno, p);
  // Anything but a directory of its own goes whole, as RemoveWholeTree would.
  if (!S_ISDIR(st.st_mode)) return RemoveTreeFrom(p);
  int code = RemoveTreeFrom(p, true);
  kept = code == 0;
  return code;
}
