// A walk of a directory tree: an explicit stack of levels instead of
// recursion, and the way back up through "..", checked against the device
// and inode seen on the way down.
#include "host/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/error_codes.h"
#include "host/paths.h"
#include "host/search.h"

namespace {

// The names in the directory open as fd, "." and ".." left out.
bool NamesIn(int fd, std::vector<std::string>& names) {
  names.clear();
  // closedir closes the descriptor that fdopendir was given, so the stream gets a copy and fd
  // stays open for the caller's openat calls. The two share one read position: fd must be freshly
  // opened, and a second call on it would start at the end.
  int copy = dup(fd);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  return true;
}

// What the walk keeps of a directory while it is deeper down: no descriptor, only the names still
// to visit and the identity that the way back through ".." is checked against.
struct Level {
  std::vector<std::string> Names;
  std::size_t Next = 0;
  std::string Prefix;  // the level's path relative to the top, with a separator after it; "" for the top
  dev_t Device = 0;
  ino_t Inode = 0;
};

void Classify(int fd, const std::string& name, const struct stat& st, WalkEntry& entry) {
  entry.Time = PackDosTime(st.st_mtim.tv_sec);
  if (S_ISDIR(st.st_mode)) {
    entry.Kind = WalkKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    entry.Kind = WalkKind::kLink;
    // The size is only a hint, since some file systems report 0 for a link. readlinkat neither
    // terminates the text nor reports a cut, hence the spare room and the length taken from n.
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 4096);
    ssize_t n = readlinkat(fd, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      entry.Code = HostCode(errno);
    } else {
      entry.Target.assign(buffer.data(), static_cast<std::size_t>(n));
    }
  } else if (S_ISREG(st.st_mode)) {
    entry.Kind = WalkKind::kFile;
    // The name may have been replaced since the stat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps
    // a FIFO from blocking the walk, and the fstat below accepts only a regular file.
    int file = openat(fd, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (file >= 0 && fstat(file, &opened) == 0 && S_ISREG(opened.st_mode)) {
      entry.File.Fd = file;
      entry.File.Size = opened.st_size;
    } else {
      entry.Code = file < 0 ? HostCode(errno == ELOOP ? EACCES : errno) : 5;
      if (file >= 0) close(file);
    }
  } else {
    entry.Kind = WalkKind::kOther;
  }
}

}  // namespace

std::int32_t WalkTree(std::string_view top, const std::function<bool(WalkEntry&)>& visit) {
  const std::string path(top);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return HostCode(errno, path);
  struct stat st;
  std::vector<Level> levels(1);
  if (fstat(fd, &st) != 0 || !NamesIn(fd, levels.back().Names)) {
    // The code is taken before close, which may change errno.
    std::int32_t code = HostCode(errno != 0 ? errno : EIO, path);
    close(fd);
    return code;
  }
  levels.back().Device = st.st_dev;
  levels.back().Inode = st.st_ino;
  std::int32_t code = 0;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.Next == level.Names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat there;
      if (parent < 0 || fstat(parent, &there) != 0 || there.st_dev != levels.back().Device ||
          there.st_ino != levels.back().Inode) {
        // Something moved the tree while it was walked: stop here.
        code = HostCode(parent < 0 ? errno : EBUSY);
        if (parent >= 0) close(parent);
        break;
      }
      close(fd);
      fd = parent;
      continue;
    }
    // Next moves on before anything can fail, so every continue below goes on with the following
    // name.
    const std::string name = level.Names[level.Next++];
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    WalkEntry entry;
    entry.Path = level.Prefix + name;
    Classify(fd, name, st, entry);
    bool more = visit(entry);
    // The descriptor belongs to the walk; a visitor that wants to keep it must set Fd to -1.
    if (entry.File.Fd >= 0) close(entry.File.Fd);
    if (!more) break;
    if (entry.Kind != WalkKind::kDirectory) continue;
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    Level below;
    if (child < 0) continue;
    // A directory swapped in since the stat has another device or inode and is not entered.
    if (fstat(child, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        !NamesIn(child, below.Names)) {
      close(child);
      continue;
    }
    below.Prefix = entry.Path + kSeparator;
    below.Device = opened.st_dev;
    below.Inode = opened.st_ino;
    // The parent is closed only once the child is open and listed, so each skip above still has fd
    // on the current level.
    close(fd);
    fd = child;
    levels.push_back(std::move(below));
  }
  close(fd);
  return code;
}
