// One path for the formats with the program's own code: members into the
// staging directory and through the common checks, files into members.
#include "archiver/own_codec.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "archiver/dos_time.h"
#include "archiver/files.h"
#include "archiver/runtime.h"
#include "archiver/verify.h"

namespace archiver {
namespace {

mode_t Umask() {
  mode_t mask = umask(022);
  umask(mask);
  return mask;
}

bool Selected(const std::string& name, const std::vector<std::string>& files) {
  if (AllFiles(files)) return true;
  for (const std::string& pattern : files) {
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0) return true;
    if (name.compare(0, pattern.size() + 1, pattern + "/") == 0) return true;
  }
  return false;
}

// One open directory below the extraction root and the way to it. Members
// are made relative to it, so that no path is longer than a name; moving
// between the directories of members that follow one another (the usual
// order) takes few steps. The way up is "..", checked against the device
// and inode seen on the way down.
class Place {
 public:
  explicit Place(const std::string& root) : fd_(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0) ids_.push_back({st.st_dev, st.st_ino});
  }
  ~Place() {
    if (fd_ >= 0) close(fd_);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // The directory of parts below the root, each part a real directory,
  // made (mode 700) where missing when make is set; -1 on failure.
  int At(const std::vector<std::string>& parts, bool make) {
    if (fd_ < 0 || ids_.empty()) return -1;
    std::size_t common = 0;
    while (common < parts_.size() && common < parts.size() && parts_[common] == parts[common]) ++common;
    while (parts_.size() > common) {
      int up = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      const auto& above = ids_[ids_.size() - 2];
      if (up < 0 || fstat(up, &st) != 0 || st.st_dev != above.first || st.st_ino != above.second) {
        if (up >= 0) close(up);
        return -1;
      }
      close(fd_);
      fd_ = up;
      parts_.pop_back();
      ids_.pop_back();
    }
    for (std::size_t i = common; i < parts.size(); ++i) {
      if (make && mkdirat(fd_, parts[i].c_str(), 0700) != 0 && errno != EEXIST) return -1;
      int down = openat(fd_, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (down < 0 || fstat(down, &st) != 0) {
        if (down >= 0) close(down);
        return -1;
      }
      close(fd_);
      fd_ = down;
      parts_.push_back(parts[i]);
      ids_.push_back({st.st_dev, st.st_ino});
    }
    return fd_;
  }

 private:
  int fd_;
  std::vector<std::string> parts_;
  std::vector<std::pair<dev_t, ino_t>> ids_;  // the root's, then each part's
};

struct Walked {
  std::vector<codec::Member> members;
};

// The whole of a plain file name in the directory open as dir.
bool ReadFileAt(int dir, const std::string& name, std::vector<std::uint8_t>* bytes, std::string* error) {
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  return ReadToEnd(fd, bytes, error);
}

// One entry, name in the directory open as dir, as the member called shown;
// calls relative to dir, so that the depth of a tree does not matter.
void AddOne(int dir, const std::string& name, const std::string& shown, const struct stat& st, Walked* walked) {
  codec::Member member;
  member.name = shown;
  member.dos_time = UnixToDos(st.st_mtime);
  member.unix_mode = st.st_mode & 07777;
  if ((st.st_mode & S_IWUSR) == 0) member.attributes |= 0x01;
  std::string why;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target);
    if (n < 0) Fail("cannot pack " + shown + ": " + std::strerror(errno));
    member.kind = codec::Kind::kLink;
    member.data.assign(target, target + n);
  } else if (S_ISDIR(st.st_mode)) {
    member.kind = codec::Kind::kDirectory;
    member.attributes |= 0x10;
  } else if (S_ISREG(st.st_mode)) {
    if (!ReadFileAt(dir, name, &member.data, &why)) Fail("cannot pack " + shown + ": " + why);
  } else {
    Fail("cannot pack " + shown + ": neither a file nor a directory");
  }
  walked->members.push_back(std::move(member));
  CheckSignal();
}

// An entry named on the command line, and with recurse all below it, each
// directory before what it holds.
void AddEntry(const std::string& name, bool recurse, Walked* walked) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) Fail("cannot pack " + name + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode) && !recurse) return;
  AddOne(AT_FDCWD, name, name, st, walked);
  if (!S_ISDIR(st.st_mode)) return;
  std::string at;
  std::string why = WalkTree(Absolute(name), [&](const WalkedEntry& e) {
    AddOne(e.dir, e.name, name + "/" + e.relative, e.st, walked);
    return true;
  }, false, &at);
  if (!why.empty()) Fail("cannot pack " + (at == "." ? name : name + "/" + at) + ": " + why);
}

}  // namespace

bool ReaderWorks(const Reader& read) { return !read(codec::ByteView()).unsupported; }
bool WriterWorks(const Writer& write) { return !write({}).unsupported; }

std::string SafeName(const std::string& name, bool* changed) {
  std::string safe;
  std::vector<std::string> parts = SplitPath(name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool drive = i == 0 && part.size() == 2 && part[1] == ':' &&
                 ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    if (part.empty() || part == "." || part == ".." || drive) continue;
    if (!safe.empty()) safe += '/';
    safe += part;
  }
  // A trailing "/" of a directory's name is no change of place.
  std::string plain = name;
  while (!plain.empty() && plain.back() == '/') plain.pop_back();
  *changed = safe != plain;
  return safe;
}

// Writes a member's data to a new file name of the directory open as dir, a
// piece at a time; empty or what failed.
static std::string WriteStreamed(int dir, const std::string& name, const std::string& shown,
                                 const StreamedArchive& archive, std::size_t index) {
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + shown + ": " + std::strerror(errno);
  std::string why;
  std::string error = archive.data(index, [&](codec::ByteView piece) {
    std::size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = write(fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = std::strerror(n < 0 ? errno : ENOSPC);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) return "cannot create " + shown + ": " + why;
  return error.empty() ? "" : shown + ": " + error;
}

bool OwnExtract(Unpack& job, const Reader& read, bool overwrite, const std::vector<std::string>& files) {
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!ReadWholeFile(job.archive, &bytes, &why)) Fail("cannot open " + job.shown + ": " + why);
  codec::ReadResult result = read(codec::ByteView(bytes.data(), bytes.size()));
  if (result.unsupported) return false;
  if (!result.ok()) Fail("cannot unpack " + job.shown + ": " + result.error);
  CheckSignal();
  StreamedArchive archive;
  std::vector<codec::Bytes> data(result.members.size());
  for (std::size_t i = 0; i < result.members.size(); ++i) {
    codec::Member& m = result.members[i];
    archive.sizes.push_back(m.data.size());
    if (m.kind == codec::Kind::kFile) data[i] = std::move(m.data);
    archive.members.push_back(std::move(m));
  }
  archive.data = [&data](std::size_t index, const std::function<bool(codec::ByteView)>& sink) -> std::string {
    if (!data[index].empty() && !sink(codec::ByteView(data[index].data(), data[index].size()))) return "stopped";
    return "";
  };
  ExtractStreamed(job, archive, overwrite, files);
  return true;
}

void ExtractStreamed(Unpack& job, const StreamedArchive& archive, bool overwrite,
                     const std::vector<std::string>& files) {
  const std::vector<codec::Member>& members = archive.members;
  // Names that climb out are brought inside where that makes no name
  // collide with another; otherwise the unpack fails.
  std::map<std::string, int> taken;
  std::vector<std::string> safe(members.size());
  std::vector<bool> moved(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    bool changed = false;
    safe[i] = SafeName(members[i].name, &changed);
    moved[i] = changed;
    if (safe[i].empty()) {
      if (members[i].kind == codec::Kind::kDirectory) continue;
      Fail("refusing " + members[i].name + " in " + job.shown + ": a member without a name");
    }
    ++taken[safe[i]];
  }
  std::vector<Expected> expected;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const codec::Member& m = members[i];
    if (safe[i].empty() || !Selected(safe[i], files)) continue;
    if (moved[i] && taken[safe[i]] > 1) {
      Fail("refusing " + m.name + " in " + job.shown + ": it would land outside the current directory");
    }
    Expected e;
    e.name = safe[i];
    e.kind = m.kind;
    if (m.kind == codec::Kind::kFile) e.size = archive.sizes[i];
    e.dos_time = m.dos_time;
    expected.push_back(e);
  }
  CheckUniqueNames(job, expected);

  const mode_t mask = Umask();
  auto mode_of = [&](const codec::Member& m, mode_t fallback) {
    mode_t mode = m.unix_mode != 0 ? (m.unix_mode & 0777) : (fallback & ~mask);
    if (m.attributes & 0x01) mode &= ~0222;
    return mode;
  };
  // Directories and files first, links last: nothing is ever written through
  // a link of the archive's own.
  Place place(job.root);
  struct DirectoryMode {
    std::vector<std::string> parts;
    mode_t mode;
  };
  std::vector<DirectoryMode> directory_modes;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      const codec::Member& m = members[i];
      if (safe[i].empty() || !Selected(safe[i], files)) continue;
      if ((m.kind == codec::Kind::kLink) != (pass == 1)) continue;
      std::vector<std::string> parts = SplitPath(safe[i]);
      const std::string name = parts.back();
      parts.pop_back();
      const int dir = place.At(parts, true);
      if (dir < 0) Fail("cannot unpack " + job.shown + ": cannot create " + safe[i]);
      if (m.kind == codec::Kind::kDirectory) {
        struct stat st;
        if (mkdirat(dir, name.c_str(), 0700) != 0 &&
            (errno != EEXIST || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))) {
          Fail("cannot unpack " + job.shown + ": cannot create " + safe[i] + ": " + std::strerror(errno));
        }
        parts.push_back(name);
        directory_modes.push_back({parts, mode_of(m, 0777)});
      } else if (m.kind == codec::Kind::kLink) {
        std::string target(m.data.begin(), m.data.end());
        if (symlinkat(target.c_str(), dir, name.c_str()) != 0) {
          Fail("cannot unpack " + job.shown + ": cannot create " + safe[i] + ": " + std::strerror(errno));
        }
      } else {
        const std::string why = WriteStreamed(dir, name, safe[i], archive, i);
        if (!why.empty()) Fail("cannot unpack " + job.shown + ": " + why);
        fchmodat(dir, name.c_str(), mode_of(m, 0666), 0);
      }
      CheckSignal();
    }
  }
  // Deepest first, so that a read-only directory is closed after what it holds.
  std::stable_sort(directory_modes.begin(), directory_modes.end(),
                   [](const DirectoryMode& a, const DirectoryMode& b) { return a.parts.size() > b.parts.size(); });
  for (DirectoryMode& d : directory_modes) {
    const std::string name = d.parts.back();
    d.parts.pop_back();
    const int dir = place.At(d.parts, false);
    if (dir >= 0) fchmodat(dir, name.c_str(), d.mode, 0);
  }
  FinishUnpack(job, overwrite, &expected);
}

void OwnPack(const Writer& write, const std::string& format, const std::string& archive, bool recurse,
             bool move, const std::vector<std::string>& files) {
  if (!WriterWorks(write)) Lacking("create " + format + " archives");
  Pack job;
  job.recurse = recurse;
  job.entries = SelectEntries(recurse, files);
  if (job.entries.empty()) Fail("nothing to pack into " + archive + "." + format);
  BeginPack(job, archive, format);
  Walked walked;
  for (const std::string& entry : job.entries) AddEntry(entry, recurse, &walked);
  codec::WriteResult result = write(walked.members);
  if (result.unsupported) Lacking("create " + format + " archives");
  if (!result.ok()) Fail("cannot create " + job.out + ": " + result.error);
  CheckSignal();
  std::string why;
  if (!WriteWholeFile(job.new_path, result.bytes, 0666, &why)) Fail("cannot create " + job.out + ": " + why);
  PublishPack(job);
  if (move) RemovePacked(job);
}

}  // namespace archiver
