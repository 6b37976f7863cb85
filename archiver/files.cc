// The file-system steps of the archiver commands.
#include "archiver/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "archiver/runtime.h"

namespace archiver {
namespace {

struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) closedir(dir);
  }
};

// The names in the directory open as fd, sorted; false with errno set when
// it cannot be read.
bool NamesIn(int fd, std::vector<std::string>* names) {
  names->clear();
  int copy = dup(fd);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    int error = errno;
    close(copy);
    errno = error;
    return false;
  }
  DirCloser closer{dir};
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names->emplace_back(entry->d_name);
    }
    errno = 0;
  }
  if (errno != 0) return false;
  std::sort(names->begin(), names->end());
  return true;
}

// Sets the mode of the directory open as an O_PATH descriptor: chmod through
// the descriptor never follows a link put in the directory's place.
void ChmodOpened(int path_fd, mode_t mode) {
  std::string proc = "/proc/self/fd/" + std::to_string(path_fd);
  chmod(proc.c_str(), mode);
}

// Opens the directory name in parent, which lstat saw as st, for reading;
// the same directory or none. With open_up, one its owner may not read is
// opened up for the moment of the open and closed again. -1 and errno set
// on failure.
int OpenDirectoryAt(int parent, const std::string& name, const struct stat& st, bool open_up) {
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && open_up) {
    int path_fd = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat seen;
    if (path_fd < 0) return -1;
    if (fstat(path_fd, &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) {
      ChmodOpened(path_fd, (st.st_mode & 07777) | S_IRWXU);
      fd = openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int error = errno;
      ChmodOpened(path_fd, st.st_mode & 07777);
      errno = error;
    }
    close(path_fd);
    if (fd < 0) {
      if (errno == 0) errno = EACCES;
      return -1;
    }
  }
  if (fd < 0) return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(fd);
    errno = EBUSY;  // replaced since it was looked at
    return -1;
  }
  return fd;
}

// Opens the directory name in parent for removing what it holds, letting
// its owner in and write first; the same directory that lstat saw, or -1.
int OpenForEmptying(int parent, const std::string& name, const struct stat& st) {
  int path_fd = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return -1;
  struct stat seen;
  int fd = -1;
  if (fstat(path_fd, &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) {
    // O_PATH opens even a directory that lets nobody in, and never a link.
    if ((seen.st_mode & S_IRWXU) != S_IRWXU) ChmodOpened(path_fd, (seen.st_mode & 07777) | S_IRWXU);
    fd = openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  close(path_fd);
  return fd;
}

// Removes name in parent and all below it, depth first with one directory
// open at a time: the way back up is "..", checked against the device and
// inode seen on the way down, so that a tree of any depth goes and nothing
// outside it is touched.
bool RemoveAt(int parent, const std::string& name) {
  if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  int fd = OpenForEmptying(parent, name, st);
  if (fd < 0) return false;
  struct Level {
    std::string name;  // in its parent
    dev_t parent_dev;
    ino_t parent_ino;
  };
  std::vector<Level> levels;
  std::vector<std::string> names;
  bool ok = true;
  while (ok) {
    if (!NamesIn(fd, &names)) {
      ok = false;
      break;
    }
    std::string subdirectory;
    struct stat sub_st;
    for (const std::string& entry : names) {
      if (unlinkat(fd, entry.c_str(), 0) == 0 || errno == ENOENT) continue;
      struct stat est;
      if (fstatat(fd, entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        ok = false;
        break;
      }
      if (!S_ISDIR(est.st_mode)) {
        ok = false;
        break;
      }
      if (subdirectory.empty()) {
        subdirectory = entry;
        sub_st = est;
      }
    }
    if (!ok) break;
    if (!subdirectory.empty()) {
      struct stat here;
      int child = fstat(fd, &here) == 0 ? OpenForEmptying(fd, subdirectory, sub_st) : -1;
      if (child < 0) {
        ok = false;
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
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat there;
    if (up < 0 || fstat(up, &there) != 0 || there.st_dev != level.parent_dev || there.st_ino != level.parent_ino) {
      // Something moved the tree while it was removed: stop here.
      if (up >= 0) close(up);
      ok = false;
      break;
    }
    close(fd);
    fd = up;
    if (unlinkat(fd, level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  }
  close(fd);
  if (!ok) return false;
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Whether root/parts... is a link (1, with its target), something else or
// nothing (0), or cannot be looked at (-1): looked up one part at a time
// from root, so that no path is longer than a name.
int LinkBelow(const std::string& root, const std::vector<std::string>& parts, std::string* target) {
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    close(fd);
    // A part that is missing, or no directory, holds no link further on.
    if (next < 0) return error == ENOENT || error == ENOTDIR || error == ELOOP ? 0 : -1;
    fd = next;
  }
  struct stat st;
  int result = 0;
  if (fstatat(fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    result = errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  } else if (S_ISLNK(st.st_mode)) {
    char buffer[PATH_MAX];
    ssize_t n = readlinkat(fd, parts.back().c_str(), buffer, sizeof buffer - 1);
    result = n < 0 ? -1 : 1;
    if (n >= 0) target->assign(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return result;
}

// The entries below dir as a packer that follows links sees them: an
// explicit stack of paths, bounded in depth since links may form a loop.
long CountFollowing(const std::string& top, std::string* error) {
  long count = 0;
  std::vector<std::pair<std::string, int>> todo = {{top, 0}};
  while (!todo.empty()) {
    auto [dir, depth] = todo.back();
    todo.pop_back();
    std::string why;
    std::vector<std::string> names = ListDirectory(dir, &why);
    if (!why.empty()) {
      *error = "cannot read " + dir + ": " + why;
      return -1;
    }
    for (const std::string& name : names) {
      ++count;
      std::string path = dir + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (depth >= 2000) {
        *error = "too deep a tree at " + path;
        return -1;
      }
      todo.emplace_back(path, depth + 1);
    }
    CheckSignal();
  }
  return count;
}

}  // namespace

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return "";
  return buffer;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd = CurrentDirectory();
  return Join(cwd, path);
}

std::string Parent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool Lexists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsRealDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> ListDirectory(const std::string& dir, std::string* error) {
  std::vector<std::string> names;
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) {
    if (error != nullptr) *error = std::strerror(errno);
    return names;
  }
  DirCloser closer{handle};
  while (dirent* entry = readdir(handle)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string MakeOwnDirectory(const std::string& base, const std::vector<std::string>& subdirectories) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Random, so that neither another user nor a link in an archive can name
    // it in advance; the pid tells a later run whether its owner still lives.
    // Short: arc cuts longer temporary paths.
    std::uint8_t random[3];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return "";
    char name[64];
    std::snprintf(name, sizeof name, ".konvat2-%ld-%02x%02x%02x", static_cast<long>(getpid()), random[0],
                  random[1], random[2]);
    std::string dir = Join(base, name);
    if (mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return "";
    }
    RemoveOnExit(dir);
    for (const std::string& sub : subdirectories) {
      if (mkdir(Join(dir, sub).c_str(), 0700) != 0) {
        RemoveTree(dir);
        Forget(dir);
        return "";
      }
    }
    return dir;
  }
  return "";
}

bool RemoveTree(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = BaseName(trimmed);
  if (trimmed == "/" || name.empty() || name == "." || name == "..") return false;
  int parent = open(Parent(trimmed).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return !Lexists(trimmed);
  bool gone = RemoveAt(parent, name);
  close(parent);
  return gone;
}

bool LinkStaysInside(const std::string& root, const std::vector<std::string>& base, const std::string& target) {
  std::vector<std::string> current = base;
  std::deque<std::string> todo;
  for (const std::string& part : SplitPath(target)) todo.push_back(part);
  int hops = 0;
  while (!todo.empty()) {
    std::string part = todo.front();
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (current.empty()) return false;
      current.pop_back();
      continue;
    }
    current.push_back(part);
    std::string target_here;
    int looked = LinkBelow(root, current, &target_here);
    if (looked < 0) return false;
    if (looked == 0) continue;
    // A link on the way: its own target takes its place.
    if (target_here.empty() || target_here[0] == '/' || ++hops > 40) return false;
    current.pop_back();
    std::vector<std::string> parts = SplitPath(target_here);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
  }
  return true;
}

std::string WalkTree(const std::string& top, const std::function<bool(const WalkedEntry&)>& visit, bool open_up,
                     std::string* at) {
  struct Level {
    std::vector<std::string> names;
    std::size_t next = 0;
    std::string prefix;  // relative to top, "/" after it; "" for top
    dev_t dev = 0;
    ino_t ino = 0;
  };
  auto failed = [at](const std::string& where, int error) {
    if (at != nullptr) *at = where;
    return std::string(std::strerror(error));
  };
  std::string trimmed = top;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  struct stat st;
  if (lstat(trimmed.c_str(), &st) != 0) return failed(".", errno);
  int fd = -1;
  {
    std::string parent = Parent(trimmed), name = BaseName(trimmed);
    int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return failed(".", errno);
    fd = OpenDirectoryAt(parent_fd, name, st, open_up);
    int error = errno;
    close(parent_fd);
    if (fd < 0) return failed(".", error);
  }
  std::vector<Level> levels(1);
  levels.back().dev = st.st_dev;
  levels.back().ino = st.st_ino;
  if (!NamesIn(fd, &levels.back().names)) {
    int error = errno;
    close(fd);
    return failed(".", error);
  }
  std::string why;
  while (!levels.empty()) {
    if (levels.back().next == levels.back().names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat there;
      if (up < 0 || fstat(up, &there) != 0 || there.st_dev != levels.back().dev || there.st_ino != levels.back().ino) {
        // Something moved the tree while it was walked.
        why = failed(levels.back().prefix.empty() ? "." : levels.back().prefix, up < 0 ? errno : EBUSY);
        if (up >= 0) close(up);
        break;
      }
      close(fd);
      fd = up;
      continue;
    }
    Level& level = levels.back();
    WalkedEntry entry;
    entry.name = level.names[level.next++];
    entry.relative = level.prefix + entry.name;
    entry.dir = fd;
    if (fstatat(fd, entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      why = failed(entry.relative, errno);
      break;
    }
    if (!visit(entry)) break;
    if (!S_ISDIR(entry.st.st_mode)) continue;
    Level below;
    int child = OpenDirectoryAt(fd, entry.name, entry.st, open_up);
    if (child < 0 || !NamesIn(child, &below.names)) {
      why = failed(entry.relative + "/", errno);
      if (child >= 0) close(child);
      break;
    }
    below.prefix = entry.relative + "/";
    below.dev = entry.st.st_dev;
    below.ino = entry.st.st_ino;
    close(fd);
    fd = child;
    levels.push_back(std::move(below));
  }
  close(fd);
  return why;
}

BadEntry FindBadEntry(const std::string& root) {
  BadEntry bad;
  std::string at;
  std::string why = WalkTree(
      root,
      [&](const WalkedEntry& e) {
        if (S_ISLNK(e.st.st_mode)) {
          char target[PATH_MAX];
          ssize_t n = readlinkat(e.dir, e.name.c_str(), target, sizeof target - 1);
          std::vector<std::string> parts = SplitPath(e.relative);
          parts.pop_back();
          if (n <= 0 || target[0] == '/' || !LinkStaysInside(root, parts, std::string(target, n))) {
            bad = {'l', e.relative};
          }
        } else if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) {
          bad = {'s', e.relative};
        }
        return bad.kind == 0;
      },
      true, &at);
  if (bad.kind == 0 && !why.empty()) bad = {'u', at};
  return bad;
}

bool MoveUp(const std::string& from, const std::string& to, bool overwrite, const std::string& shown_base,
            std::string* error) {
  // Directories present on both sides are merged in turn, from a stack of
  // their own rather than by recursion, depth first in name order.
  std::vector<std::pair<std::string, std::string>> todo = {{from, to}};
  while (!todo.empty()) {
    const auto [source_dir, dest_dir] = todo.back();
    todo.pop_back();
    std::vector<std::pair<std::string, std::string>> merges;
    for (const std::string& name : ListDirectory(source_dir)) {
      std::string source = source_dir + "/" + name, dest = dest_dir + "/" + name;
      std::string shown =
          dest.size() > shown_base.size() + 1 && dest.compare(0, shown_base.size() + 1, shown_base + "/") == 0
              ? dest.substr(shown_base.size() + 1)
              : dest;
      if (!Lexists(dest)) {
        if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) continue;
        // A directory that does not let its owner write cannot move to another
        // parent (its ".." changes), unless for root: it is moved writable.
        struct stat st;
        if (errno == EACCES && lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            chmod(source.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0) {
          if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
            chmod(dest.c_str(), st.st_mode & 07777);
            continue;
          }
          chmod(source.c_str(), st.st_mode & 07777);
        }
        *error = "cannot create " + shown;
        return false;
      }
      if (IsRealDirectory(source) && IsRealDirectory(dest)) {
        merges.emplace_back(source, dest);
      } else if (overwrite && rename(source.c_str(), dest.c_str()) != 0) {
        *error = "cannot replace " + shown;
        return false;
      }
    }
    todo.insert(todo.end(), merges.rbegin(), merges.rend());
  }
  return true;
}

long CountTree(const std::vector<std::string>& names, bool follow, std::string* error) {
  long count = 0;
  for (const std::string& name : names) {
    ++count;
    struct stat st;
    if ((follow ? stat(name.c_str(), &st) : lstat(name.c_str(), &st)) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    if (follow) {
      long below = CountFollowing(name, error);
      if (below < 0) return -1;
      count += below;
      continue;
    }
    std::string at;
    std::string why = WalkTree(Absolute(name), [&count](const WalkedEntry&) {
      ++count;
      return true;
    }, false, &at);
    if (!why.empty()) {
      *error = "cannot read " + (at == "." ? name : name + "/" + at) + ": " + why;
      return -1;
    }
  }
  return count;
}

std::string Publish(const std::string& new_path, const std::string& out) {
  if (link(new_path.c_str(), out.c_str()) == 0) return "";
  if (Lexists(out)) return out + " exists already";
  // No hard links here (another file system, or one without them).
  if (renameat2(AT_FDCWD, new_path.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) == 0) return "";
  if (errno == EEXIST) return out + " exists already";
  if (errno != EXDEV) return "cannot create " + out + ": " + std::strerror(errno);
  // Another file system: a copy beside the final name first, then the link.
  std::string why;
  std::string dir = MakeOwnDirectory(Parent(out), {});
  if (dir.empty()) return "cannot create " + out + ": cannot write into " + Parent(out);
  struct stat st;
  unsigned mode = stat(new_path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0644;
  std::string copy = dir + "/new";
  if (!CopyFile(new_path, copy, mode, &why)) return "cannot create " + out + ": " + why;
  if (link(copy.c_str(), out.c_str()) != 0) {
    if (Lexists(out)) return out + " exists already";
    if (renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) != 0) {
      return "cannot create " + out + ": " + std::strerror(errno);
    }
  }
  RemoveTree(dir);
  Forget(dir);
  return "";
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  return ReadToEnd(fd, bytes, error);
}

bool ReadToEnd(int fd, std::vector<std::uint8_t>* bytes, std::string* error) {
  bytes->clear();
  std::uint8_t buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  close(fd);
  return true;
}

bool CopyFile(const std::string& from, const std::string& to, unsigned mode, std::string* error) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    *error = std::strerror(errno);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    *error = std::strerror(errno);
    close(in);
    return false;
  }
  std::vector<std::uint8_t> buffer(256 * 1024);
  bool ok = true;
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) *error = std::strerror(errno);
      ok = got == 0;
      break;
    }
    std::size_t done = 0;
    while (ok && done < static_cast<std::size_t>(got)) {
      ssize_t n = write(out, buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = std::strerror(n < 0 ? errno : ENOSPC);
        ok = false;
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    if (!ok) break;
  }
  close(in);
  if (close(out) != 0 && ok) {
    *error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode,
                    std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::strerror(n < 0 ? errno : ENOSPC);
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<std::string> SplitPath(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    std::size_t slash = name.find('/', begin);
    parts.push_back(name.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  return parts;
}

}  // namespace archiver
