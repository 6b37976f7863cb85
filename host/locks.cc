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
  int Set;
};

std::vector<Held> Locked;
int LastSet = 0;

bool Same(const Held& a, const struct stat& st) { return a.Device == st.st_dev && a.Inode == st.st_ino; }

// The folders of dirs that exist, each once, opened, in one order for every
// run, so that two runs over the same two folders never hold one each
// while waiting for the other.
std::vector<Held> OpenFolders(const std::vector<std::string>& dirs) {
  std::vector<Held> folders;
  for (const std::string& dir : dirs) {
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) continue;
    if (fstat(fd, &st) != 0) {
      close(fd);
      continue;
    }
    bool seen = std::any_of(folders.begin(), folders.end(), [&](const Held& h) { return Same(h, st); });
    if (seen) {
      close(fd);
      continue;
    }
    folders.push_back({fd, st.st_dev, st.st_ino, dir, 0});
  }
  std::sort(folders.begin(), folders.end(), [](const Held& a, const Held& b) {
    return a.Device != b.Device ? a.Device < b.Device : a.Inode < b.Inode;
  });
  return folders;
}

}  // namespace

void UnlockFolders() {
  for (const Held& folder : Locked) close(folder.Fd);
  Locked.clear();
}

void LockFolders(const std::vector<std::string>& dirs, void (*waiting)(const std::string& dir)) {
  UnlockFolders();
  LockFolderSet(dirs, waiting, true);
}

int LockFolderSet(const std::vector<std::string>& dirs, void (*waiting)(const std::string& dir), bool wait) {
  std::vector<Held> folders = OpenFolders(dirs);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (flock(folders[i].Fd, LOCK_EX | LOCK_NB) == 0) continue;
    if (!wait) {
      for (const Held& folder : folders) close(folder.Fd);  // what was taken goes with its file
      return 0;
    }
    if (errno == EWOULDBLOCK && waiting != nullptr) waiting(folders[i].Dir);
    while (flock(folders[i].Fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  const int set = ++LastSet;
  for (Held& folder : folders) {
    folder.Set = set;
    Locked.push_back(folder);
  }
  return set;
}

void UnlockFolderSet(int set) {
  for (auto it = Locked.begin(); it != Locked.end();) {
    if (it->Set == set) {
      close(it->Fd);
      it = Locked.erase(it);
    } else {
      ++it;
    }
  }
}

bool HoldsAnyFolder(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    struct stat st;
    if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) continue;
    for (const Held& folder : Locked) {
      if (Same(folder, st)) return true;
    }
  }
  return false;
}

bool ProcessAlive(long pid) {
  if (pid <= 0) return true;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}
