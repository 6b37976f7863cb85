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
#include <memory>

#include "archiver/codecs/names.h"
#include "archiver/comments.h"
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

// What a pack walked: each entry with its metadata, a file with its way to
// be read.
struct Walked {
  std::vector<codec::SourceMember> sources;
};

// A file to be packed, opened again by the way the walk found it: each
// directory on it without following a link, and only when it is still the
// file that was walked.
int OpenWalkedFile(const std::string& shown, dev_t dev, ino_t ino) {
  std::vector<std::string> parts = SplitPath(shown);
  if (parts.empty()) return -1;
  int dir = AT_FDCWD;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int down = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir != AT_FDCWD) close(dir);
    if (down < 0) return -1;
    dir = down;
  }
  int fd = openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (dir != AT_FDCWD) close(dir);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino)) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// The data of a walked file, read as the writer asks for it. A file that is
// not the size it was when walked fails the pack: what is stored must be
// what was counted.
std::function<codec::Pull()> WalkedSource(const std::string& shown, const struct stat& walked) {
  const dev_t dev = walked.st_dev;
  const ino_t ino = walked.st_ino;
  const std::uint64_t size = static_cast<std::uint64_t>(walked.st_size);
  return [shown, dev, ino, size]() -> codec::Pull {
    struct State {
      int fd = -1;
      std::uint64_t left = 0;
      ~State() {
        if (fd >= 0) close(fd);
      }
    };
    auto state = std::make_shared<State>();
    state->fd = OpenWalkedFile(shown, dev, ino);
    if (state->fd < 0) Fail("cannot pack " + shown + ": " + std::strerror(errno));
    state->left = size;
    return [state, shown](std::uint8_t* to, std::size_t n) -> std::size_t {
      if (state->fd < 0) return 0;
      const bool at_end = state->left == 0;
      // At the end one byte more is asked for, to see that there is none.
      std::uint8_t probe;
      std::uint8_t* into = at_end ? &probe : to;
      const std::size_t want = at_end ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(n, state->left));
      ssize_t got;
      do {
        got = read(state->fd, into, want);
      } while (got < 0 && errno == EINTR);
      if (got < 0) Fail("cannot pack " + shown + ": " + std::strerror(errno));
      if (at_end) {
        if (got != 0) Fail("cannot pack " + shown + ": it grew while it was packed");
        close(state->fd);
        state->fd = -1;
        return 0;
      }
      if (got == 0) Fail("cannot pack " + shown + ": it shrank while it was packed");
      state->left -= static_cast<std::uint64_t>(got);
      CheckSignal();
      return static_cast<std::size_t>(got);
    };
  };
}

// One entry, name in the directory open as dir, as the member called shown;
// calls relative to dir, so that the depth of a tree does not matter.
void AddOne(int dir, const std::string& name, const std::string& shown, const struct stat& st, Walked* walked) {
  codec::Member member;
  member.name = shown;
  member.dos_time = UnixToDos(st.st_mtime);
  member.unix_mode = st.st_mode & 07777;
  if ((st.st_mode & S_IWUSR) == 0) member.attributes |= 0x01;
  codec::SourceMember source;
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
    source.size = static_cast<std::uint64_t>(st.st_size);
    source.open = WalkedSource(shown, st);
  } else {
    Fail("cannot pack " + shown + ": neither a file nor a directory");
  }
  source.member = std::move(member);
  walked->sources.push_back(std::move(source));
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
  Comments comments;
  comments.archive = archive.comment;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].comment.empty() || safe[i].empty() || !Selected(safe[i], files)) continue;
    comments.files.emplace_back(safe[i], members[i].comment);
  }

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
  GiveComments(comments);
}

ArchiveFile::ArchiveFile(const Unpack& job) : ArchiveFile(job.archive, job.shown) {}

ArchiveFile::ArchiveFile(const std::string& path, const std::string& shown) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) Fail("cannot open " + shown + ": " + std::strerror(errno));
  size_ = static_cast<std::uint64_t>(st.st_size);
}

ArchiveFile::~ArchiveFile() { close(fd_); }

codec::ReadAt ArchiveFile::reader() const {
  return [fd = fd_](std::uint64_t offset, std::uint8_t* to, std::size_t n) -> std::size_t {
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = pread(fd, to + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  };
}

bool ReaderWorks(const StreamReader& read) { return !read(codec::ReadAtBytes(codec::ByteView()), 0).unsupported; }

bool WriterWorks(const StreamWriter& write) {
  codec::Bytes bytes;
  return !write({}, "", codec::OutputToBytes(&bytes)).unsupported;
}

bool OwnExtractStreamed(Unpack& job, const StreamReader& read, bool overwrite, const std::vector<std::string>& files) {
  ArchiveFile file(job);
  codec::StreamedRead result = read(file.reader(), file.size());
  if (result.unsupported) return false;
  if (!result.ok()) Fail("cannot unpack " + job.shown + ": " + result.error);
  CheckSignal();
  StreamedArchive archive;
  archive.members = std::move(result.members);
  archive.sizes = std::move(result.sizes);
  archive.sizes.resize(archive.members.size());
  archive.comment = std::move(result.comment);
  archive.data = [&result](std::size_t index, const std::function<bool(codec::ByteView)>& sink) {
    return result.data ? result.data(index, sink) : std::string("no data");
  };
  ExtractStreamed(job, archive, overwrite, files);
  return true;
}

namespace {

// The new archive's file, appended to through a buffer, so that a writer's
// small pieces (a header's fields) cost no call each. A patch of bytes still
// in the buffer lands there.
class FileOutput {
 public:
  explicit FileOutput(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)) {
    if (fd_ < 0) why_ = std::strerror(errno);
    buffer_.reserve(kBuffer);
  }
  ~FileOutput() {
    if (fd_ >= 0) close(fd_);
  }
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  codec::Output output() {
    codec::Output out;
    out.append = [this](codec::ByteView piece) { return Append(piece); };
    out.patch = [this](std::uint64_t at, codec::ByteView piece) { return Patch(at, piece); };
    out.truncate = [this](std::uint64_t size) { return Truncate(size); };
    return out;
  }
  // Flushes and closes; empty or what failed.
  std::string Finish() {
    if (fd_ >= 0 && why_.empty()) Flush();
    if (fd_ >= 0 && close(fd_) != 0 && why_.empty()) why_ = std::strerror(errno);
    fd_ = -1;
    return why_;
  }
  const std::string& why() const { return why_; }

 private:
  static constexpr std::size_t kBuffer = 256 * 1024;

  bool Fails(int error) {
    if (why_.empty()) why_ = std::strerror(error);
    return false;
  }
  bool Flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = pwrite(fd_, buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(flushed_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fails(n < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(n);
    }
    flushed_ += buffer_.size();
    buffer_.clear();
    return true;
  }
  bool Append(codec::ByteView piece) {
    if (fd_ < 0 || !why_.empty()) return false;
    if (buffer_.size() + piece.size() > kBuffer && !Flush()) return false;
    if (piece.size() >= kBuffer) {
      buffer_.assign(piece.begin(), piece.end());
      return Flush();
    }
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    CheckSignal();
    return true;
  }
  bool Patch(std::uint64_t at, codec::ByteView piece) {
    if (fd_ < 0 || !why_.empty()) return false;
    const std::uint64_t end = flushed_ + buffer_.size();
    if (at > end || piece.size() > end - at) return false;
    std::size_t done = 0;
    while (done < piece.size() && at + done < flushed_) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - done, flushed_ - at - done));
      ssize_t w = pwrite(fd_, piece.data() + done, n, static_cast<off_t>(at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fails(w < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(w);
    }
    if (done < piece.size()) {
      std::copy(piece.begin() + static_cast<long>(done), piece.end(),
                buffer_.begin() + static_cast<long>(at + done - flushed_));
    }
    return true;
  }
  bool Truncate(std::uint64_t size) {
    if (fd_ < 0 || !why_.empty()) return false;
    if (size > flushed_ + buffer_.size()) return false;
    if (size >= flushed_) {
      buffer_.resize(static_cast<std::size_t>(size - flushed_));
      return true;
    }
    buffer_.clear();
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return Fails(errno);
    flushed_ = size;
    return true;
  }

  int fd_;
  std::string why_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t flushed_ = 0;  // bytes in the file before the buffer
};

// A member's name as the comments know it: no trailing "/".
std::string CommentKey(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

void OwnPackStreamed(const StreamWriter& write, const std::string& format, const std::string& archive, bool recurse,
                     bool move, const std::vector<std::string>& files) {
  if (!WriterWorks(write)) Lacking("create " + format + " archives");
  Pack job;
  job.recurse = recurse;
  job.entries = SelectEntries(recurse, files);
  if (job.entries.empty()) Fail("nothing to pack into " + archive + "." + format);
  BeginPack(job, archive, format);
  Walked walked;
  for (const std::string& entry : job.entries) AddEntry(entry, recurse, &walked);
  std::string archive_comment;
  if (std::optional<Comments> comments = CommentsToStore()) {
    archive_comment = comments->archive;
    std::map<std::string, codec::Member*> by_name;
    for (codec::SourceMember& source : walked.sources) by_name[CommentKey(source.member.name)] = &source.member;
    for (const auto& [name, comment] : comments->files) {
      auto found = by_name.find(name);
      // A comment is never let go unstored: one for a member that is not
      // packed fails the pack.
      if (found == by_name.end()) Fail("cannot create " + job.out + ": no member " + name + " for its comment");
      found->second->comment = comment;
    }
  }
  FileOutput file(job.new_path);
  if (!file.why().empty()) Fail("cannot create " + job.out + ": " + file.why());
  codec::StreamedWrite result = write(walked.sources, archive_comment, file.output());
  if (result.unsupported) Lacking("create " + format + " archives");
  const std::string why = file.Finish();
  if (!why.empty()) Fail("cannot create " + job.out + ": " + why);
  if (!result.ok()) Fail("cannot create " + job.out + ": " + result.error);
  CheckSignal();
  PublishPack(job);
  if (move) RemovePacked(job);
}

StreamReader Cp437Streamed(StreamReader read) {
  return [read](const codec::ReadAt& at, std::uint64_t size) {
    codec::StreamedRead result = read(at, size);
    for (codec::Member& m : result.members) m.name = codec::NameFromCodePage(m.name, codec::CodePage::kCp437);
    return result;
  };
}

StreamWriter Cp437Streamed(StreamWriter write, const char* format) {
  return [write, format](const std::vector<codec::SourceMember>& members, const std::string& comment,
                         const codec::Output& out) {
    std::vector<codec::SourceMember> stored = members;
    for (codec::SourceMember& m : stored) {
      std::optional<std::string> name = codec::NameToCp437(m.member.name);
      if (!name) {
        codec::StreamedWrite refused;
        refused.error = std::string(format) + " cannot hold the name " + m.member.name + ": a character without a CP437 byte";
        return refused;
      }
      m.member.name = *name;
    }
    codec::StreamedWrite result = write(stored, comment, out);
    for (std::size_t i = 0; !result.ok() && i < stored.size(); ++i) {
      const std::string& was = members[i].member.name;
      const std::size_t at = stored[i].member.name == was ? std::string::npos : result.error.find(stored[i].member.name);
      if (at != std::string::npos) result.error.replace(at, stored[i].member.name.size(), was);
    }
    return result;
  };
}

}  // namespace archiver
