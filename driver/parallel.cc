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
#include "host/paths.h"

namespace {

struct Queued {
  SearchRec Entry;
  ProgramInFront Program;
  std::string Path;
  std::string NewName;  // absolute
};

std::vector<Queued> Waiting;
JobHandle Jobs[kMaxJobs];
Queued Running[kMaxJobs];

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
  Waiting.push_back(item);
}

void RunQueuedConversions() {
  const int limit = JobLimit < 1 ? 1 : JobLimit > kMaxJobs ? kMaxJobs : JobLimit;
  std::set<std::string> inFlight;
  std::size_t next = 0;
  int running = 0;
  while (next < Waiting.size() || running > 0) {
    while (running < limit && next < Waiting.size() && inFlight.count(Waiting[next].NewName) == 0) {
      int slot = 0;
      while (Jobs[slot].Pid > 0) ++slot;
      const Queued& item = Waiting[next++];
      SourceEntry = item.Entry;
      SourceProgram = item.Program;
      // Each job has a temporary archive of its own in the shared folder.
      TempArchiveBase = "XKONVAT2-" + std::to_string(slot + 1);
      std::int32_t code = StartJob(Jobs[slot], BecomeJob, ConvertInJob);
      TempArchiveBase = "XKONVAT2";
      if (code != 0) {
        Report(item, code, "");
        continue;
      }
      Running[slot] = item;
      inFlight.insert(item.NewName);
      ++running;
    }
    ShowCounts(running, Waiting.size() - next, false);
    if (running == 0) continue;
    std::int32_t outcome = 0;
    std::string text;
    int slot = WaitForJob(Jobs, limit, outcome, text);
    if (slot < 0) break;  // cannot happen while jobs run; never spin
    --running;
    inFlight.erase(Running[slot].NewName);
    Report(Running[slot], outcome, text);
  }
  ShowCounts(0, 0, true);
  Waiting.clear();
}

void StopAllJobs() { StopJobs(Jobs, kMaxJobs); }
