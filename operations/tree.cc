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

void ReportLeftOver(std::string_view path) {
  WriteText("\r\n");
  SetTextColor(kLightRed);
  WriteText("Could not erase directory ");
  WriteName(path);
  WriteText("\r\n");
  SetTextColor(kLightGrey);
}

}  // namespace

void MakePath(std::string_view path) {
  std::string rest(path);
  if (rest.empty() || rest.back() != kSeparator) rest += kSeparator;
  // Cut, the path would make another directory than the one meant.
  if (!FitsPath(std::string_view(rest).substr(0, rest.size() - 1))) {
    LastError = kNameTooLong;
    return;
  }
  std::string prefix;
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find(kSeparator, start);
    prefix += rest.substr(start, end - start);
    start = end + 1;
    if (!prefix.empty()) {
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
  // Cut, the path would name a sibling or a folder above: nothing is
  // searched, erased or descended through it.
  if (!FitsPath(path)) {
    LastError = kNameTooLong;
    ReportLeftOver(std::string(path));
    return;
  }
  std::string dir(path);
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

  if (!dir.empty() && dir.back() == kSeparator) dir.pop_back();
  RemoveDir(dir);
  LastError = TakeIoResult();
  // The probe path is not cut: for a directory path of 255 bytes the cut
  // probe would be that path itself, and a removed directory would read as left.
  ProbeFile(Join(dir, kRemovalProbeName));
  LastError = TakeIoResult();
  if (LastError == kPathNotFound) {
    LastError = 0;
  } else {
    ReportLeftOver(dir);
  }
}
