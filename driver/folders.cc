// The folders a run converts in, and the walk of a tree of them for -r.
#include "driver/folders.h"

#include <vector>

#include "common/error_state.h"
#include "driver/parallel.h"
#include "driver/recovery.h"
#include "driver/scan.h"
#include "driver/settings.h"
#include "host/console.h"
#include "host/locks.h"
#include "host/paths.h"
#include "host/search.h"
#include "operations/tree.h"

namespace {

constexpr std::size_t kMaxPath = 255;

void SayWaiting(const std::string& dir) {
  WriteText("\r\n");
  SetTextColor(kYellow);
  WriteText("Waiting for another konvat2 run in ");
  WriteName(dir.empty() ? "." : dir);
  SetTextColor(kLightGrey);
}

void SayPassedOver(const std::string& text, const std::string& dir) {
  WriteText("\r\n");
  SetTextColor(kLightRed);
  WriteText(" " + text);
  WriteName(dir);
  SetTextColor(kLightGrey);
}

// One folder's archives: the folder and its output folder locked, what an
// interrupted run left there cleared, then the scan. A dry run only scans.
// With overlap the jobs of the folders before may still run in others
// (-r with -j).
void ConvertFolder(const std::string& searchDir, const std::string& pattern, bool overlap) {
  if (DryRunFlag) {
    ScanSources(searchDir + pattern);
    return;
  }
  // The output folder is a prefix: its folder part is what holds the files.
  const std::vector<std::string> dirs = {SplitPath(searchDir).Directory, SplitPath(OutputDir.Str()).Directory};
  if (!overlap) {
    LockFolders(dirs, SayWaiting);
    RecoverLeftovers(OutputDir.Str());
    ScanSources(searchDir + pattern);
    return;
  }
  // A folder that jobs of this run still convert in (an output tree inside
  // the source tree) is entered only once they have ended; and a run that
  // must wait for another's lock holds none meanwhile, so that two runs
  // never wait for each other.
  if (HoldsAnyFolder(dirs)) RunQueuedConversions();
  int set = LockFolderSet(dirs, SayWaiting, false);
  if (set == 0) {
    RunQueuedConversions();
    set = LockFolderSet(dirs, SayWaiting, true);
  }
  RecoverLeftovers(OutputDir.Str());
  QueueFolderSet = set;
  ScanSources(searchDir + pattern);
  QueueFolderSet = 0;
  EndFolderSet(set);
}

bool HasMatch(const std::string& pattern) {
  SearchRec entry;
  bool found = FindFirst(pattern, kArchived, entry) == 0;
  if (found) FindClose(entry);
  return found;
}

// The folders right below dir, in the host's order; links are plain files
// to the search, so none is followed.
bool SubFolders(const std::string& dir, std::vector<std::string>& names) {
  SearchRec entry;
  std::int32_t code = FindFirst(dir + "*", kDirectory, entry);
  if (code != 0 && code != 18 && code != 2) return false;  // 18, 2: nothing there
  while (code == 0) {
    if ((entry.Attr & kDirectory) != 0 && entry.Name != "." && entry.Name != "..") {
      names.push_back(entry.Name.Str());
    }
    code = FindNext(entry);
  }
  FindClose(entry);
  return true;
}

}  // namespace

void ConvertFolders(const std::string& sourceSpec, bool recurse, bool mirror) {
  PathParts parts = SplitPath(sourceSpec);
  const std::string pattern = parts.Name + parts.Extension;
  const std::string top = parts.Directory.empty() ? OutputDir.Str() : parts.Directory;
  if (!recurse) {
    ConvertFolder(top, pattern, false);
    return;
  }
  // In a tree every new archive lands beside its source, unless -o names
  // the top of a tree of its own.
  if (!mirror) OutputDir = top;
  const std::string outputTop = OutputDir.Str();

  // The tree is walked with a list of folders still to do, never on the
  // stack: its depth is the archive collection's, not the program's.
  std::vector<std::string> pending = {""};  // relative to top, each ending in the separator
  auto addBelow = [&](const std::string& relative) {
    std::vector<std::string> names;
    if (!SubFolders(top + relative, names)) {
      SayPassedOver("Cannot read the folder, passed over: ", top + relative);
      return;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back(relative + *it + kSeparator);
  };
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const std::string dir = top + relative;
    const std::string output = mirror ? outputTop + relative : dir;
    // A path cut to fit would name another folder.
    if ((dir + pattern).size() > kMaxPath || (output + pattern).size() > kMaxPath) {
      SayPassedOver("The folder's path is longer than 255 bytes, passed over: ", dir);
      continue;
    }
    if (mirror && !DryRunFlag && HasMatch(dir + pattern)) MakePath(output);
    LastError = 0;
    OutputDir = output;
    ConvertFolder(dir, pattern, JobLimit > 0);
    addBelow(relative);
  }
  if (JobLimit > 0) RunQueuedConversions();
  OutputDir = outputTop;
}
