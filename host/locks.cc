// Folder locks by flock on the folder itself: no lock file is left behind,
// and the kernel drops the lock of a killed run.
#include "host/locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

struct Held {
  int Fd;
  dev_t Device;
  ino_t Inode;
  std::string Dir;
};

std::vector<Held> Locked;

}  // namespace

void UnlockFolders() {
  for (const Held& folder : Locked) close(folder.Fd);
  Locked.clear();
}

void LockFolders(const std::vector<std::string>& dirs, void (*waiting)(const std::string& dir)) {
  UnlockFolders();
  std::vector<Held> folders;
  for (const std::string& dir : dirs) {
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) continue;
    if (fstat(fd, &st) != 0) {
      close(fd);
      continue;
    }
    bool seen = std::any_of(folders.begin(), folders.end(), [&](const Held& h) {
      return h.Device == st.st_dev && h.Inode == st.st_ino;
    });
    if (seen) {
      close(fd);
      continue;
    }
    folders.push_back({fd, st.st_dev, st.st_ino, dir});
  }
  // One order for every run, so that two runs over the same two folders
  // never hold one each while waiting for the other.
  std::sort(folders.begin(), folders.end(), [](const Held& a, const Held& b) {
    return a.Device != b.Device ? a.Device < b.Device : a.Inode < b.Inode;
  });
  for (const Held& folder : folders) {
    if (flock(folder.Fd, LOCK_EX | LOCK_NB) == 0) continue;
    if (errno == EWOULDBLOCK && waiting != nullptr) waiting(folder.Dir);
    while (flock(folder.Fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  Locked = folders;
}

bool ProcessAlive(long pid) {
  if (pid <= 0) return true;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}
