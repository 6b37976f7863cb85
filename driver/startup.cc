// Start-up and end of the run: usage screen, unwanted-file list, screen
// frame, options and target format, title.
#include "driver/startup.h"

#include <algorithm>
#include <cstdlib>

#include "common/error_state.h"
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

bool OutputDirTooLong = false;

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
    } else if (option[0] == 'J') {
      // -j alone: one job per processor.
      std::string count = option.substr(1);
      bool digits = !count.empty() && count.find_first_not_of("0123456789") == std::string::npos;
      JobLimit = digits ? std::min(std::atoi(count.substr(0, 4).c_str()), kMaxJobs) : ProcessorCount();
      if (JobLimit < 1) JobLimit = 1;
    } else if (!option.empty() && option[0] == 'O') {
      // The path keeps its letters as typed: Linux names are case-sensitive.
      std::string typed = argument.substr(0, upper.size());
      OutputDirTooLong = argument.size() > upper.size();
      OutputDir = typed.substr(2);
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
  OutputDirTooLong = false;
  UnwantedCount = 0;
  ForceFlag = false;
  DryRunFlag = false;
  SmallerOnlyFlag = false;
  RecurseFlag = false;
  OutputGiven = false;
  JobLimit = 0;
  SetTextBackground(0);
  if (arguments.empty()) {
    WriteUsage();
    return 0;
  }
  LoadUnwantedNames(UnwantedListPath());
  DrawFrame();

  std::string current = GetCurrentDir();
  OutputDir = current.empty() || current.back() != kSeparator ? current + kSeparator : current;
  TypeNameList = kTypeNames;
  TargetType = kZip;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (!TakeArgument(arguments[i])) return 0;
  }
  TargetName = TypeNameList.View().substr(4 * TargetType, 3);
  DrawTitle();

  // A cut folder name would put the new archives somewhere else.
  if (OutputDirTooLong) {
    RefuseRun("The output folder's name is longer than 255 bytes: ", OutputDir.Str(), "...");
    return EndRun(1);
  }
  // A dry run only looks: it makes no scratch directory, takes no lock and
  // clears nothing that an interrupted run left.
  if (DryRunFlag) {
    ConvertFolders(arguments[0], RecurseFlag, OutputGiven);
    return EndRun(0);
  }
  // Without its own scratch directory a run has nowhere to unpack, and
  // nothing that it could safely clear: it stops before the first archive.
  if (ScratchDir().empty()) {
    RefuseRun("Cannot make a scratch directory in ", ScratchParent(),
              " (TMPDIR): " + ScratchDirFailure() + ". Nothing was converted.");
    return EndRun(1);
  }
  // One run at a time erases and creates files in a folder.
  ConvertFolders(arguments[0], RecurseFlag, OutputGiven);

  UnlockFolders();
  return EndRun(0);
}
