// Checking a new archive against what was packed into it: the tree is
// recorded before the pack, the archive is unpacked again afterwards, and
// the two records must agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/archive_type.h"
#include "formats/comments.h"

// One entry of a tree: its path relative to the tree's top ("sub/B.TXT"),
// its kind, and for a file its size and content hash, for a link its target.
enum class EntryKind : char { kFile = 'f', kDirectory = 'd', kLink = 'l', kOther = 'o' };
struct TreeEntry {
  std::string Path;
  EntryKind Kind = EntryKind::kFile;
  std::int64_t Size = 0;
  std::uint64_t Hash = 0;
  std::string Target;
  std::uint32_t Time = 0;  // a file's last-write stamp as a packed DOS date and time
};
using TreeRecord = std::vector<TreeEntry>;  // sorted by Path

// The code of a new archive whose contents differ from what was packed.
constexpr std::int32_t kCheckFailed = 1002;

// Records every entry below directory. LastError 0, or the code of an entry
// that could not be read.
void RecordTree(std::string_view directory, TreeRecord& record);

// Whether a format's archives keep empty directories; the only difference a
// check lets pass, since it loses no file.
bool KeepsEmptyDirectories(ArchiveType type);

// The first difference between what was packed and what came back, as a
// short text ("missing sub/B.TXT"); empty when the two agree as far as the
// format allows. A file's time may differ by the two seconds a DOS stamp
// cannot tell apart, no more.
std::string CompareTrees(ArchiveType type, const TreeRecord& packed, const TreeRecord& unpacked);

// Unpacks archive with the unpack command of type into checkDir (made here,
// removed afterwards) and compares what comes back with packed. LastError 0
// when they agree; kCheckFailed and ErrorText saying what differs when they
// do not; the archiver's or host's code when the unpack itself failed.
// With comments, the unpack is also asked for the archive's comments (into
// commentFile), and they must be the same; an unpack that gives none back
// passes only when none went in.
void CheckArchive(ArchiveType type, std::string_view archive, const TreeRecord& packed,
                  std::string_view checkDir, const ArchiveComments* comments = nullptr,
                  std::string_view commentFile = {});
