// Recording trees and checking a new archive against the tree packed into it.
#include "operations/check.h"

#include <algorithm>

#include "common/error_state.h"
#include "formats/archiver_table.h"
#include "host/directories.h"
#include "host/files.h"
#include "host/io_result.h"
#include "host/paths.h"
#include "host/search.h"
#include "host/walk.h"
#include "operations/run_command.h"
#include "operations/tree.h"
#include "operations/unpack_pack.h"

namespace {

constexpr int kBlock = 1 << 16;

// Formats that hold no directory entries, so that an empty directory is
// left out of them. Every other difference fails the check.
constexpr ArchiveType kDropEmptyDirectories[] = {kArc, kZoo, kPak, kHyp};

// A 64-bit hash over 8-byte words: every step is a bijection of the state,
// so a change confined to one word always changes the result.
std::uint64_t Mix(std::uint64_t h, std::uint64_t w) {
  h ^= w;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 32;
  return h;
}

void HashFile(RecordFile& file, TreeEntry& entry) {
  static char buffer[kBlock + 8];
  std::uint64_t h = 0x9E3779B97F4A7C15ULL;
  std::int64_t size = 0;
  for (;;) {
    int got = 0;
    ReadRecords(file, buffer, kBlock, got);
    std::int32_t code = TakeIoResult();
    if (code != 0 && code != 100) {
      LastError = code;
      break;
    }
    for (int i = got; i % 8 != 0; ++i) buffer[i] = 0;
    for (int i = 0; i < got; i += 8) {
      std::uint64_t w = 0;
      for (int k = 7; k >= 0; --k) w = w << 8 | static_cast<unsigned char>(buffer[i + k]);
      h = Mix(h, w);
    }
    size += got;
    if (code == 100 || got < kBlock) break;
  }
  entry.Size = size;
  entry.Hash = Mix(h, static_cast<std::uint64_t>(size));
}

// One entry of the walk into the record; false once something failed.
bool RecordEntry(WalkEntry& found, TreeRecord& record) {
  TreeEntry entry;
  entry.Path = found.Path;
  switch (found.Kind) {
    case WalkKind::kDirectory:
      entry.Kind = EntryKind::kDirectory;
      break;
    case WalkKind::kOther:
      entry.Kind = EntryKind::kOther;
      break;
    case WalkKind::kLink:
      entry.Kind = EntryKind::kLink;
      entry.Target = found.Target;
      LastError = found.Code;
      break;
    case WalkKind::kFile:
      entry.Kind = EntryKind::kFile;
      entry.Time = found.Time;
      LastError = found.Code;
      if (LastError == 0) HashFile(found.File, entry);
      break;
  }
  record.push_back(entry);
  return LastError == 0;
}

// Every format keeps a file's time as a DOS stamp of two-second steps; some
// archivers round up and some down.
bool SameDosTime(std::uint32_t a, std::uint32_t b) {
  std::int64_t difference = UnpackDosTime(a) - UnpackDosTime(b);
  return difference >= -2 && difference <= 2;
}

bool HasEntriesBelow(const TreeRecord& record, const std::string& directory) {
  std::string prefix = directory + kSeparator;
  auto it = std::lower_bound(record.begin(), record.end(), prefix,
                             [](const TreeEntry& e, const std::string& p) { return e.Path < p; });
  return it != record.end() && it->Path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void RecordTree(std::string_view directory, TreeRecord& record) {
  record.clear();
  LastError = 0;
  // The walk holds no path and no stack frame per level: an archive's tree
  // may be deeper than either allows.
  std::int32_t code = WalkTree(directory, [&record](WalkEntry& found) { return RecordEntry(found, record); });
  if (LastError == 0) LastError = code;
  std::sort(record.begin(), record.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.Path < b.Path; });
}

bool KeepsEmptyDirectories(ArchiveType type) {
  return std::find(std::begin(kDropEmptyDirectories), std::end(kDropEmptyDirectories), type) ==
         std::end(kDropEmptyDirectories);
}

std::string CompareTrees(ArchiveType type, const TreeRecord& packed, const TreeRecord& unpacked) {
  std::size_t i = 0, j = 0;
  while (i < packed.size() || j < unpacked.size()) {
    if (j == unpacked.size() || (i < packed.size() && packed[i].Path < unpacked[j].Path)) {
      const TreeEntry& lost = packed[i++];
      bool emptyDirectory = lost.Kind == EntryKind::kDirectory && !HasEntriesBelow(packed, lost.Path);
      if (emptyDirectory && !KeepsEmptyDirectories(type)) continue;
      return "missing " + lost.Path;
    }
    if (i == packed.size() || unpacked[j].Path < packed[i].Path) return "added " + unpacked[j].Path;
    const TreeEntry& a = packed[i++];
    const TreeEntry& b = unpacked[j++];
    if (a.Kind != b.Kind) return "changed kind " + a.Path;
    if (a.Size != b.Size) return "changed size " + a.Path;
    if (a.Hash != b.Hash) return "changed content " + a.Path;
    if (a.Target != b.Target) return "changed link " + a.Path;
    if (a.Kind == EntryKind::kFile && !SameDosTime(a.Time, b.Time)) return "changed time " + a.Path;
  }
  return "";
}

void CheckArchive(ArchiveType type, std::string_view archive, const TreeRecord& packed,
                  std::string_view checkDir) {
  const std::string dir(checkDir);
  const std::string absolute = AbsolutePath(archive);
  const std::string command = ExpandUnpackCommandUncut(type, absolute, "*");
  // The folder stays from one check to the next, emptied.
  bool kept = false;
  LastError = EmptyWholeTree(dir, kept);
  if (LastError != 0) return;
  if (!kept) {
    MakeDir(dir);
    LastError = TakeIoResult();
    if (LastError != 0) return;
  }
  const std::string saved = GetCurrentDir();
  ChangeDir(dir);
  LastError = TakeIoResult();
  if (LastError == 0) RunCommand(command);
  ChangeDir(saved);
  TakeIoResult();
  if (LastError == 0) {
    TreeRecord unpacked;
    RecordTree(dir, unpacked);
    if (LastError == 0) {
      std::string difference = CompareTrees(type, packed, unpacked);
      if (!difference.empty()) {
        LastError = kCheckFailed;
        ErrorText = difference;
      }
    }
  }
  std::int32_t outcome = LastError;
  EmptyWholeTree(dir, kept);
  LastError = outcome;
}
