// Creating a directory path level by level, and removing a directory tree
// with a check that it is really gone.
#include "operations/tree.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/bounded_string.h"
#include "common/error_state.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/fence.h"
#include "host/files.h"
#include "host/io_result.h"
#include "host/paths.h"
#include "host/search.h"

namespace {

constexpr std::uint8_t kFilesAndDirectories = kDirectory | kArchived;
constexpr std::string_view kProbeName = "N9ZEM57E.U7Q";
constexpr std::int32_t kPathNotFound = 3;
constexpr std::int32_t kAccessDenied = 5;

// A path that the 255-byte bound would cut names something else: cut inside
// an entry's name it may name a sibling, the directory itself, or through a
// cut "..x" its parent. Such a path is never searched, erased or descended.
bool FitsPath(std::string_view path) { return path.size() <= Path::kBound; }

std::string Join(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += kSeparator;
  joined += name;
  return joined;
}

void ReportLeftOver(const Path& path) {
  WriteText("\r\n");
  SetTextColor(kLightRed);
  WriteText("Could not erase directory ");
  WriteName(path);
  WriteText("\r\n");
  SetTextColor(kLightGrey);
}

}  // namespace

void MakePath(std::string_view path) {
  Path rest = path;
  if (rest.Empty() || rest[rest.Size() - 1] != kSeparator) rest += kSeparator;
  Path prefix;
  while (!rest.Empty()) {
    // Without a separator (a path of 255 bytes that could not take one) the
    // rest is the last level.
    std::size_t end = std::min(rest.View().find(kSeparator), rest.Size());
    prefix += rest.View().substr(0, end);
    rest = std::string(rest.View().substr(std::min(end + 1, rest.Size())));
    if (!prefix.Empty()) {
      MakeDir(prefix);
      LastError = TakeIoResult();
    }
    prefix += kSeparator;
  }
}

void RemoveTree(std::string_view path) {
  // A tree the program did not make (an empty or computed path, "/", a
  // folder above its own) is refused before its first entry is looked at.
  if (std::int32_t fence = FenceCode(path); fence == kAccessDenied) {
    LastError = fence;
    ReportLeftOver(std::string(path));
    return;
  }
  Path dir = path;
  std::string pattern = Join(dir, "*.*");
  SearchRec entry;
  LastError = FitsPath(pattern) ? FindFirst(pattern, kFilesAndDirectories, entry) : kNameTooLong;
  while (LastError == 0) {
    std::string entryPath = Join(dir, entry.Name);
    bool isDot = entry.Name == "." || entry.Name == "..";
    if (!FitsPath(entryPath) || isDot) {
      // passed over: nothing is reached through a cut path
    } else if ((entry.Attr & kDirectory) != 0) {
      // A read-only directory keeps its entries on this host, so it loses
      // the bit first, like a read-only file.
      if ((entry.Attr & kReadOnly) != 0) {
        LastError = SetFileAttr(entryPath, static_cast<std::uint8_t>(entry.Attr & ~kReadOnly));
      }
      RemoveTree(entryPath);
    } else {
      if ((entry.Attr & kReadOnly) != 0) {
        LastError = SetFileAttr(entryPath, static_cast<std::uint8_t>(entry.Attr & ~kReadOnly));
      }
      EraseFile(entryPath);
      LastError = TakeIoResult();
    }
    LastError = FindNext(entry);
  }
  FindClose(entry);

  if (!dir.Empty() && dir[dir.Size() - 1] == kSeparator) {
    dir = std::string(dir.View().substr(0, dir.Size() - 1));
  }
  RemoveDir(dir);
  LastError = TakeIoResult();
  // The probe path is not cut: for a directory path of 255 bytes the cut
  // probe would be that path itself, and a removed directory would read as left.
  ProbeFile(Join(dir, kProbeName));
  LastError = TakeIoResult();
  if (LastError == kPathNotFound) {
    LastError = 0;
  } else {
    ReportLeftOver(dir);
  }
}
