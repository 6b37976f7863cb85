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
#include "operations/run_command.h"
#include "operations/tree.h"
#include "operations/unpack_pack.h"

namespace {

constexpr std::uint8_t kEveryEntry = 0x37;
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

void HashFile(const std::string& path, TreeEntry& entry) {
  RecordFile file;
  OpenFileForReading(file, path);
  LastError = TakeIoResult();
  if (LastError != 0) return;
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
  CloseRecordFile(file);
  TakeIoResult();
  entry.Size = size;
  entry.Hash = Mix(h, static_cast<std::uint64_t>(size));
}

void RecordLevel(const std::string& top, const std::string& relative, TreeRecord& record) {
  const std::string here = relative.empty() ? top : top + kSeparator + relative;
  SearchRec found;
  std::int32_t status = FindFirst(here + kSeparator + "*.*", kEveryEntry, found);
  while (status == 0 && LastError == 0) {
    std::string name = found.Name.Str();
    if (name != "." && name != "..") {
      TreeEntry entry;
      entry.Path = relative.empty() ? name : relative + kSeparator + name;
      std::string full = here + kSeparator + name;
      if (found.Attr & kDirectory) {
        entry.Kind = EntryKind::kDirectory;
        record.push_back(entry);
        RecordLevel(top, entry.Path, record);
      } else if (found.Attr & kSystem) {
        entry.Kind = EntryKind::kOther;
        record.push_back(entry);
      } else if (IsLink(full)) {
        entry.Kind = EntryKind::kLink;
        LastError = ReadLink(full, entry.Target);
        record.push_back(entry);
      } else {
        entry.Kind = EntryKind::kFile;
        entry.Time = found.Time;
        HashFile(full, entry);
        record.push_back(entry);
      }
    }
    status = FindNext(found);
  }
  FindClose(found);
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
  RecordLevel(std::string(directory), "", record);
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
  LastError = RemoveWholeTree(dir);
  if (LastError != 0) return;
  MakeDir(dir);
  LastError = TakeIoResult();
  if (LastError != 0) return;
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
  RemoveWholeTree(dir);
  LastError = outcome;
}
