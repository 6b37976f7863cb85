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

// Makes the directories of path below root, each a real directory.
bool MakeParents(const std::string& root, const std::string& name) {
  std::string path = root;
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    path = root + "/" + name.substr(0, slash);
    if (mkdir(path.c_str(), 0700) != 0 && (errno != EEXIST || !IsRealDirectory(path))) return false;
  }
  return true;
}

struct Walked {
  std::vector<codec::Member> members;
};

void AddEntry(const std::string& name, bool recurse, Walked* walked, int depth) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) Fail("cannot pack " + name + ": " + std::strerror(errno));
  codec::Member member;
  member.name = name;
  member.dos_time = UnixToDos(st.st_mtime);
  member.unix_mode = st.st_mode & 07777;
  if ((st.st_mode & S_IWUSR) == 0) member.attributes |= 0x01;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlink(name.c_str(), target, sizeof target);
    if (n < 0) Fail("cannot pack " + name + ": " + std::strerror(errno));
    member.kind = codec::Kind::kLink;
    member.data.assign(target, target + n);
    walked->members.push_back(std::move(member));
  } else if (S_ISDIR(st.st_mode)) {
    if (!recurse) return;
    if (depth > 2000) Fail("cannot pack " + name + ": too deep a tree");
    member.kind = codec::Kind::kDirectory;
    member.attributes |= 0x10;
    walked->members.push_back(std::move(member));
    std::string why;
    std::vector<std::string> names = ListDirectory(name, &why);
    if (!why.empty()) Fail("cannot pack " + name + ": " + why);
    for (const std::string& child : names) AddEntry(name + "/" + child, recurse, walked, depth + 1);
  } else if (S_ISREG(st.st_mode)) {
    std::string why;
    if (!ReadWholeFile(name, &member.data, &why)) Fail("cannot pack " + name + ": " + why);
    walked->members.push_back(std::move(member));
  } else {
    Fail("cannot pack " + name + ": neither a file nor a directory");
  }
  CheckSignal();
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

// Writes a member's data to a new file at path, a piece at a time; empty or
// what failed.
static std::string WriteStreamed(const std::string& path, const std::string& shown, const StreamedArchive& archive,
                                 std::size_t index) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  std::vector<std::pair<std::string, mode_t>> directory_modes;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      const codec::Member& m = members[i];
      if (safe[i].empty() || !Selected(safe[i], files)) continue;
      if ((m.kind == codec::Kind::kLink) != (pass == 1)) continue;
      const std::string path = job.root + "/" + safe[i];
      if (!MakeParents(job.root, safe[i])) Fail("cannot unpack " + job.shown + ": cannot create " + safe[i]);
      if (m.kind == codec::Kind::kDirectory) {
        if (mkdir(path.c_str(), 0700) != 0 && (errno != EEXIST || !IsRealDirectory(path))) {
          Fail("cannot unpack " + job.shown + ": cannot create " + safe[i] + ": " + std::strerror(errno));
        }
        directory_modes.emplace_back(path, mode_of(m, 0777));
      } else if (m.kind == codec::Kind::kLink) {
        std::string target(m.data.begin(), m.data.end());
        if (symlink(target.c_str(), path.c_str()) != 0) {
          Fail("cannot unpack " + job.shown + ": cannot create " + safe[i] + ": " + std::strerror(errno));
        }
      } else {
        const std::string why = WriteStreamed(path, safe[i], archive, i);
        if (!why.empty()) Fail("cannot unpack " + job.shown + ": " + why);
        chmod(path.c_str(), mode_of(m, 0666));
      }
      CheckSignal();
    }
  }
  // Deepest first, so that a read-only directory is closed after what it holds.
  std::sort(directory_modes.begin(), directory_modes.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [path, mode] : directory_modes) chmod(path.c_str(), mode);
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
  for (const std::string& entry : job.entries) AddEntry(entry, recurse, &walked, 0);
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
