// Converting one found archive: unpack, clean, pack, replace, re-date.
#include "driver/convert.h"

#include "common/error_state.h"
#include "driver/scan.h"
#include "driver/settings.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/files.h"
#include "host/io_result.h"
#include "host/paths.h"
#include "operations/check.h"
#include "operations/tree.h"
#include "operations/unpack_pack.h"

namespace {

constexpr std::int32_t kFileExists = 80;
constexpr std::uint8_t kEveryEntry = 0x37;

// A word in the status field, with the cursor moved back to the field's start.
void StatusWord(int colour, const std::string& word) {
  SetTextColor(colour);
  WriteText(word + std::string(word.size(), '\b'));
}

std::string InTempDir(std::string_view name) { return TempDir() + kSeparator + std::string(name); }

// Unwanted names and read-only bits, at the top level of the unpacked tree.
// Failures here are not reported: the entry stays and is packed.
void CleanTempDir() {
  SearchRec entry;
  LastError = FindFirst(InTempDir("*.*"), kEveryEntry, entry);
  while (LastError == 0) {
    for (int i = 0; i < UnwantedCount; ++i) {
      if (entry.Name == UnwantedNames[i]) {
        EraseFile(InTempDir(entry.Name));
        LastError = TakeIoResult();
      }
    }
    if (entry.Attr & kReadOnly) {
      LastError = SetFileAttr(InTempDir(entry.Name), entry.Attr & ~kReadOnly);
    }
    LastError = FindNext(entry);
  }
}

// What lies at path: 0 nothing, 1 a plain file, 2 anything else.
int EntryAt(const std::string& path) {
  std::uint8_t attr = 0;
  if (GetFileAttr(path, attr) != 0) return 0;
  return (attr & (kDirectory | kSystem)) == 0 && !IsLink(path) ? 1 : 2;
}

// The temporary archive has nothing in it that is not still in the source,
// so it goes whenever the source stays.
void DropTempArchive(const std::string& tempArchive) {
  EraseFile(tempArchive);
  TakeIoResult();
}

}  // namespace

std::string TempDir() {
  const std::string& scratch = ScratchDir();
  return scratch.empty() ? std::string() : scratch + kSeparator + "KONVAT2";
}

void ConvertArchive() {
  const std::uint32_t sourceTime = SourceEntry.Time;
  const BoundedString<255> source = SearchDir + SourceEntry.Name;
  const BoundedString<255> tempArchive = OutputDir + "XKONVAT2";
  const BoundedString<255> packedName = tempArchive + "." + TargetName;

  StatusWord(kLightGreen, "unpack");
  // A name cut to its 255 bytes would give the new archive another name than
  // the one meant, so a conversion whose names do not fit is not begun.
  const std::string fullNewName =
      OutputDir + std::string(SplitPath(SourceEntry.Name.View()).Name) + "." + TargetName;
  // Whatever an earlier archive left in the unpack directory must go first,
  // so that the contents of two archives never mix.
  if (fullNewName.size() > 255 || (OutputDir + "XKONVAT2." + TargetName).size() > 255) {
    LastError = kNameTooLong;
  } else if (TempDir().empty()) {
    LastError = kScratchNotClean;
  } else {
    RemoveTree(TempDir());
    if (LastError != 0) LastError = kScratchNotClean;
  }
  if (LastError == 0) UnpackArchive(source.View(), "*.*", TempDir());
  if (LastError == 0) {
    StatusWord(kYellow, "ok    ");
    CleanTempDir();
    const BoundedString<255> baseName = SplitPath(SourceEntry.Name.View()).Name;
    const BoundedString<255> newName = OutputDir + baseName + "." + TargetName;
    // What goes into the new archive, to be found there again before the
    // source is erased.
    TreeRecord packed;
    RecordTree(TempDir(), packed);
    StatusWord(kLightCyan, "pack");
    // A packer adds to an archive that exists: one left by an interrupted
    // run may hold the only copy of another archive's files, so it is kept
    // and this archive waits.
    if (LastError != 0) {
      // An entry that cannot be read could not be checked either.
    } else if (EntryAt(packedName.Str()) != 0) {
      LastError = kFileExists;
    } else {
      PackArchive(TargetType, true, TempDir() + kSeparator, "*.*", tempArchive.View());
      if (LastError != 0) DropTempArchive(packedName.Str());
    }
    // The source goes only when the new archive is there and can take the
    // final name; otherwise it stays and the temporary archive goes.
    if (LastError == 0 && EntryAt(packedName.Str()) != 1) {
      LastError = kNoNewArchive;
    }
    if (LastError == 0) {
      StatusWord(kYellow, "test");
      CheckArchive(TargetType, packedName.View(), packed, ScratchDir() + kSeparator + "CHECK");
      if (LastError == kCheckFailed) {
        WriteName(ErrorText.View());  // it names a file
        WriteText("\r\n");
      }
      if (LastError != 0) DropTempArchive(packedName.Str());
    }
    if (LastError == 0 && EntryAt(newName.Str()) != 0 && !SameFile(newName.Str(), source.Str())) {
      LastError = kFileExists;
      DropTempArchive(packedName.Str());
    }
    if (LastError == 0) {
      StatusWord(kLightRed, "del");
      EraseFile(source.View());
      LastError = TakeIoResult();
      if (LastError != 0) DropTempArchive(packedName.Str());
    }
    if (LastError == 0) {
      RenameFile(packedName.View(), newName.View());
      LastError = TakeIoResult();
    }
    if (LastError == 0) {
      StatusWord(kYellow, "time");
      RecordFile archive;
      OpenRecordFile(archive, newName.View(), 128);
      LastError = TakeIoResult();
      if (LastError == 0) {
        SetFileTime(archive, sourceTime);
        CloseRecordFile(archive);
        LastError = TakeIoResult();
        StatusWord(kYellow, "ok  ");
      }
    }
  }
  if (LastError != 0) {
    SetTextColor(kLightRed);
    WriteText("error " + std::to_string(LastError));
  } else {
    SetTextColor(kYellow);
    WriteText("ok    ");
  }
  RemoveTree(TempDir());
}
