// Comparing an extracted tree with the archive's directory.
#include "archiver/verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "archiver/dos_time.h"
#include "archiver/files.h"
#include "archiver/own_codec.h"
#include "archiver/runtime.h"

namespace archiver {
namespace {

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
      found[e.relative] = {codec::Kind::kLink, 0};
    } else if (S_ISDIR(e.st.st_mode)) {
      found[e.relative] = {codec::Kind::kDirectory, 0};
    } else {
      found[e.relative] = {codec::Kind::kFile, static_cast<std::uint64_t>(e.st.st_size)};
    }
    return true;
  }, true, &at);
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
    if (e.kind == codec::Kind::kDirectory) return;
    Fail("refusing " + stored + " in " + job.shown + ": a member without a name");
  }
  expected->push_back(e);
  moved->push_back(changed);
}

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

std::vector<std::uint8_t> ArchiveBytes(const Unpack& job) {
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!ReadWholeFile(job.archive, &bytes, &why)) Fail("cannot read " + job.shown + ": " + why);
  return bytes;
}

std::optional<std::vector<Expected>> ExpectedFromListing(const Unpack& job, const codec::Listing& listing,
                                                         bool backslash) {
  if (listing.multi_volume) Fail("cannot unpack " + job.shown + ": it is one volume of a multi-volume set");
  // The lister of this format is not built yet.
  if (listing.error == "not supported") return std::nullopt;
  if (!listing.ok()) Fail("cannot unpack " + job.shown + ": " + listing.error);
  std::vector<Expected> expected;
  std::vector<bool> moved;
  for (const codec::ListedEntry& entry : listing.entries) {
    if (entry.label) continue;
    if (entry.encrypted) Fail("cannot unpack " + job.shown + ": its member " + entry.name + " is encrypted");
    Expected e;
    e.name = entry.name;
    if (backslash) std::replace(e.name.begin(), e.name.end(), '\\', '/');
    e.kind = entry.kind;
    if (entry.kind == codec::Kind::kFile) e.size = entry.size;
    e.dos_time = entry.dos_time;
    AddSafely(job, &expected, &moved, e);
  }
  RefuseMovedOntoOthers(job, expected, moved);
  return expected;
}

void CheckUniqueNames(const Unpack& job, const std::vector<Expected>& expected) {
  std::map<std::string, codec::Kind> kinds;
  for (const Expected& e : expected) {
    auto [it, fresh] = kinds.emplace(e.name, e.kind);
    if (!fresh && !(it->second == codec::Kind::kDirectory && e.kind == codec::Kind::kDirectory)) {
      Fail("cannot unpack " + job.shown + ": it holds two members named " + e.name +
           ", which one directory cannot hold");
    }
  }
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
  for (const Expected& e : expected) times[e.name] = e.dos_time;
  WalkTree(job.root, [&times](const WalkedEntry& e) {
    auto it = times.find(e.relative);
    std::time_t when;
    if (it == times.end() || !DosToUnix(it->second, &when)) return true;
    struct timespec stamps[2] = {{when, 0}, {when, 0}};
    utimensat(e.dir, e.name.c_str(), stamps, AT_SYMLINK_NOFOLLOW);
    return true;
  });
}

}  // namespace archiver
