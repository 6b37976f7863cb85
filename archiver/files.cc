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

std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> names;
  int copy = dup(fd);
  if (copy < 0) return names;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return names;
  }
  DirCloser closer{dir};
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  return names;
}

bool RemoveAt(int parent, const std::string& name, int depth) {
  if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode) || depth > 800) return false;
  // O_PATH opens even a directory that lets nobody in, and never a link.
  int path_fd = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return false;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    std::string proc = "/proc/self/fd/" + std::to_string(path_fd);
    chmod(proc.c_str(), (st.st_mode & 07777) | S_IRWXU);
  }
  int fd = openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(path_fd);
  if (fd < 0) return false;
  bool all = true;
  for (const std::string& child : NamesIn(fd)) all = RemoveAt(fd, child, depth + 1) && all;
  close(fd);
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  return false;
}

void FindBad(const std::string& root, const std::string& dir, const std::vector<std::string>& parts,
             BadEntry* bad) {
  std::string why;
  std::vector<std::string> names = ListDirectory(dir, &why);
  if (!why.empty()) {
    // A directory restored without rights for its owner: opened for the
    // check, then closed again as the archive had it.
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && chmod(dir.c_str(), st.st_mode | S_IRWXU) == 0) {
      why.clear();
      names = ListDirectory(dir, &why);
      chmod(dir.c_str(), st.st_mode & 07777);
    }
  }
  std::string here;
  for (const std::string& part : parts) here += part + "/";
  if (!why.empty()) {
    *bad = {'u', here.empty() ? "." : here};
    return;
  }
  for (const std::string& name : names) {
    if (bad->kind != 0) return;
    std::string path = dir + "/" + name;
    std::string relative = here + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      *bad = {'u', relative};
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      if (n < 0 || target[0] == '/' || !LinkStaysInside(root, parts, std::string(target, n))) {
        *bad = {'l', relative};
      }
    } else if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> below = parts;
      below.push_back(name);
      FindBad(root, path, below, bad);
    } else if (!S_ISREG(st.st_mode)) {
      *bad = {'s', relative};
    }
  }
}

long CountBelow(const std::string& dir, bool follow, int depth, std::string* error) {
  std::string why;
  std::vector<std::string> names = ListDirectory(dir, &why);
  if (!why.empty()) {
    *error = "cannot read " + dir + ": " + why;
    return -1;
  }
  long count = 0;
  for (const std::string& name : names) {
    ++count;
    std::string path = dir + "/" + name;
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 2000) {
        *error = "too deep a tree at " + path;
        return -1;
      }
      long below = CountBelow(path, follow, depth + 1, error);
      if (below < 0) return -1;
      count += below;
    }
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
  bool gone = RemoveAt(parent, name, 0);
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
    std::string path = root;
    for (const std::string& p : current) path += "/" + p;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // A link on the way: its own target takes its place.
    char buffer[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n < 0 || buffer[0] == '/' || ++hops > 40) return false;
    current.pop_back();
    std::vector<std::string> parts = SplitPath(std::string(buffer, n));
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
  }
  return true;
}

BadEntry FindBadEntry(const std::string& root) {
  BadEntry bad;
  FindBad(root, root, {}, &bad);
  return bad;
}

bool MoveUp(const std::string& from, const std::string& to, bool overwrite, const std::string& shown_base,
            std::string* error) {
  for (const std::string& name : ListDirectory(from)) {
    std::string source = from + "/" + name, dest = to + "/" + name;
    std::string shown = dest.size() > shown_base.size() + 1 && dest.compare(0, shown_base.size() + 1, shown_base + "/") == 0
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
      if (!MoveUp(source, dest, overwrite, shown_base, error)) return false;
    } else if (overwrite && rename(source.c_str(), dest.c_str()) != 0) {
      *error = "cannot replace " + shown;
      return false;
    }
  }
  return true;
}

long CountTree(const std::vector<std::string>& names, bool follow, std::string* error) {
  long count = 0;
  for (const std::string& name : names) {
    ++count;
    struct stat st;
    if ((follow ? stat(name.c_str(), &st) : lstat(name.c_str(), &st)) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      long below = CountBelow(name, follow, 0, error);
      if (below < 0) return -1;
      count += below;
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
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!ReadWholeFile(new_path, &bytes, &why)) return "cannot create " + out + ": " + why;
  std::string dir = MakeOwnDirectory(Parent(out), {});
  if (dir.empty()) return "cannot create " + out + ": cannot write into " + Parent(out);
  struct stat st;
  unsigned mode = stat(new_path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0644;
  std::string copy = dir + "/new";
  if (!WriteWholeFile(copy, bytes, mode, &why)) return "cannot create " + out + ": " + why;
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
