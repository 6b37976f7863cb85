// Converting one found archive: unpack, clean, pack, check, replace, re-date.
#include "driver/convert.h"

#include "common/error_state.h"
#include "driver/recovery.h"
#include "driver/scan.h"
#include "driver/settings.h"
#include "formats/self_extractor.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/fence.h"
#include "host/files.h"
#include "host/io_result.h"
#include "host/paths.h"
#include "host/signals.h"
#include "operations/check.h"
#include "operations/tree.h"
#include "operations/unpack_pack.h"

namespace {

constexpr std::int32_t kFileExists = 80;
constexpr std::int32_t kAccessDenied = 5;
constexpr std::uint8_t kEveryEntry = 0x37;

// A word in the status field, with the cursor moved back to the field's start.
void StatusWord(int colour, const std::string& word) {
  // A job's line is written whole by its parent when it ends.
  if (InJob) return;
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
  FindClose(entry);
}

// What lies at path: 0 nothing, 1 a plain file, 2 anything else.
int EntryAt(const std::string& path) {
  std::uint8_t attr = 0;
  if (GetFileAttr(path, attr) != 0) return 0;
  return (attr & (kDirectory | kSystem)) == 0 && !IsLink(path) ? 1 : 2;
}

// The temporary archive of this conversion: it did not exist before the
// pack and the folder is this run's, so whatever stands under its name now
// was made by this conversion's packer and holds nothing that the source
// does not hold, as long as the source stays.
void DropTempArchive(const std::string& tempArchive) {
  EraseFile(tempArchive);
  TakeIoResult();
  EraseConversionRecord(tempArchive);
}

// Everything below the unpack directory goes, whatever its depth and modes;
// the folder itself stays for the next archive. Where that fails, the tree
// removal that follows says what is left.
void ClearTempDir() {
  bool kept = false;
  int code = EmptyWholeTree(TempDir(), kept);
  LastError = 0;
  if (code == 0) return;
  RemoveTree(TempDir());
  if (LastError == 0) LastError = code;
}

// The final steps, once the new archive has passed its check: it takes its
// final name before the source goes, so that at every moment the contents
// stand complete under a name that says whose they are. The source is
// erased only as the very file that was unpacked, at the moment of its
// erase (see EraseIfUnchanged).
void ReplaceSource(const std::string& source, const FileIdentity& sourceId, const std::string& packedName,
                   const std::string& newName, ConversionRecord& record) {
  FileIdentity packed;
  GetFileIdentity(packedName, packed);
  record.Checked = true;
  record.TempDevice = packed.Device;
  record.TempInode = packed.Inode;
  WriteConversionRecord(packedName, record);
  if (LastError != 0) return;
  FileIdentity now;
  GetFileIdentity(source, now);
  if (!SameContentsAsBefore(sourceId, now)) {
    LastError = kSourceChanged;
    return;
  }
  // A source that could not be erased stays alone: the new archive is not
  // put beside it.
  if (!MayErase(source)) {
    LastError = kAccessDenied;
    return;
  }
  StatusWord(kLightRed, "del");
  // The new archive stands on the disk before its source goes: after a crash
  // of the whole system, one of the two is still there whole.
  LastError = FlushToDisk(packedName);
  if (LastError != 0) return;
  if (AbsolutePath(newName) == AbsolutePath(source)) {
    // Into the source's own path: the source steps aside, checked, to free
    // its name for its successor, and goes only once that stands there.
    HoldEndingSignals();
    LastError = SetAsideIfUnchanged(source, record.Aside, sourceId);
    if (LastError == 0) {
      RenameFile(packedName, newName);
      LastError = TakeIoResult();
      if (LastError != 0) {
        PutBack(record.Aside, source);
      } else {
        LastError = EraseSetAside(source, record.Aside);
      }
    }
    ReleaseEndingSignals();
    return;
  }
  RenameFile(packedName, newName);
  LastError = TakeIoResult();
  if (LastError != 0) return;
  LastError = EraseIfUnchanged(source, record.Aside, sourceId);
}

}  // namespace

std::string TempArchiveBase = "XKONVAT2";
bool InJob = false;
std::int32_t ConversionOutcome = 0;

std::string TempDir() {
  const std::string& scratch = ScratchDir();
  return scratch.empty() ? std::string() : scratch + kSeparator + std::string(kUnpackFolderName);
}

void ConvertArchive() {
  const std::uint32_t sourceTime = SourceEntry.Time;
  const BoundedString<255> source = SearchDir + SourceEntry.Name;
  const BoundedString<255> tempArchive = OutputDir + TempArchiveBase;
  const BoundedString<255> packedName = tempArchive + "." + TargetName;
  const BoundedString<255> baseName = SplitPath(SourceEntry.Name.View()).Name;
  const BoundedString<255> newName = OutputDir + baseName + "." + TargetName;
  // The source's name while it is erased, in its own folder.
  const std::string aside =
      AbsolutePath(SplitPath(source.View()).Directory + TempArchiveBase + "." + TargetName.Str() + ".OLD");
  const bool asideTaken = EntryAt(aside) != 0;
  const std::uint32_t refusalsBefore = FenceRefusals();
  bool tempArchiveOurs = false;
  ConversionRecord record;
  FileIdentity sourceId;

  StatusWord(kLightGreen, "unpack");
  // A name cut to its 255 bytes would give the new archive another name than
  // the one meant, or name another source, so a conversion whose names do
  // not fit is not begun.
  const std::string fullNewName =
      OutputDir + std::string(SplitPath(SourceEntry.Name.View()).Name) + "." + TargetName;
  if (fullNewName.size() > 255 || (OutputDir + TempArchiveBase + "." + TargetName).size() > 255 ||
      (SearchDir + SourceEntry.Name).size() > 255) {
    LastError = kNameTooLong;
  } else if (TempDir().empty()) {
    LastError = kScratchNotClean;
  } else if (EntryAt(newName.Str()) != 0 && AbsolutePath(newName.View()) != AbsolutePath(source.View())) {
    // Another file, or a link (perhaps to the source itself), holds the
    // final name: nothing is touched.
    LastError = kFileExists;
  } else if (EntryAt(packedName.Str()) != 0 || asideTaken) {
    // A packer adds to an archive that exists: one left by an interrupted
    // run may hold the only copy of another archive's files, so it is kept
    // and this archive waits. The same holds for a source left set aside.
    LastError = kFileExists;
  } else {
    // Opened, never through a link: what is unpacked, and whose mode and
    // owner the new archive takes, is a plain file of this folder.
    LastError = GetPlainFileIdentity(source.View(), sourceId);
  }
  if (LastError == 0) {
    // Whatever an earlier archive left in the unpack directory must go
    // first, so that the contents of two archives never mix.
    ClearTempDir();
    if (LastError != 0) LastError = kScratchNotClean;
  }
  if (LastError == 0) {
    FenceAllowFile(source.View());
    FenceAllowFile(packedName.View());
    FenceAllowFile(newName.View());
    FenceAllowFile(aside);
    record.Source = AbsolutePath(source.View());
    record.Aside = aside;
    record.SourceId = sourceId;
    record.SourceTime = sourceTime;
    record.NewName = AbsolutePath(newName.View());
    UnpackArchive(source.View(), "*.*", TempDir(), SourceProgram.Type > 0 ? &SourceProgram : nullptr);
  }
  if (LastError == 0) {
    StatusWord(kYellow, "ok    ");
    CleanTempDir();
    // What goes into the new archive, to be found there again before the
    // source is erased.
    TreeRecord packed;
    RecordTree(TempDir(), packed);
    StatusWord(kLightCyan, "pack");
    if (LastError != 0) {
      // An entry that cannot be read could not be checked either.
    } else {
      // Written before the pack, so that a run killed from here on leaves a
      // temporary archive that says whose it is.
      WriteConversionRecord(packedName.Str(), record);
      tempArchiveOurs = LastError == 0;
      if (LastError == 0) PackArchive(TargetType, true, TempDir() + kSeparator, "*.*", tempArchive.View());
    }
    if (LastError == 0 && EntryAt(packedName.Str()) != 1) {
      LastError = kNoNewArchive;
    }
    if (LastError == 0) {
      // Written out while the check runs, so that the flush before the
      // source's erase mostly finds it done; a failure here is the flush's
      // to find.
      (void)StartFlushToDisk(packedName.View());
      StatusWord(kYellow, "test");
      CheckArchive(TargetType, packedName.View(), packed, ScratchDir() + kSeparator + std::string(kCheckFolderName));
      if (LastError == kCheckFailed) {
        WriteName(ErrorText.View());  // it names a file
        WriteText("\r\n");
      }
    }
    if (LastError == 0 && SmallerOnlyFlag) {
      FileIdentity packedId;
      if (GetFileIdentity(packedName.View(), packedId) == 0 && packedId.Size > sourceId.Size) LastError = kLarger;
    }
    if (LastError == 0) ReplaceSource(source.Str(), sourceId, packedName.Str(), newName.Str(), record);
    // Whenever the source is still there and the temporary archive did
    // not take the final name, the temporary archive goes.
    if (LastError != 0 && tempArchiveOurs && EntryAt(packedName.Str()) != 0) {
      DropTempArchive(packedName.Str());
    } else if (LastError != 0 && tempArchiveOurs) {
      EraseConversionRecord(packedName.Str());
    }
    if (LastError == 0) {
      StatusWord(kYellow, "time");
      // The new archive is the source's successor: it takes the source's
      // time, and its owner may read it as before, and nobody else may if
      // nobody could. All of it on the checked file itself, whatever may
      // have taken its name meanwhile.
      FileIdentity checked;
      checked.Valid = true;
      checked.Device = record.TempDevice;
      checked.Inode = record.TempInode;
      LastError = StampFile(newName.View(), checked, sourceTime, sourceId);
      if (LastError == 0) StatusWord(kYellow, "ok  ");
      // Only now is nothing left that the record would have to finish.
      EraseConversionRecord(packedName.Str());
    }
  }
  std::int32_t outcome = LastError;
  ConversionOutcome = outcome;
  if (InJob) {
    // The parent shows the outcome.
  } else if (outcome == kLarger) {
    SetTextColor(kYellow);
    WriteText("larger");
  } else if (outcome != 0) {
    SetTextColor(kLightRed);
    WriteText("error " + std::to_string(outcome));
  } else {
    SetTextColor(kYellow);
    WriteText("ok    ");
  }
  if (!asideTaken && EntryAt(aside) != 0) {
    // Another file took the source's name while it stood aside.
    WriteText("\r\n");
    SetTextColor(kLightRed);
    WriteText("Kept under another name, its own is taken: ");
    WriteName(aside);
  }
  if (!TempDir().empty()) ClearTempDir();
  FenceForgetFiles();
  if (FenceRefusals() != refusalsBefore) {
    WriteText("\r\n");
    SetTextColor(kLightRed);
    WriteText("Refused to touch a path outside this run's folders: ");
    WriteName(FenceLastRefused());
  }
}
