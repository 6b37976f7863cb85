// Start-up and end of the run: usage screen, unwanted-file list, screen
// frame, options and target format, title.
#include "driver/startup.h"

#include <algorithm>
#include <cstdlib>

#include "common/bounded_string.h"
#include "common/error_state.h"
#include "driver/convert.h"
#include "driver/folders.h"
#include "driver/parallel.h"
#include "driver/recovery.h"
#include "driver/scan.h"
#include "driver/settings.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/environment.h"
#include "host/files.h"
#include "host/jobs.h"
#include "host/io_result.h"
#include "host/locks.h"
#include "host/paths.h"
#include "operations/comments.h"
#include "operations/tree.h"

#include <algorithm>

namespace {

constexpr std::size_t kArgumentTestLength = 12;
const char* const kTypeNames = "XXX^ARJ^LZH^ZIP^HYP^ARC^RAR^UC2^ZOO^SQZ^HPK^PAK^DWC";
const std::string kRule(79, '\xC4');

void WriteUsage() {
  static const char* const kLines[] = {
      "",
      "Description:  Konvats from one format to another:",
      "              ARC, ARJ, DWC, HPK, HYP, LZH, PAK, RAR, SQZ, UC2, ZIP, ZOO",
      "",
      "Execute:      KONVAT2 ARCHIVNAME PACKER (wildcards allowed)",
      "",
      "Example:      KONVAT2 E:\\BASE\\*.* ZIP (ZIPs all files in E:\\BASE\\*.*)",
      "",
      "Parameters:   -d      Debug Mode",
      "Parameters:   -f      Force konvat if old arc type = new arc type",
      "Parameters:   -oPATH  Outputdir (-oPATH)",
      "Parameters:   -n      List what would be konvatted, change nothing",
      "Parameters:   -s      Keep the source if the new archive is larger",
      "Parameters:   -r      Also konvat in every folder below",
      "Parameters:   -x      Also konvat self-extracting archives",
      "Parameters:   -c      Drop the archives' comments",
      "Parameters:   -jN     Konvat N archives at once (-j: one per processor)",
  };
  SetTextColor(kLightGreen);
  WriteLine("");
  WriteLine(kBanner);
  SetTextColor(kLightGrey);
  for (const char* line : kLines) WriteLine(line);
}

void DrawFrame() {
  SetTextColor(kLightGrey);
  ClearWindow();
  GotoXY(1, 1);
  SetTextColor(kYellow);
  WriteLine("");
  WriteLine(kBanner);
  SetTextColor(kWhite);
  WriteText(kRule);
  GotoXY(1, 24);
  WriteText(kRule);
  SetWindow(1, 4, 80, 23);
}

void DrawTitle() {
  SetWindow(1, 1, 80, 25);
  GotoXY(4, 24);
  SetTextColor(kWhite);
  WriteText("\xB4konvat to " + TargetName + "\xC3");
  SetWindow(1, 4, 80, 23);
}

// The -o value as typed, whole; resolved once the command line is read.
bool OutputDirGiven = false;
std::string OutputDirTyped;

// A run that cannot begin says why on one line and does nothing else.
void RefuseRun(const std::string& text, const std::string& name, const std::string& rest) {
  WriteText("\r\n");
  SetTextColor(kLightRed);
  WriteText(text);
  WriteName(name);
  WriteText(rest);
  SetTextColor(kLightGrey);
}

// Ends the run's screen as every path through the program does.
int EndRun(int status) {
  WriteText("\r\n");
  SetWindow(1, 1, 80, 25);
  GotoXY(1, 1);
  return status;
}

bool IsOptionMark(char c) { return c == '+' || c == '-' || c == '/' || c == '@'; }

// Reads one argument after the source pattern. Returns false when it
// names no known archiver, after saying so.
bool TakeArgument(const std::string& argument) {
  std::string upper = UpperCase(argument);
  std::string test = upper.substr(0, kArgumentTestLength);
  if (!test.empty() && IsOptionMark(test[0])) {
    std::string option = test.substr(1);
    if (option == "F") {
      ForceFlag = true;
    } else if (option == "N") {
      DryRunFlag = true;
    } else if (option == "S") {
      SmallerOnlyFlag = true;
    } else if (option == "R") {
      RecurseFlag = true;
    } else if (option == "X") {
      SelfExtractFlag = true;
    } else if (option == "C") {
      DropCommentsFlag = true;
    } else if (option[0] == 'J') {
      // -j alone: one job per processor.
      std::string count = option.substr(1);
      bool digits = !count.empty() && count.find_first_not_of("0123456789") == std::string::npos;
      JobLimit = digits ? std::min(std::atoi(count.substr(0, 4).c_str()), kMaxJobs) : ProcessorCount();
      if (JobLimit < 1) JobLimit = 1;
    } else if (!option.empty() && option[0] == 'O') {
      // The path keeps its letters as typed: Linux names are case-sensitive.
      OutputDirGiven = true;
      OutputDirTyped = argument.substr(2);
      OutputGiven = true;
    }
    return true;
  }
  std::size_t found = test.empty() ? std::string::npos : TypeNameList.Str().find(test);
  int position = found == std::string::npos ? 0 : static_cast<int>(found) + 1;
  TargetType = static_cast<ArchiveType>((position - 1) / 4);
  if (TargetType != 0) return true;
  SetTextColor(kWhite);
  GotoXY(1, 1);
  WriteText("Unknown archiver: ");
  WriteName(argument);
  WriteText("\r\n");
  return false;
}

constexpr std::size_t kMaxPath = Path::kBound;
const char* const kNothingConverted = ". Nothing was converted.";

// The line of a path that does not fit: which bound, its length and the
// limit first, then the path (only its start, when it would fill the screen).
void RefuseTooLong(const std::string& what, const std::string& path, std::size_t limit, const std::string& why) {
  std::string shown = path.size() > kMaxPath ? path.substr(0, kMaxPath) + "..." : path;
  RefuseRun(what + " is too long: " + std::to_string(path.size()) + " bytes, at most " + std::to_string(limit) +
                " " + why + ". Nothing was converted: ",
            shown, "");
}

// The longest path that a run forms in its output folder: the temporary
// archive's record while it is being replaced ("ZIP" as long as any format).
std::string LongestOutputName(const std::string& outputDir) {
  return RecordPath(outputDir + "XKONVAT2.ZIP") + ".new";
}

// The longest fixed path formed below the scratch folder: the removal probe
// of the unpack directory (longer than its search pattern, the check
// directory's paths and the mark).
std::size_t LongestBelowScratch() {
  const std::string unpack = std::string(kSeparatorText) + std::string(kUnpackFolderName) + kSeparator;
  const std::string check = std::string(kSeparatorText) + std::string(kCheckFolderName) + kSeparator;
  const std::string below[] = {
      unpack + std::string(kRemovalProbeName),
      unpack + "*.*",
      check + std::string(kRemovalProbeName),
      std::string(kSeparatorText) + std::string(kScratchMarkName),
      std::string(kSeparatorText) + std::string(kSourceCommentsName),
      std::string(kSeparatorText) + std::string(kPackCommentsName),
      std::string(kSeparatorText) + std::string(kCheckCommentsName),
  };
  std::size_t longest = 0;
  for (const std::string& path : below) longest = std::max(longest, path.size());
  return longest;
}

// The -o value (or the current folder) as OutputDir holds it: its folder
// part resolved to an absolute path without "." or ".." parts, then what
// follows the last separator as typed, since -o is a prefix of the names.
// Returns false after saying why the run cannot use it.
bool ResolveOutputDir() {
  std::string folder = ".";
  std::string prefix;
  if (OutputDirGiven) {
    PathParts parts = SplitPath(OutputDirTyped);
    if (!parts.Directory.empty()) folder = parts.Directory;
    prefix = parts.Name + parts.Extension;
  }
  std::string reason;
  std::string resolved = ResolveFolder(folder, reason);
  if (resolved.empty()) {
    if (OutputDirGiven) {
      RefuseRun("Cannot use the output folder ", folder, " (-o): " + reason + kNothingConverted);
    } else {
      RefuseRun("Cannot name the current folder, the output folder: ", "", reason + kNothingConverted);
    }
    return false;
  }
  std::string full = resolved.back() == kSeparator ? resolved : resolved + kSeparator;
  full += prefix;
  const std::string longest = LongestOutputName(full);
  if (longest.size() > kMaxPath) {
    RefuseTooLong(OutputDirGiven ? "The output folder (-o)" : "The output folder (the current folder)", full,
                  kMaxPath - (longest.size() - full.size()), "for its names such as " + longest.substr(full.size()));
    return false;
  }
  OutputDir = full;
  return true;
}

// Whether the scratch folder and every fixed path below it fit, for any
// process id; says so when they do not.
bool TempFolderFits() {
  const std::string parent = ScratchParent();
  const std::size_t room = kMaxPath - 1 - kScratchNameRoom - LongestBelowScratch();
  if (parent.size() <= room) return true;
  RefuseTooLong("TMPDIR", parent, room, "for the scratch folder made in it and the paths below that");
  return false;
}

// The source pattern with a folder part that has a ".." part resolved, as
// the output folder's is: the fence refuses to erase through "..", so such a
// source could never be replaced. Any other pattern, and one whose folder
// cannot be resolved (it then finds nothing), stays as typed.
std::string ResolvedSourceSpec(const std::string& sourceSpec) {
  PathParts parts = SplitPath(sourceSpec);
  const std::string& dir = parts.Directory;
  bool dotDot = false;
  for (std::size_t start = 0; start < dir.size() && !dotDot;) {
    std::size_t end = dir.find(kSeparator, start);
    if (end == std::string::npos) end = dir.size();
    dotDot = dir.compare(start, end - start, "..") == 0;
    start = end + 1;
  }
  if (!dotDot) return sourceSpec;
  std::string reason;
  std::string resolved = ResolveFolder(dir, reason);
  if (resolved.empty()) return sourceSpec;
  if (resolved.back() != kSeparator) resolved += kSeparator;
  return resolved + parts.Name + parts.Extension;
}

// Whether the source pattern, with its folder, fits; says so when it does not.
bool SourcePatternFits(const std::string& sourceSpec) {
  PathParts parts = SplitPath(sourceSpec);
  std::string pattern = (parts.Directory.empty() ? OutputDir.Str() : parts.Directory) + parts.Name + parts.Extension;
  if (pattern.size() <= kMaxPath) return true;
  RefuseTooLong("The source pattern", pattern, kMaxPath, "with its folder");
  return false;
}

// Each scratch folder of a run that is gone gets its line as it goes.
void SayClearedScratch(const std::string& dir, int code) {
  WriteText("\r\n");
  SetTextColor(code == 0 ? kYellow : kLightRed);
  WriteText(code == 0 ? "Removed the scratch folder of a konvat2 run that is gone: "
                      : "Could not remove the scratch folder of a konvat2 run that is gone (error " +
                            std::to_string(code) + "): ");
  WriteName(dir);
  SetTextColor(kLightGrey);
}

}  // namespace

std::string UpperCase(std::string_view text) {
  std::string result(text.substr(0, 255));
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string UnwantedListPath() {
  PathParts parts = SplitPath(OwnProgramPath());
  return parts.Directory + parts.Name + ".DEL";
}

void LoadUnwantedNames(const std::string& path) {
  TextFile list;
  OpenTextFile(list, path);
  if (TakeIoResult() != 0) return;
  // Later lines would only be read and ignored, so reading stops at the last
  // name the list can hold.
  while (UnwantedCount < kMaxUnwantedNames && !TextFileEnd(list)) {
    std::string line = ReadTextLine(list, 12);
    if (IoResultPending()) break;
    if (!line.empty()) UnwantedNames[UnwantedCount++] = line;
  }
  TakeIoResult();
  CloseTextFile(list);
  TakeIoResult();
}

int RunKonvat(const std::vector<std::string>& arguments) {
  ResetErrorState();
  OutputDirGiven = false;
  OutputDirTyped.clear();
  UnwantedCount = 0;
  ForceFlag = false;
  DryRunFlag = false;
  SmallerOnlyFlag = false;
  RecurseFlag = false;
  SelfExtractFlag = false;
  DropCommentsFlag = false;
  OutputGiven = false;
  JobLimit = 0;
  SetTextBackground(0);
  if (arguments.empty()) {
    WriteUsage();
    return 0;
  }
  LoadUnwantedNames(UnwantedListPath());
  DrawFrame();
  // Exchange files are named to a command by the conversion alone: one
  // named in the user's environment would have a pack store its comments.
  ForgetCommentFiles();

  TypeNameList = kTypeNames;
  TargetType = kZip;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (!TakeArgument(arguments[i])) return 0;
  }
  TargetName = TypeNameList.View().substr(4 * TargetType, 3);
  DrawTitle();

  // Every path the run uses is whole or refused: a folder or pattern that
  // does not fit stops the run before anything is touched, since cut it
  // would name another folder (TMPDIR's cut scratch path is TMPDIR itself).
  if (!ResolveOutputDir() || !TempFolderFits()) return EndRun(1);
  const std::string sourceSpec = ResolvedSourceSpec(arguments[0]);
  if (!SourcePatternFits(sourceSpec)) return EndRun(1);
  // A dry run only looks: it makes no scratch directory, takes no lock and
  // clears nothing that an interrupted run left.
  if (DryRunFlag) {
    ConvertFolders(sourceSpec, RecurseFlag, OutputGiven);
    return EndRun(0);
  }
  // Without its own scratch directory a run has nowhere to unpack, and
  // nothing that it could safely clear: it stops before the first archive.
  if (ScratchDir().empty()) {
    RefuseRun("Cannot make a scratch directory in ", ScratchParent(),
              " (TMPDIR): " + ScratchDirFailure() + kNothingConverted);
    return EndRun(1);
  }
  ClearDeadScratchDirs(SayClearedScratch);
  // One run at a time erases and creates files in a folder: each folder that
  // the source pattern searches and that the new archives go to is locked
  // while its archives convert.
  ConvertFolders(sourceSpec, RecurseFlag, OutputGiven);

  UnlockFolders();
  return EndRun(0);
}
