// The least a scan must do, as a yardstick for konvat2's own: list a
// directory and, for every plain file, open it, read its first ten and last
// three bytes and close it. Prints how many files it looked at.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: minimal_scan DIRECTORY\n");
    return 2;
  }
  DIR* dir = opendir(argv[1]);
  if (dir == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  long files = 0;
  long signatures = 0;  // keeps the reads from being optimised away
  while (dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    int fd = openat(dirfd(dir), entry->d_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    unsigned char head[10], tail[3];
    struct stat st;
    if (pread(fd, head, sizeof head, 0) == sizeof head && fstat(fd, &st) == 0 &&
        pread(fd, tail, sizeof tail, st.st_size - 3) == sizeof tail) {
      signatures += head[0] + tail[1];
    }
    close(fd);
    ++files;
  }
  closedir(dir);
  std::printf("%ld files (%ld)\n", files, signatures);
  return 0;
}
