// Unpacking an archive into a directory and packing a directory into a new
// archive: each runs its format's archiver inside the directory concerned
// and comes back to the caller's directory.
#include "operations/unpack_pack.h"

#include <string>

#include "common/bounded_string.h"
#include "common/error_state.h"
#include "common/number_text.h"
#include "formats/archiver_table.h"
#include "formats/detect.h"
#include "formats/self_extractor.h"
#include "host/environment.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/files.h"
#include "host/io_result.h"
#include "host/paths.h"
#include "operations/run_command.h"
#include "operations/tree.h"

namespace {

constexpr std::string_view kProgramInFrontVariable = "KONVAT2_PROGRAM_IN_FRONT";

// Nothing is cut to fit: a path over the program's 255 bytes could, cut,
// name another archive or another directory (a cut scratch path names the
// folder above it), so it is refused before anything is made or run.
bool FitsPath(std::string_view path) { return path.size() <= Path::kBound; }

// The directory argument up to and including its last delimiter, with a
// separator appended first where it lacks one.
std::string DirectoryPart(std::string_view directory) {
  std::string part(directory);
  if (part.empty() || part.back() != kSeparator) part += kSeparator;
  std::size_t end = 0;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (IsDirectoryDelimiter(part[i])) end = i + 1;
  }
  return part.substr(0, end);
}

// Changes into the directory part without its trailing separator; an empty
// rest leaves the current directory as it is. Returns the change's outcome.
std::int32_t ChangeInto(std::string_view dir) {
  if (!dir.empty() && dir.back() == kSeparator) dir.remove_suffix(1);
  if (dir.empty()) return 0;
  ChangeDir(dir);
  return TakeIoResult();
}

void ReturnTo(const std::string& saved) {
  ChangeDir(saved);
  (void)TakeIoResult();
}

void WriteMessageLine() {
  // A message may hold a path, which is shown as a name.
  WriteName(ErrorText);
  WriteText("\r\n");
}

}  // namespace

void UnpackArchive(std::string_view archiveArg, std::string_view filesArg, std::string_view directoryArg,
                   const ProgramInFront* program) {
  Path archive = archiveArg;
  Path files = filesArg;
  Path directory = directoryArg;
  if (archive.Empty()) {
    ErrorText = "Quellarchiv nicht angegeben.";
    return;
  }
  if (files.Empty()) files = "*.*";
  if (files == "*.*") files = "*";
  if (!FitsPath(archiveArg) || !FitsPath(filesArg) || !FitsPath(directoryArg)) {
    LastError = kNameTooLong;
    return;
  }

  ArchiveType type = program != nullptr ? program->Type : DetectArchiveType(archive);
  if (program != nullptr) LastError = 0;
  if (LastError != 0 || !IsArchiveType(type)) return;

  // The archiver runs in the target directory; a relative path typed by the
  // user means the directory it was typed in. Commands are as long as they
  // need to be: Linux has no limit that a cut would serve.
  std::string target = AbsolutePath(archiveArg);
  std::string command = ExpandUnpackCommandUncut(type, target, files.View());

  // Without a way back the caller would go on in the archiver's directory.
  std::string saved = GetCurrentDir();
  if (saved.empty()) {
    LastError = kNameTooLong;
    return;
  }
  std::string part;  // empty: the command runs in the current directory
  if (!directory.Empty()) {
    part = DirectoryPart(directory.View());
    MakePath(part);
    LastError = 0;  // the change into the directory decides
  }
  LastError = ChangeInto(part);
  if (LastError == 0) {
    // Only this command learns of a program in front: every other unpack,
    // the check's included, takes one for damage, whatever the user's
    // environment holds.
    if (program != nullptr) {
      SetEnvironment(kProgramInFrontVariable, std::to_string(program->Length));
    } else {
      ClearEnvironment(kProgramInFrontVariable);
    }
    RunCommand(command);
    ClearEnvironment(kProgramInFrontVariable);
  }
  ReturnTo(saved);
}

void PackArchive(ArchiveType type, bool recurse, std::string_view directoryArg,
                 std::string_view filesArg, std::string_view archiveArg) {
  Path directory = directoryArg;
  Path files = filesArg;
  Path archive = archiveArg;
  ErrorText = "";
  if (archive.Empty()) {
    ErrorText = "Zielarchivname fehlt.";
    return;
  }
  if (files.Empty()) {
    ErrorText = "Nichts zu packen.";
    return;
  }
  if (!IsArchiveType(type)) return;
  if (files == "*.*") files = "*";
  if (!FitsPath(archiveArg) || !FitsPath(filesArg) || !FitsPath(directoryArg)) {
    LastError = kNameTooLong;
    return;
  }

  // Made absolute before the change of directory, so that a relative output
  // directory does not put the new archive inside the source directory.
  std::string target = AbsolutePath(archiveArg);
  std::string command = ExpandPackCommandUncut(type, target, files.View(), recurse);

  std::string saved = GetCurrentDir();
  if (saved.empty()) {
    LastError = kNameTooLong;
    return;
  }
  LastError = 0;
  if (!directory.Empty()) LastError = ChangeInto(DirectoryPart(directory.View()));
  if (LastError != 0) {
    ErrorText = "Wechsel ins Tempor\x84" "rverzeichnis fehlgeschlagen.";
  } else {
    RunCommand(command);
  }
  if (!ErrorText.Empty()) WriteMessageLine();
  ReturnTo(saved);
}
