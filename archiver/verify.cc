// Comparing an extracted tree with the archive's directory.
#include "archiver/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "archiver/codecs/crc.h"
#include "archiver/dos_time.h"
#include "archiver/files.h"
#include "archiver/own_codec.h"
#include "archiver/runtime.h"

namespace archiver {
namespace {

// Compares what an extraction left below job.root with what the archive's listing promises.
// ExpectedFromListing turns the listing into Expected entries with safe names, and the other steps
// all work from that vector. CopyReferences has to run before VerifyExtracted, which demands a
// file at each reference's name, while VerifyData compares contents by CRC. VerifyExtracted checks
// in both directions, for members that did not come out and for names nobody listed, and sets
// times last. Problems end in Fail, and the code behind those calls relies on it not returning.
struct Found {
  codec::Kind kind;
  std::uint64_t size;
};

// What came out below root, by path relative to it.
std::map<std::string, Found> Walk(const Unpack& job) {
  std::map<std::string, Found> found;
  std::string at;
  std::string why = WalkTree(job.root, [&found](const WalkedEntry& e) {
    if (S_ISLNK(e.st.st_mode)) {
      // Links and directories get size 0, which is not looked at later: VerifyExtracted compares
      // sizes for files only.
      found[e.relative] = {codec::Kind::kLink, 0};
    } else if (S_ISDIR(e.st.st_mode)) {
      found[e.relative] = {codec::Kind::kDirectory, 0};
    } else {
      found[e.relative] = {codec::Kind::kFile, static_cast<std::uint64_t>(e.st.st_size)};
    }
    return true;
  }, true, &at);
  // A walk that broke off would leave found incomplete and make members look absent, so its error
  // is reported here with the place it stopped.
  if (!why.empty()) Fail("cannot unpack " + job.shown + ": cannot check what came out at " + at + ": " + why);
  return found;
}

const char* KindName(codec::Kind kind) {
  return kind == codec::Kind::kDirectory ? "a directory" : kind == codec::Kind::kLink ? "a link" : "a file";
}

// Names made safe; a name that was changed may not land on another's.
void AddSafely(const Unpack& job, std::vector<Expected>* expected, std::vector<bool>* moved, Expected e) {
  bool changed = false;
  const std::string stored = e.name;
  e.name = SafeName(stored, &changed);
  if (e.name.empty()) {
    // A directory whose safe name is empty adds nothing to check below the root; a file or link
    // without a name has nowhere to land.
    if (e.kind == codec::Kind::kDirectory) return;
    Fail("refusing " + stored + " in " + job.shown + ": a member without a name");
  }
  // Both vectors grow together, since RefuseMovedOntoOthers reads moved[i] as the flag of
  // expected[i].
  expected->push_back(e);
  moved->push_back(changed);
}

// Counts the names first, so the order of the members does not matter. If one member's name was
// changed to "a" and another is "a" already, taken["a"] is 2 and the changed one is refused. Two
// equal names that were both left unchanged pass here and are left to CheckUniqueNames.
void RefuseMovedOntoOthers(const Unpack& job, const std::vector<Expected>& expected, const std::vector<bool>& moved) {
  std::map<std::string, int> taken;
  for (const Expected& e : expected) ++taken[e.name];
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (moved[i] && taken[expected[i].name] > 1) {
      Fail("refusing a member named like " + expected[i].name + " in " + job.shown +
           ": it would land outside the current directory");
    }
  }
}

}  // namespace

std::optional<std::vector<Expected>> ExpectedFromListing(const Unpack& job, const codec::Listing& listing,
                                                         bool backslash) {
  if (listing.multi_volume) Fail("cannot unpack " + job.shown + ": it is one volume of a multi-volume set");
  // The lister of this format is not built yet.
  if (listing.error == "not supported") return std::nullopt;
  if (!listing.ok()) Fail("cannot unpack " + job.shown + ": " + listing.error);
  std::vector<Expected> expected;
  std::vector<bool> moved;
  for (const codec::ListedEntry& entry : listing.entries) {
    // A label is no member of the tree; expecting it would make VerifyExtracted miss a file.
    if (entry.label) continue;
    if (entry.encrypted) Fail("cannot unpack " + job.shown + ": its member " + entry.name + " is encrypted");
    Expected e;
    e.name = entry.name;
    // Done before SafeName, so that it and the later searches for '/' see the directories:
    // "dir\a.txt" becomes "dir/a.txt".
    if (backslash) std::replace(e.name.begin(), e.name.end(), '\\', '/');
    e.kind = entry.kind;
    if (entry.kind == codec::Kind::kFile) e.size = entry.size;
    e.dos_time = entry.dos_time;
    if (entry.kind == codec::Kind::kFile) e.crc32 = entry.crc32;
    if (entry.reference) {
      bool changed = false;
      // The target goes through the same SafeName as the members, since it is compared below with
      // names that were already made safe.
      e.copy_of = SafeName(entry.target, &changed);
      // Only a file listed in front can be copied: a reference to itself or
      // to a later member would copy what no tool has written yet.
      bool listed = false;
      for (const Expected& earlier : expected) {
        listed = listed || (earlier.kind == codec::Kind::kFile && earlier.name == e.copy_of);
      }
      if (!listed) {
        Fail("cannot unpack " + job.shown + ": its member " + entry.name + " refers to " + entry.target +
             ", which is no file listed before it");
      }
    }
    AddSafely(job, &expected, &moved, e);
  }
  // Has to wait for the whole list, because a changed name can also clash with a member that comes
  // after it.
  RefuseMovedOntoOthers(job, expected, moved);
  return expected;
}

namespace {

// Fails unless every directory on the way to name below root is a real one,
// so that nothing done at name follows a link.
void RequireRealParents(const Unpack& job, const std::string& name) {
  // For "a/b/c" this checks "a" and then "a/b". The last part is not checked here; callers open it
  // with O_NOFOLLOW or look at it with lstat.
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (!IsRealDirectory(job.root + "/" + name.substr(0, slash))) {
      Fail("cannot unpack " + job.shown + ": cannot check what came out at " + name.substr(0, slash));
    }
  }
}

// Reads what fd holds to its end, piece by piece; false on a read error.
template <typename Piece>
bool ReadPieces(int fd, Piece piece) {
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    // A signal can interrupt the read before any data arrives; that is no error, so it is tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // A piece that returns false ends the reading as a failure, with errno still as the piece left
    // it.
    if (!piece(buffer.data(), static_cast<std::size_t>(got))) return false;
  }
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    // write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
    // interrupted call is repeated.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

void CopyReferences(const Unpack& job, const std::vector<Expected>& expected) {
  // Comes before anything is unlinked: if a reference shared its name with another member, making
  // room for the copy would delete that member's data.
  CheckUniqueNames(job, expected);
  for (const Expected& e : expected) {
    if (e.copy_of.empty()) continue;
    RequireRealParents(job, e.name);
    RequireRealParents(job, e.copy_of);
    const std::string path = job.root + "/" + e.name, source = job.root + "/" + e.copy_of;
    // The source is opened before the reference's name is cleared. O_NOFOLLOW makes the open fail
    // when the member itself came out as a link.
    const int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // fstat asks the open descriptor, so the type and the mode used below belong to the very file
    // that is read.
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (in >= 0) close(in);
      Fail("cannot unpack " + job.shown + ": " + e.copy_of + ", which its member " + e.name +
           " refers to, did not come out as a file");
    }
    // What the tool left at the name (a link, or a second name of the same
    // file) gives way to a file of its own; a directory there stays, for the
    // check to refuse.
    struct stat there;
    if (lstat(path.c_str(), &there) == 0 && !S_ISDIR(there.st_mode) && unlink(path.c_str()) != 0) {
      close(in);
      Fail("cannot unpack " + job.shown + ": cannot replace what came out at " + e.name + ": " +
           std::strerror(errno));
    }
    // O_EXCL insists on a new file, so the copy never writes into an existing one that may share
    // its data with the source. The mode is the source's, less the bits the umask removes.
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    bool ok = out >= 0 && ReadPieces(in, [out](const std::uint8_t* data, std::size_t size) {
                return WriteAll(out, data, size);
              });
    // Saved before close(in), which could overwrite the error of the open, read or write above.
    const int why = errno;
    close(in);
    // Some file systems report a failed write only at close, so its result counts as well.
    if (out >= 0 && close(out) != 0) ok = false;
    if (!ok) Fail("cannot unpack " + job.shown + ": cannot write " + e.name + ": " + std::strerror(why));
  }
}

void VerifyData(const Unpack& job, const std::vector<Expected>& expected) {
  for (const Expected& e : expected) {
    // References are skipped: the member they copy is checked under its own name when it has a
    // CRC.
    if (e.kind != codec::Kind::kFile || !e.crc32 || !e.copy_of.empty()) continue;
    RequireRealParents(job, e.name);
    const int fd = open((job.root + "/" + e.name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::uint32_t crc = 0;
    bool ok = fd >= 0 && ReadPieces(fd, [&crc](const std::uint8_t* data, std::size_t size) {
                // Each piece continues from the CRC so far, so the split into pieces does not
                // change the result. An empty file stays at 0, which is the CRC-32 of no bytes.
                crc = codec::Crc32(codec::ByteView(data, size), crc);
                return true;
              });
    if (fd >= 0) close(fd);
    if (!ok) Fail("cannot unpack " + job.shown + ": cannot read what came out at " + e.name);
    if (crc != *e.crc32) Fail("cannot unpack " + job.shown + ": its member " + e.name + " came out damaged (CRC)");
  }
}

void CheckUniqueNames(const Unpack& job, const std::vector<Expected>& expected) {
  std::map<std::string, codec::Kind> kinds;
  for (const Expected& e : expected) {
    auto [it, fresh] = kinds.emplace(e.name, e.kind);
    // emplace keeps the first kind seen for a name. A directory listed twice is fine; any other
    // pair would need two things in one place.
    if (!fresh && !(it->second == codec::Kind::kDirectory && e.kind == codec::Kind::kDirectory)) {
      Fail("cannot unpack " + job.shown + ": it holds two members named " + e.name +
           ", which one directory cannot hold");
    }
  }
  // Runs once all kinds are known, so a file "a" listed after "a/b/c" is found too: the prefixes
  // "a" and "a/b" are looked up, and "a" is not a directory. A parent that is not listed passes.
  for (const auto& [name, kind] : kinds) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      auto parent = kinds.find(name.substr(0, slash));
      if (parent != kinds.end() && parent->second != codec::Kind::kDirectory) {
        Fail("cannot unpack " + job.shown + ": it holds " + name + " below " + parent->first +
             ", which is not a directory");
      }
    }
  }
}

void VerifyExtracted(const Unpack& job, const std::vector<Expected>& expected) {
  CheckUniqueNames(job, expected);
  std::map<std::string, Found> found = Walk(job);
  std::set<std::string> named;
  for (const Expected& e : expected) {
    named.insert(e.name);
    // Adds the directories on the way, as an archive may list "a/b/c.txt" without "a" or "a/b";
    // without them the check for unlisted names would refuse both.
    for (std::size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1)) {
      named.insert(e.name.substr(0, slash));
    }
    auto it = found.find(e.name);
    if (it == found.end()) Fail("cannot unpack " + job.shown + ": its member " + e.name + " did not come out");
    if (it->second.kind != e.kind) {
      Fail("cannot unpack " + job.shown + ": its member " + e.name + " came out as " + KindName(it->second.kind) +
           " instead of " + KindName(e.kind));
    }
    if (e.kind == codec::Kind::kFile && e.size && it->second.size != *e.size) {
      Fail("cannot unpack " + job.shown + ": its member " + e.name + " came out with " +
           std::to_string(it->second.size) + " bytes of " + std::to_string(*e.size));
    }
  }
  for (const auto& [name, f] : found) {
    if (named.count(name) == 0) {
      Fail("cannot unpack " + job.shown + ": " + name + " came out, which it does not list");
    }
  }
  // Times from the archive, each set relative to the directory that holds
  // the entry, so that no path length bounds it; setting one leaves the
  // times of the directories above it alone.
  std::map<std::string, std::uint32_t> times;
  // For a directory listed more than once, the last stamp wins.
  for (const Expected& e : expected) times[e.name] = e.dos_time;
  WalkTree(job.root, [&times](const WalkedEntry& e) {
    auto it = times.find(e.relative);
    std::time_t when;
    // Directories the archive did not list, and entries whose stamp DosToUnix does not convert,
    // keep the time they came out with.
    if (it == times.end() || !DosToUnix(it->second, &when)) return true;
    struct timespec stamps[2] = {{when, 0}, {when, 0}};
    // The flag sets the time of a link itself and not that of its target.
    utimensat(e.dir, e.name.c_str(), stamps, AT_SYMLINK_NOFOLLOW);
    return true;
  });
}

}  // namespace archiver
