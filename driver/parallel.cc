// Conversions side by side: the queue of a folder's archives, the jobs that
// run them and the lines that report them.
#include "driver/parallel.h"

#include <set>
#include <string_view>
#include <vector>

#include "common/error_state.h"
#include "driver/convert.h"
#include "driver/scan.h"
#include "driver/settings.h"
#include "formats/self_extractor.h"
#include "host/console.h"
#include "host/jobs.h"
#include "host/locks.h"
#include "host/paths.h"

namespace {

struct Queued {
  SearchRec Entry;
  ProgramInFront Program;
  std::string Path;
  std::string NewName;  // absolute
  // The folders of the scan that found it, as the conversion reads them.
  BoundedString<255> SearchDir;
  BoundedString<255> OutputDir;
  int FolderSet = 0;
};

std::vector<Queued> Waiting;
std::size_t NextWaiting = 0;  // Waiting's first that has not started
JobHandle Jobs[kMaxJobs];
Queued Running[kMaxJobs];
int RunningCount = 0;
// New archives' names of the running jobs.
std::set<std::string> InFlight;
// Lock sets whose scan is done, kept while a job of theirs runs.
std::set<int> EndedSets;

// Gives up the lock set of a scan that has ended once none of its jobs runs.
void ReleaseIfIdle(int set) {
  if (set == 0 || EndedSets.count(set) == 0) return;
  for (int slot = 0; slot < kMaxJobs; ++slot) {
    if (Jobs[slot].Pid > 0 && Running[slot].FolderSet == set) return;
  }
  for (std::size_t i = NextWaiting; i < Waiting.size(); ++i) {
    if (Waiting[i].FolderSet == set) return;
  }
  EndedSets.erase(set);
  UnlockFolderSet(set);
}

// A job's own process, before anything can stop it: the other jobs are
// the parent's, never this process's to stop.
void BecomeJob() {
  for (JobHandle& job : Jobs) job = JobHandle();
  InJob = true;
}

std::int32_t ConvertInJob() {
  ConvertArchive();
  return ConversionOutcome;
}

// On the terminal only, at the right of the frame's bottom row: how many
// run and how many wait. Nothing of it goes into a pipe or a file.
void ShowCounts(int running, std::size_t waiting, bool clear) {
  if (CurrentConsoleMode() != ConsoleMode::kTerminal) return;
  constexpr int kColumn = 50;
  constexpr std::size_t kWidth = 28;
  const int column = CursorColumn(), row = CursorRow();
  std::string field;
  if (!clear) {
    field = "\xB4 " + std::to_string(running) + " run, " + std::to_string(waiting) + " wait \xC3";
  }
  if (field.size() < kWidth) field.insert(0, kWidth - field.size(), '\xC4');
  SetWindow(1, 1, 80, 25);
  GotoXY(kColumn, 24);
  SetTextColor(kWhite);
  WriteText(field);
  SetWindow(1, 4, 80, 23);
  GotoXY(column, row - 3);
}

void Report(const Queued& job, std::int32_t outcome, const std::string& text) {
  WriteLogLineStart(job.Path);
  if (outcome == 0) {
    SetTextColor(kYellow);
    WriteText("ok    ");
  } else if (outcome == kLarger) {
    SetTextColor(kYellow);
    WriteText("larger");
  } else {
    SetTextColor(kLightRed);
    WriteText("error " + std::to_string(outcome));
    // What the job's archivers and checks said, as its own lines.
    SetTextColor(kLightGrey);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line = std::string_view(text).substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) {
        WriteText("\r\n");
        WriteName(line);
      }
      start = end + 1;
    }
  }
  SetTextColor(kLightGrey);
}

}  // namespace

void QueueConversion(const std::string& path) {
  Queued item;
  item.Entry = SourceEntry;
  item.Entry.Fd = -1;  // the search's open file stays with the search
  item.Program = SourceProgram;
  item.Path = path;
  item.NewName = AbsolutePath(OutputDir + SplitPath(SourceEntry.Name.View()).Name + "." + TargetName);
  item.SearchDir = SearchDir;
  item.OutputDir = OutputDir;
  item.FolderSet = QueueFolderSet;
  Waiting.push_back(item);
}

int QueueFolderSet = 0;

void EndFolderSet(int set) {
  if (set == 0) return;
  EndedSets.insert(set);
  ReleaseIfIdle(set);
}

namespace {

// Starts the waiting conversions as jobs come free; with drain also waits
// for every job to end, else returns once none waits.
void RunConversions(bool drain) {
  const int limit = JobLimit < 1 ? 1 : JobLimit > kMaxJobs ? kMaxJobs : JobLimit;
  const BoundedString<255> searchDir = SearchDir, outputDir = OutputDir;
  std::size_t& next = NextWaiting;
  next = 0;
  while (next < Waiting.size() || (drain && RunningCount > 0)) {
    while (RunningCount < limit && next < Waiting.size() && InFlight.count(Waiting[next].NewName) == 0) {
      int slot = 0;
      while (Jobs[slot].Pid > 0) ++slot;
      const Queued& item = Waiting[next++];
      SourceEntry = item.Entry;
      SourceProgram = item.Program;
      SearchDir = item.SearchDir;
      OutputDir = item.OutputDir;
      // Each job has a temporary archive of its own in the shared folder.
      TempArchiveBase = "XKONVAT2-" + std::to_string(slot + 1);
      std::int32_t code = StartJob(Jobs[slot], BecomeJob, ConvertInJob);
      TempArchiveBase = "XKONVAT2";
      SearchDir = searchDir;
      OutputDir = outputDir;
      if (code != 0) {
        Report(item, code, "");
        continue;
      }
      Running[slot] = item;
      InFlight.insert(item.NewName);
      ++RunningCount;
    }
    ShowCounts(RunningCount, Waiting.size() - next, false);
    if (RunningCount == 0) continue;
    if (!drain && next == Waiting.size()) break;  // all started: the rest run on
    std::int32_t outcome = 0;
    std::string text;
    int slot = WaitForJob(Jobs, limit, outcome, text);
    if (slot < 0) break;  // cannot happen while jobs run; never spin
    --RunningCount;
    InFlight.erase(Running[slot].NewName);
    Report(Running[slot], outcome, text);
    ReleaseIfIdle(Running[slot].FolderSet);
  }
  Waiting.clear();
  next = 0;
  std::set<int> ended = EndedSets;
  for (int set : ended) ReleaseIfIdle(set);
  ShowCounts(RunningCount, 0, RunningCount == 0);
}

}  // namespace

void RunQueuedConversions() { RunConversions(true); }

void StartQueuedConversions() { RunConversions(false); }

void StopAllJobs() { StopJobs(Jobs, kMaxJobs); }
