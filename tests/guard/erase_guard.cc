// Loaded into a program under test (LD_PRELOAD): every erase, removal,
// rename, mode or owner change outside the folders listed in
// KONVAT2_GUARD_ALLOW (colon-separated) fails with EPERM and is written to
// the file KONVAT2_GUARD_LOG, so that a fault which would erase outside its
// folders can be provoked without harm.
//
// It also holds a test's hook: just before the program named in
// KONVAT2_GUARD_HOOK_EXE makes the call KONVAT2_GUARD_HOOK_CALL ("fsync" or
// "renameat2") on the path KONVAT2_GUARD_HOOK_PATH, the file
// KONVAT2_GUARD_HOOK_FROM is renamed over KONVAT2_GUARD_HOOK_TO, once: what
// another process could do at the worst moment, made to happen then.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The path as an absolute one with "." and ".." parts resolved by text.
std::string Normalise(const std::string& path) {
  // Builds the result part by part, each with its slash in front: "/a/./b/../c" grows to "/a/b",
  // shrinks to "/a" and ends as "/a/c". Links are not looked up, and the path need not exist.
  std::string out;
  std::size_t start = 0;
  // start may equal the size, which handles an empty last part after a closing slash; the step
  // past end then finishes the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      std::size_t cut = out.rfind('/');
      // ".." drops the last part; at the root there is nothing to drop and the result stays empty,
      // which is returned as "/".
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      out += "/" + part;
    }
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::string Absolute(int dirfd, const char* path) {
  // An empty result means the path could not be determined. Allowed turns it down, so Refuse
  // blocks such a call.
  if (path == nullptr) return "";
  if (path[0] == '/') return Normalise(path);
  // The directory as the kernel names it, also once it has been removed
  // (a process killed while its folder went), when getcwd fails.
  char base[PATH_MAX] = "";
  char link[64];
  if (dirfd == AT_FDCWD) {
    snprintf(link, sizeof link, "/proc/self/cwd");
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  }
  // readlink writes no terminator, so one byte is kept free for the one set below.
  ssize_t n = readlink(link, base, sizeof base - 1);
  if (n < 0) return "";
  base[n] = '\0';
  std::string dir = base;
  // The kernel adds this suffix to the name of a removed directory. Left in place, it would make
  // "/t/in (deleted)/x" of "/t/in/x", which no longer lies below "/t/in".
  const std::string deleted = " (deleted)";
  if (dir.size() > deleted.size() && dir.compare(dir.size() - deleted.size(), deleted.size(), deleted) == 0) {
    dir.resize(dir.size() - deleted.size());
  }
  return Normalise(dir + "/" + path);
}

bool Allowed(const std::string& path) {
  const char* allow = getenv("KONVAT2_GUARD_ALLOW");
  // With no list set nothing is allowed, so the guard refuses by default.
  if (allow == nullptr || path.empty()) return false;
  std::string list = allow;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = Normalise(list.substr(start, end - start));
    // The slash after the prefix keeps neighbours out: with "/t/in" listed, "/t/in/a" passes while
    // "/t/inner" does not. The path must also be longer than dir, so a listed folder itself stays
    // protected. An empty entry normalises to "/" and allows nothing.
    if (dir != "/" && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
        path[dir.size()] == '/') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// True means the wrapper must return -1 at once, with errno already set to EPERM; false leaves the
// call to the real function.
bool Refuse(const char* call, const std::string& path) {
  if (Allowed(path)) return false;
  const char* log = getenv("KONVAT2_GUARD_LOG");
  if (log != nullptr) {
    int saved = errno;
    // O_APPEND lets several guarded processes share one log, each line going to the current end.
    // The guard does not wrap open or write, so logging cannot lead back into Refuse.
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::string line = std::string(call) + " " + path + "\n";
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
    errno = saved;
  }
  errno = EPERM;
  return true;
}

template <typename F>
F Next(const char* name) {
  // RTLD_NEXT finds the definition that comes after this library in the search order. Calling the
  // function by its plain name would enter the wrapper again. F cannot be deduced, so callers
  // spell out the exact signature.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string PathOfFd(int fd) {
  char link[64], target[PATH_MAX];
  // Calls that take only a descriptor carry no path, so the name comes from the kernel's link for
  // it. A failed lookup gives "", which Refuse treats as not allowed.
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return "";
  target[n] = '\0';
  return Normalise(target);
}

void Hook(const char* call, const std::string& path) {
  // The flag belongs to one process: another process that loads the library starts with its own.
  static bool done = false;
  const char* want_call = getenv("KONVAT2_GUARD_HOOK_CALL");
  const char* want_path = getenv("KONVAT2_GUARD_HOOK_PATH");
  const char* exe = getenv("KONVAT2_GUARD_HOOK_EXE");
  const char* from = getenv("KONVAT2_GUARD_HOOK_FROM");
  const char* to = getenv("KONVAT2_GUARD_HOOK_TO");
  // All five variables must be set, otherwise the hook stays idle.
  if (done || !want_call || !want_path || !exe || !from || !to) return;
  if (strcmp(want_call, call) != 0 || path != Normalise(want_path)) return;
  char self[PATH_MAX], named[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // /proc/self/exe names the resolved program file, so the wanted name goes through realpath
  // before the comparison. Other programs that inherit the environment do not match and leave the
  // hook alone.
  if (n < 0 || realpath(exe, named) == nullptr) return;
  self[n] = '\0';
  if (strcmp(self, named) != 0) return;
  done = true;
  int saved = errno;
  // Going through Next passes by the rename wrapper, so this rename is neither checked against the
  // allowed folders nor logged. errno is put back so that the guarded program sees no trace of it.
  Next<int (*)(const char*, const char*)>("rename")(from, to);
  errno = saved;
}

}  // namespace

extern "C" {

int unlink(const char* path) {
  // The pattern of the wrappers below: work out the absolute path, refuse with -1, or pass the
  // arguments on unchanged. AT_FDCWD makes a relative path count from the current directory.
  if (Refuse("unlink", Absolute(AT_FDCWD, path))) return -1;
  return Next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  // A relative path counts from dirfd, so the check needs that directory's name; an absolute one
  // ignores it. The flags are passed on, so removing a directory by AT_REMOVEDIR is checked here
  // too.
  if (Refuse("unlinkat", Absolute(dirfd, path))) return -1;
  return Next<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
}

int rmdir(const char* path) {
  if (Refuse("rmdir", Absolute(AT_FDCWD, path))) return -1;
  return Next<int (*)(const char*)>("rmdir")(path);
}

int remove(const char* path) {
  // Needs its own wrapper, since the C library's remove need not reach unlink or rmdir through the
  // wrappers above.
  if (Refuse("remove", Absolute(AT_FDCWD, path))) return -1;
  return Next<int (*)(const char*)>("remove")(path);
}

int chmod(const char* path, mode_t mode) {
  if (Refuse("chmod", Absolute(AT_FDCWD, path))) return -1;
  return Next<int (*)(const char*, mode_t)>("chmod")(path, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  if (Refuse("fchmodat", Absolute(dirfd, path))) return -1;
  return Next<int (*)(int, const char*, mode_t, int)>("fchmodat")(dirfd, path, mode, flags);
}

int fchmod(int fd, mode_t mode) {
  if (Refuse("fchmod", PathOfFd(fd))) return -1;
  return Next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (Refuse("fchown", PathOfFd(fd))) return -1;
  return Next<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

int fsync(int fd) {
  // fsync is wrapped for the hook alone and is never refused; the swap happens before the real
  // call.
  Hook("fsync", PathOfFd(fd));
  return Next<int (*)(int)>("fsync")(fd);
}

int chown(const char* path, uid_t owner, gid_t group) {
  if (Refuse("chown", Absolute(AT_FDCWD, path))) return -1;
  return Next<int (*)(const char*, uid_t, gid_t)>("chown")(path, owner, group);
}

int lchown(const char* path, uid_t owner, gid_t group) {
  if (Refuse("lchown", Absolute(AT_FDCWD, path))) return -1;
  return Next<int (*)(const char*, uid_t, gid_t)>("lchown")(path, owner, group);
}

int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
  if (Refuse("fchownat", Absolute(dirfd, path))) return -1;
  return Next<int (*)(int, const char*, uid_t, gid_t, int)>("fchownat")(dirfd, path, owner, group, flags);
}

int rename(const char* from, const char* to) {
  // Both ends must be allowed, as a rename takes a name away at one and may replace a file at the
  // other. A refused source ends the check, so one call logs one line, and "-to" marks a refused
  // target.
  if (Refuse("rename", Absolute(AT_FDCWD, from)) || Refuse("rename-to", Absolute(AT_FDCWD, to))) return -1;
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (Refuse("renameat", Absolute(fromfd, from)) || Refuse("renameat-to", Absolute(tofd, to))) return -1;
  return Next<int (*)(int, const char*, int, const char*)>("renameat")(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  // The hook compares the source path and runs before the checks, so the swap takes place even
  // when the call itself is then refused.
  Hook("renameat2", Absolute(fromfd, from));
  if (Refuse("renameat2", Absolute(fromfd, from)) || Refuse("renameat2-to", Absolute(tofd, to))) return -1;
  return Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromfd, from, tofd, to, flags);
}

}  // extern "C"
