// Record files, text files, attributes, erase and rename on Linux.
#include "host/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "host/error_codes.h"
#include "host/fence.h"
#include "host/io_result.h"
#include "host/search.h"

namespace {

// Wraps Linux file calls for record files, text files and whole paths. Failures are reported in
// two ways: void operations and stream reads leave a pending result through SetIoResult, while
// functions returning int mostly hand back a host code. Calls that erase, rename or change a file
// by its path ask FenceCode before touching it. An open file is used in the order open, seek or
// read, close, and a negative Fd or null Stream marks one that is not open.
constexpr std::int32_t kAccessDenied = 5;
constexpr std::int32_t kReadPastEnd = 100;
constexpr int kCtrlZ = 0x1A;

std::string Str(std::string_view s) { return std::string(s); }

// Read-only is the owner's write bit, and it holds for root too.
bool OwnerMayWrite(const struct stat& st) { return (st.st_mode & S_IWUSR) != 0; }

}  // namespace

// The fields are reset before anything can fail, so a failed open leaves Fd at -1, which the other
// record calls test. A record size below 1 becomes 1, because later calls divide by it. Size is in
// bytes and is taken once, here.
void OpenRecordFile(RecordFile& file, std::string_view path, int recordSize) {
  file.Fd = -1;
  file.RecordSize = recordSize > 0 ? recordSize : 1;
  file.Position = 0;
  file.Size = 0;
  std::string p = Str(path);
  // One open and one fstat: the scan opens every file it looks at, so the
  // checks come after an open that cannot block, read or take a terminal.
  int fd = open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetIoResultFromErrno(errno, p);
    return;
  }
  struct stat st;
  // Root can open a file for writing whatever its mode, so the owner's write bit is checked
  // separately.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OwnerMayWrite(st)) {
    close(fd);
    SetIoResult(kAccessDenied);
    return;
  }
  file.Fd = fd;
  file.Size = st.st_size;
}

// Takes over the descriptor the search entry already holds and saves a second open; without one it
// opens the path itself.
void AdoptRecordFile(RecordFile& file, SearchRec& entry, std::string_view path, int recordSize) {
  if (entry.Fd < 0) {
    OpenRecordFile(file, path, recordSize);
    return;
  }
  file.Fd = entry.Fd;
  file.RecordSize = recordSize > 0 ? recordSize : 1;
  file.Position = 0;
  file.Size = entry.Size;
  // Ownership has moved to file; leaving the number here as well would give one descriptor two
  // owners.
  entry.Fd = -1;
}

// The buffer must hold count * RecordSize bytes. Only whole records count: with records of 128
// bytes, 4 wanted and 300 bytes left, got is 2, code 100 is pending and Position moves by 256, so
// the odd 44 bytes are not skipped.
void ReadRecords(RecordFile& file, void* buffer, int count, int& got) {
  got = 0;
  if (file.Fd < 0) {
    SetIoResult(FileCode(6));
    return;
  }
  std::size_t want = static_cast<std::size_t>(count) * file.RecordSize;
  std::size_t have = 0;
  char* out = static_cast<char*>(buffer);
  while (have < want) {
    // pread leaves the descriptor's own offset alone, so Position is the only cursor. Short reads
    // are continued from have.
    ssize_t n = pread(file.Fd, out + have, want - have, file.Position + static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetIoResultFromErrno(errno);
      break;
    }
    if (n == 0) {
      SetIoResult(kReadPastEnd);
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  got = static_cast<int>(have / file.RecordSize);
  file.Position += static_cast<std::int64_t>(got) * file.RecordSize;
}

std::int64_t RecordFileSize(RecordFile& file) {
  if (file.Fd < 0) {
    SetIoResult(FileCode(6));
    return 0;
  }
  // A partial record at the end is not counted: 300 bytes in records of 128 give 2.
  return file.Size / file.RecordSize;
}

void SeekRecord(RecordFile& file, std::int64_t record) {
  if (file.Fd < 0) {
    SetIoResult(FileCode(6));
    return;
  }
  if (record < 0) {
    SetIoResult(FileCode(131));  // negative seek
    return;
  }
  // The end is not checked here; a seek beyond it shows at the next read, which gets 0 records and
  // leaves 100 pending.
  file.Position = record * file.RecordSize;
}

void CloseRecordFile(RecordFile& file) {
  if (file.Fd < 0) {
    SetIoResult(FileCode(6));
    return;
  }
  int rc = close(file.Fd);
  // Linux gives the descriptor up even when close fails with EINTR, so it is forgotten in either
  // case and never closed again; a repeated call leaves 6 pending.
  file.Fd = -1;
  if (rc != 0 && errno != EINTR) SetIoResultFromErrno(errno);
}

int SetFileTime(RecordFile& file, std::uint32_t dosTime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the modification time is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(UnpackDosTime(dosTime));
  times[1].tv_nsec = 0;
  if (file.Fd < 0) return 6;
  return futimens(file.Fd, times) == 0 ? 0 : HostCode(errno);
}

void OpenTextFile(TextFile& file, std::string_view path) {
  file.Stream = nullptr;
  file.AtEnd = true;
  std::string p = Str(path);
  struct stat st;
  // The type is checked before fopen, since opening a FIFO for reading would wait for a writer.
  if (stat(p.c_str(), &st) != 0) {
    SetIoResultFromErrno(errno, p);
    return;
  }
  if (!S_ISREG(st.st_mode)) {  // a directory or a FIFO is no text file
    SetIoResult(kAccessDenied);
    return;
  }
  FILE* f = fopen(p.c_str(), "rbe");
  if (f == nullptr) {
    SetIoResultFromErrno(errno, p);
    return;
  }
  file.Stream = f;
  file.AtEnd = false;
}

// A line ends at CR, LF, CR LF, Ctrl-Z or the end of the file, and the terminator is not returned.
// Bytes beyond maxBytes are read and dropped, so the next call starts at the next line, not in the
// middle of this one.
std::string ReadTextLine(TextFile& file, std::size_t maxBytes) {
  std::string line;
  if (IoResultPending() || file.Stream == nullptr || file.AtEnd) return line;
  FILE* f = static_cast<FILE*>(file.Stream);
  int c;
  while ((c = getc(f)) != EOF && c != '\r' && c != '\n' && c != kCtrlZ) {
    if (line.size() < maxBytes) line.push_back(static_cast<char>(c));
  }
  if (c == '\r') {
    int next = getc(f);
    // A lone CR ends a line as well, so a byte after it that is not LF belongs to the next line
    // and goes back.
    if (next != '\n' && next != EOF) ungetc(next, f);
  } else if (c == kCtrlZ) {
    // Ctrl-Z is put back so that TextFileEnd finds it; until then, further reads return empty
    // lines and do not go past it.
    ungetc(c, f);
  } else if (c == EOF) {
    if (ferror(f)) SetIoResultFromErrno(errno);
    file.AtEnd = true;
  }
  return line;
}

// Looks one byte ahead and puts it back. After the last line of "A\n" has been read AtEnd is still
// false, and only this look finds the end. A pending result also counts as the end, so a loop that
// reads until then stops after an error.
bool TextFileEnd(TextFile& file) {
  if (IoResultPending() || file.Stream == nullptr || file.AtEnd) return true;
  FILE* f = static_cast<FILE*>(file.Stream);
  int c = getc(f);
  if (c == EOF) {
    if (ferror(f)) SetIoResultFromErrno(errno);
    file.AtEnd = true;
    return true;
  }
  ungetc(c, f);
  if (c == kCtrlZ) {
    file.AtEnd = true;
    return true;
  }
  return false;
}

void CloseTextFile(TextFile& file) {
  if (file.Stream == nullptr) {
    SetIoResult(FileCode(6));
    return;
  }
  if (fclose(static_cast<FILE*>(file.Stream)) != 0) SetIoResultFromErrno(errno);
  // fclose disposes of the stream even when it reports a failure, so the pointer must not be used
  // again.
  file.Stream = nullptr;
  file.AtEnd = true;
}

int GetFileAttr(std::string_view path, std::uint8_t& attr) {
  std::string p = Str(path);
  struct stat st;
  attr = 0;
  // lstat describes a link itself, so a dangling link still gets attributes and is not reported as
  // missing.
  if (lstat(p.c_str(), &st) != 0) return HostCode(errno, p);
  if (S_ISDIR(st.st_mode)) {
    attr = kDirectory | (OwnerMayWrite(st) ? 0 : kReadOnly);
  } else if (S_ISREG(st.st_mode)) {
    attr = kArchived | (OwnerMayWrite(st) ? 0 : kReadOnly);
  } else if (S_ISLNK(st.st_mode)) {
    attr = kArchived;
  } else {
    attr = kSystem;
  }
  return 0;
}

// Only the owner's write bit changes: 0644 made read-only becomes 0444, and clearing the attribute
// gives 0644 again. Links are left out because chmod would follow them and change their target.
int SetFileAttr(std::string_view path, std::uint8_t attr) {
  std::string p = Str(path);
  if (int fence = FenceCode(p); fence != 0) return fence;
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return HostCode(errno, p);
  if (S_ISLNK(st.st_mode)) return 0;  // a link has no bits of its own
  mode_t mode = st.st_mode & 07777;
  mode = (attr & kReadOnly) ? (mode & ~static_cast<mode_t>(S_IWUSR)) : (mode | S_IWUSR);
  // With nothing to change, chmod is not called, so a file of another user does not fail here
  // needlessly.
  if (mode == (st.st_mode & 07777)) return 0;
  return chmod(p.c_str(), mode) == 0 ? 0 : HostCode(errno, p);
}

void EraseFile(std::string_view path) {
  std::string p = Str(path);
  if (int fence = FenceCode(p); fence != 0) {
    // FenceCode gives 0, 3 or 5, which FileCode would leave unchanged, so the code is recorded
    // directly.
    SetIoResult(fence);
    return;
  }
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) {
    SetIoResultFromErrno(errno, p);
    return;
  }
  // unlink asks for write access to the folder, not to the file, so without this test a read-only
  // file would be erased.
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !OwnerMayWrite(st))) {
    SetIoResult(kAccessDenied);
    return;
  }
  if (unlink(p.c_str()) != 0) SetIoResultFromErrno(errno, p);
}

// Never replaces an existing target: that leaves 80 pending. Only the source has to be inside the
// fence, since nothing under the new name can be lost.
void RenameFile(std::string_view from, std::string_view to) {
  std::string a = Str(from), b = Str(to);
  if (int fence = FenceCode(a); fence != 0) {
    SetIoResult(fence);
    return;
  }
  // The check for an existing target and the rename are one step in the kernel, so no file can
  // appear under the new name in between.
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) {
    SetIoResultFromErrno(error, error == EEXIST ? b : a);
    return;
  }
  // File systems without the flag: a hard link refuses an existing name too.
  if (link(a.c_str(), b.c_str()) != 0) {
    SetIoResultFromErrno(errno, a);
    return;
  }
  // Until this succeeds the file has both names; if it fails, both remain and the error is
  // pending.
  if (unlink(a.c_str()) != 0) SetIoResultFromErrno(errno, a);
}

// Finds out by opening whether path can be read, and leaves a result pending only if it cannot. A
// directory passes too.
void ProbeFile(std::string_view path) {
  std::string p = Str(path);
  int fd = open(p.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetIoResultFromErrno(errno, p);
    return;
  }
  close(fd);
}

bool IsLink(std::string_view path) {
  struct stat st;
  return lstat(Str(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int ReadLink(std::string_view path, std::string& target) {
  target.clear();
  std::string p = Str(path);
  char buffer[4096];
  ssize_t n = readlink(p.c_str(), buffer, sizeof buffer);
  if (n < 0) return HostCode(errno, p);
  target.assign(buffer, static_cast<std::size_t>(n));
  return 0;
}

// Compares device and inode after following links, so a link and its target, or two hard links,
// are the same file. If either path cannot be examined the answer is false.
bool SameFile(std::string_view a, std::string_view b) {
  struct stat sa, sb;
  return stat(Str(a).c_str(), &sa) == 0 && stat(Str(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void OpenFileForReading(RecordFile& file, std::string_view path) {
  file.Fd = -1;
  file.RecordSize = 1;
  file.Position = 0;
  std::string p = Str(path);
  int fd = open(p.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW reports a link as ELOOP, which the table would turn into 3, a missing directory;
    // as EACCES it becomes 5.
    SetIoResultFromErrno(errno == ELOOP ? EACCES : errno, p);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    SetIoResult(kAccessDenied);
    return;
  }
  file.Fd = fd;
}

namespace {

void FillIdentity(const struct stat& st, FileIdentity& identity) {
  identity.Valid = true;
  identity.Device = st.st_dev;
  identity.Inode = st.st_ino;
  identity.Size = st.st_size;
  // The cast comes before the multiplication so that it is done in 64 bits: 5 s and 20 ns give
  // 5000000020.
  identity.ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  identity.ChangedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  identity.Mode = st.st_mode & 07777;
  identity.Owner = st.st_uid;
  identity.Group = st.st_gid;
  identity.IsPlain = S_ISREG(st.st_mode);
}

}  // namespace

int GetFileIdentity(std::string_view path, FileIdentity& identity) {
  identity = FileIdentity();
  std::string p = Str(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return HostCode(errno, p);
  FillIdentity(st, identity);
  return 0;
}

// Unlike GetFileIdentity it opens the file, so it needs read access, refuses links with 5, and
// takes type and identity from one and the same open file.
int GetPlainFileIdentity(std::string_view path, FileIdentity& identity) {
  identity = FileIdentity();
  std::string p = Str(path);
  int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? kAccessDenied : HostCode(errno, p);
  struct stat st;
  int code = fstat(fd, &st) != 0 ? HostCode(errno, p) : S_ISREG(st.st_mode) ? 0 : kAccessDenied;
  if (code == 0) FillIdentity(st, identity);
  close(fd);
  return code;
}

// The change time and the mode are left out, so a chmod or a rename in between does not make it
// another file; a write that moves the modification time, or a new owner, does.
bool SameFileAsBefore(const FileIdentity& before, const FileIdentity& now) {
  return before.Valid && now.Valid && before.Device == now.Device && before.Inode == now.Inode &&
         before.Size == now.Size && before.ModifiedNs == now.ModifiedNs && before.Owner == now.Owner;
}

std::uint32_t OwnUserId() { return geteuid(); }

bool OthersMayWriteFolder(std::string_view dir) {
  std::string p = dir.empty() ? std::string(".") : Str(dir);
  struct stat st;
  // A folder that cannot be examined counts as writable by others, so a failure gives the cautious
  // answer.
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Stricter than SameFileAsBefore in its times: the change time moves even when the modification
// time is set back after a write. It also moves on a chmod, which therefore makes the answer
// false.
bool SameContentsAsBefore(const FileIdentity& before, const FileIdentity& now) {
  return before.Valid && now.Valid && before.Device == now.Device && before.Inode == now.Inode &&
         before.Size == now.Size && before.ModifiedNs == now.ModifiedNs && before.ChangedNs == now.ChangedNs;
}

// Foretells the refusals of EraseFile without touching anything, but does not ask the fence.
bool MayErase(std::string_view path) {
  std::string p = Str(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode) && !OwnerMayWrite(st)) return false;
  std::size_t cut = p.rfind('/');
  std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : p.substr(0, cut);
  // Removing a name takes write and search permission on its folder. AT_EACCESS tests the
  // effective user, as unlink itself does.
  return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Unlike RenameFile it replaces an existing target, in one step, so that name holds either the old
// file or the new one. The target is lost by this, hence both paths must pass the fence.
int ReplaceFile(std::string_view from, std::string_view to) {
  std::string a = Str(from), b = Str(to);
  if (int fence = FenceCode(a); fence != 0) return fence;
  if (int fence = FenceCode(b); fence != 0) return fence;
  return rename(a.c_str(), b.c_str()) == 0 ? 0 : HostCode(errno, a);
}

// Sets the time of the file only if the open descriptor has the device and inode in expected; a
// link or another file gives 1003. Owner and mode are then taken from like, if it is valid, even
// when setting the time was refused, and failures there do not alter the returned code.
int StampFile(std::string_view path, const FileIdentity& expected, std::uint32_t dosTime, const FileIdentity& like) {
  constexpr int kNotTheFile = 1003;
  std::string p = Str(path);
  if (int fence = FenceCode(p); fence != 0) return fence;
  // Read access is enough for the owner to set times and modes; what the
  // host's read-only rule refuses is decided below, as for an open to write.
  int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? kNotTheFile : HostCode(errno, p);
  struct stat st;
  int code = 0;
  if (fstat(fd, &st) != 0) {
    code = HostCode(errno, p);
  } else if (!S_ISREG(st.st_mode) || st.st_dev != expected.Device || st.st_ino != expected.Inode) {
    code = kNotTheFile;
  } else {
    // futimens would let the owner change the time of a read-only file, so the refusal has to be
    // made here.
    if (!OwnerMayWrite(st)) {
      code = kAccessDenied;
    } else {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(UnpackDosTime(dosTime));
      times[1].tv_nsec = 0;
      code = futimens(fd, times) == 0 ? 0 : HostCode(errno, p);
    }
    // On the open file, so that nothing put under the name meanwhile is
    // re-owned or opened up. The owner first: a change of owner may clear
    // set-id bits, which the mode then gives back as the source had them.
    if (like.Valid) {
      if (geteuid() == 0 && fchown(fd, like.Owner, like.Group) != 0) {
        // The bits alone then, as far as they go.
      }
      if (fchmod(fd, like.Mode) != 0) {
        // Not every file system keeps them; the archive is whole either way.
      }
    }
  }
  close(fd);
  return code;
}

int WriteNewFile(std::string_view path, std::string_view bytes) {
  std::string p = Str(path);
  // O_EXCL makes an existing name, even a dangling link, fail with 80, so nothing is overwritten
  // and the unlink below removes only what this call created.
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return HostCode(errno, p);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so a full disk is reported for it.
      int error = n < 0 ? errno : ENOSPC;
      close(fd);
      unlink(p.c_str());  // made just now by this call
      return HostCode(error, p);
    }
    done += static_cast<std::size_t>(n);
  }
  return close(fd) == 0 ? 0 : HostCode(errno, p);
}

int FlushToDisk(std::string_view path) {
  std::string p = Str(path);
  int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return HostCode(errno, p);
  // errno is saved before close, which may change it.
  int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error == 0 ? 0 : HostCode(error, p);
}

// Starts writing the data out without waiting for it, so a later FlushToDisk has less left to do.
// It promises nothing about the data being on disk; only FlushToDisk waits for that.
int StartFlushToDisk(std::string_view path) {
  std::string p = Str(path);
  int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return HostCode(errno, p);
  int error = sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
  close(fd);
  return error == 0 ? 0 : HostCode(error, p);
}

int ReadSmallFile(std::string_view path, std::size_t maxBytes, std::string& bytes, FileIdentity* identity) {
  bytes.clear();
  if (identity != nullptr) *identity = FileIdentity();
  std::string p = Str(path);
  int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return HostCode(errno, p);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kAccessDenied;
  }
  // Taken before the first read, so a caller can compare it with a later identity to notice a
  // change during or after the reading.
  if (identity != nullptr) FillIdentity(st, *identity);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // One chunk over the limit is enough to know the file is too big. With maxBytes 100, a file of
    // 100 bytes is accepted and one of 101 gives 5, with bytes still holding what was read.
    if (bytes.size() > maxBytes) break;
  }
  close(fd);
  return bytes.size() > maxBytes ? kAccessDenied : 0;
}
