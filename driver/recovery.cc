// Conversion records and the recovery of an interrupted run's leftovers.
#include "driver/recovery.h"

#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "common/error_state.h"
#include "driver/convert.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/fence.h"
#include "host/io_result.h"
#include "host/locks.h"
#include "host/paths.h"
#include "host/search.h"
#include "host/signals.h"

namespace {

constexpr std::string_view kMagic = "konvat2 conversion record 1\n";
constexpr std::size_t kMaxRecord = 16384;
const char* const kFormatNames[] = {"ARJ", "LZH", "ZIP", "HYP", "ARC", "RAR",
                                    "UC2", "ZOO", "SQZ", "HPK", "PAK", "DWC"};

// A path is written with its length, so that any byte may stand in it.
void PutText(std::string& out, std::string_view key, std::string_view value) {
  out += std::string(key) + " " + std::to_string(value.size()) + " " + std::string(value) + "\n";
}

void PutNumbers(std::string& out, std::string_view key, std::initializer_list<std::int64_t> values) {
  out += key;
  for (std::int64_t v : values) out += " " + std::to_string(v);
  out += "\n";
}

struct Reader {
  std::string_view Rest;
  bool Ok = true;
  std::string_view Word() {
    std::size_t end = Rest.find_first_of(" \n");
    if (end == std::string_view::npos) {
      Ok = false;
      return {};
    }
    std::string_view word = Rest.substr(0, end);
    Rest.remove_prefix(end + 1);
    return word;
  }
  std::int64_t Number() {
    std::string word(Word());
    char* end = nullptr;
    long long v = std::strtoll(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0') Ok = false;
    return v;
  }
  void Key(std::string_view key) {
    if (Word() != key) Ok = false;
  }
  std::string Text() {
    std::int64_t size = Number();
    if (!Ok || size < 0 || static_cast<std::size_t>(size) + 1 > Rest.size()) {
      Ok = false;
      return {};
    }
    std::string value(Rest.substr(0, static_cast<std::size_t>(size)));
    if (Rest[static_cast<std::size_t>(size)] != '\n') Ok = false;
    Rest.remove_prefix(static_cast<std::size_t>(size) + 1);
    return value;
  }
};

bool ParseRecord(std::string_view bytes, ConversionRecord& record) {
  if (bytes.substr(0, kMagic.size()) != kMagic) return false;
  Reader in{bytes.substr(kMagic.size())};
  in.Key("source");
  record.Source = in.Text();
  in.Key("identity");
  FileIdentity& id = record.SourceId;
  id.Device = static_cast<std::uint64_t>(in.Number());
  id.Inode = static_cast<std::uint64_t>(in.Number());
  id.Size = in.Number();
  id.ModifiedNs = in.Number();
  id.ChangedNs = in.Number();
  id.Mode = static_cast<std::uint32_t>(in.Number());
  id.Owner = static_cast<std::uint32_t>(in.Number());
  id.Group = static_cast<std::uint32_t>(in.Number());
  id.Valid = true;
  in.Key("time");
  record.SourceTime = static_cast<std::uint32_t>(in.Number());
  in.Key("new");
  record.NewName = in.Text();
  in.Key("checked");
  record.Checked = in.Number() != 0;
  record.TempDevice = static_cast<std::uint64_t>(in.Number());
  record.TempInode = static_cast<std::uint64_t>(in.Number());
  // Where the source steps aside for its erase; older records lack it.
  if (in.Ok && !in.Rest.empty()) {
    in.Key("aside");
    record.Aside = in.Text();
  }
  return in.Ok && !record.Source.empty() && !record.NewName.empty();
}

std::string DirectoryOf(const std::string& path) { return SplitPath(path).Directory; }

bool SameDirectory(const std::string& a, const std::string& b) {
  FileIdentity ia, ib;
  return GetFileIdentity(a.empty() ? "." : a, ia) == 0 && GetFileIdentity(b.empty() ? "." : b, ib) == 0 &&
         ia.Device == ib.Device && ia.Inode == ib.Inode;
}

// Whether path names an entry of folder itself (not a folder's own path).
bool InFolder(const std::string& path, const std::string& folder) {
  std::string name = SplitPath(path).Name + SplitPath(path).Extension;
  return !name.empty() && name != "." && name != ".." && SameDirectory(DirectoryOf(path), folder);
}

void Say(int colour, const std::string& text, const std::string& name) {
  WriteText("\r\n");
  SetTextColor(colour);
  WriteText(" " + text);
  WriteName(name);
  SetTextColor(kLightGrey);
}

// A plain file of this user's that nobody else may write: only such a file
// can be a record that this user's run wrote.
bool OwnPrivateFile(const FileIdentity& id) {
  constexpr std::uint32_t kGroupOrOtherWrite = 022;
  return id.Valid && id.IsPlain && id.Owner == OwnUserId() && (id.Mode & kGroupOrOtherWrite) == 0;
}

bool EraseOwn(const std::string& path) {
  FenceAllowFile(path);
  EraseFile(path);
  return TakeIoResult() == 0;
}

// The checked temporary archive under the name given, as the record says.
bool IsCheckedArchive(const std::string& path, const ConversionRecord& record) {
  FileIdentity id;
  return record.Checked && GetFileIdentity(path, id) == 0 && id.Device == record.TempDevice &&
         id.Inode == record.TempInode && (id.Owner == OwnUserId() || id.Owner == record.SourceId.Owner);
}

void FinishNewArchive(const ConversionRecord& record, const std::string& recordPath) {
  FenceAllowFile(record.NewName);
  FileIdentity checked;
  checked.Valid = true;
  checked.Device = record.TempDevice;
  checked.Inode = record.TempInode;
  if (StampFile(record.NewName, checked, record.SourceTime, record.SourceId) == 1003) {
    Say(kLightRed, "Kept, it is no longer the archive its record names: ", record.NewName);
    return;
  }
  EraseOwn(recordPath);
  Say(kLightGrey, "Finished an interrupted conversion: ", record.NewName);
}

// One temporary archive of the folder, with its record and what else an
// interrupted conversion may have left of it. Nothing but what a record of
// this user's names in this folder, found as the record says, is touched.
void RecoverOne(const std::string& tempArchive, const std::string& folder, bool shared) {
  const std::string recordPath = RecordPath(tempArchive);
  const std::string freshPath = recordPath + ".new";
  FileIdentity recordId, tempId, freshId;
  bool haveRecord = GetFileIdentity(recordPath, recordId) == 0;
  bool haveTemp = GetFileIdentity(tempArchive, tempId) == 0;
  bool haveFresh = GetFileIdentity(freshPath, freshId) == 0;
  if (shared) {
    // Anybody may have put these here: they are named, never acted on.
    for (const std::string* path : {&tempArchive, &recordPath, &freshPath}) {
      FileIdentity id;
      if (GetFileIdentity(*path, id) == 0) Say(kLightRed, "Left alone, others may write to this folder: ", *path);
    }
    return;
  }
  if (haveFresh) {
    // A record being written when its run was killed; it allowed nothing yet.
    if (OwnPrivateFile(freshId) && EraseOwn(freshPath)) {
      Say(kLightGrey, "Cleared what an interrupted run left: ", freshPath);
    } else {
      Say(kLightRed, "Left alone, it is not this user's: ", freshPath);
    }
  }
  if (!haveRecord) {
    if (haveTemp) {
      Say(kLightRed, "Kept, whose it is is not recorded (it may hold the only copy of an archive): ", tempArchive);
    }
    return;
  }
  std::string bytes;
  FileIdentity readId;
  ConversionRecord record;
  if (ReadSmallFile(recordPath, kMaxRecord, bytes, &readId) != 0 || !OwnPrivateFile(readId)) {
    Say(kLightRed, "Left alone, it is no record of this user's: ", recordPath);
    return;
  }
  if (!ParseRecord(bytes, record)) {
    Say(kLightRed, "Kept, its record cannot be read (look at both): ", recordPath);
    return;
  }
  // Records of an earlier version name no place aside: it is the one this
  // version would have used.
  if (record.Aside.empty()) {
    PathParts temp = SplitPath(tempArchive);
    record.Aside = DirectoryOf(record.Source) + temp.Name + temp.Extension + ".OLD";
  }
  if (!InFolder(record.NewName, folder) || !InFolder(record.Aside, DirectoryOf(record.Source))) {
    Say(kLightRed, "Left alone, its record names a file in another folder: ", recordPath);
    return;
  }
  // The source and the copy set aside for its erase are touched only here,
  // in the record's own folder.
  const bool sourceHere = InFolder(record.Source, folder);
  FileIdentity now;
  bool sourceThere = GetFileIdentity(record.Source, now) == 0;
  bool sourceUnchanged = sourceThere && SameContentsAsBefore(record.SourceId, now) && now.Owner == record.SourceId.Owner;
  FileIdentity asideId;
  bool asideThere = GetFileIdentity(record.Aside, asideId) == 0;
  bool asideIsSource = asideThere && SameFileAsBefore(record.SourceId, asideId);
  bool renamed = !haveTemp && IsCheckedArchive(record.NewName, record);
  bool tempOurs = haveTemp && tempId.Owner == OwnUserId() && !IsLink(tempArchive) &&
                  (!record.Checked || IsCheckedArchive(tempArchive, record));

  if (asideThere && !asideIsSource) {
    Say(kLightRed, "Kept, it is not the file its record names: ", record.Aside);
  } else if (haveTemp && sourceUnchanged && tempOurs) {
    // The source still holds everything the temporary archive does.
    if (EraseOwn(tempArchive) && EraseOwn(recordPath)) {
      Say(kLightGrey, "Cleared what an interrupted run left (its source is unchanged): ", tempArchive);
    }
  } else if (haveTemp && asideIsSource && sourceHere && !sourceThere && IsCheckedArchive(tempArchive, record)) {
    // A conversion into the source's own path, killed between setting its
    // source aside and putting the checked archive under the name.
    FenceAllowFile(tempArchive);
    FenceAllowFile(record.NewName);
    RenameFile(tempArchive, record.NewName);
    if (TakeIoResult() == 0 && EraseOwn(record.Aside)) {
      FinishNewArchive(record, recordPath);
    } else {
      Say(kLightRed, "Kept both, the conversion cannot be finished: ", record.Aside);
    }
  } else if (haveTemp) {
    Say(kLightRed, "Kept, it may hold the only copy of the archive named in its record: ", tempArchive);
  } else if (renamed && asideIsSource) {
    // Killed during the erase of the source, after it was set aside and
    // found unchanged.
    if (sourceHere && EraseOwn(record.Aside)) FinishNewArchive(record, recordPath);
    if (!sourceHere) Say(kLightRed, "Kept both, the source lies in another folder: ", record.Aside);
  } else if (renamed && (record.NewName == record.Source || !sourceThere)) {
    // The source is gone (or replaced by its successor): only the new
    // archive's time, mode and owner were left to do.
    FinishNewArchive(record, recordPath);
  } else if (renamed && sourceUnchanged && sourceHere) {
    // Checked and under its final name: only the erase of its source and
    // the stamp were left.
    FenceAllowFile(record.Source);
    if (MayErase(record.Source) && EraseIfUnchanged(record.Source, record.Aside, record.SourceId) == 0) {
      FinishNewArchive(record, recordPath);
    } else {
      Say(kLightRed, "Kept both, the source cannot be erased: ", record.Source);
    }
  } else if (renamed) {
    Say(kLightRed, "Kept both, the source changed or lies elsewhere: ", record.Source);
  } else if (asideIsSource && sourceHere) {
    // No checked successor stands anywhere: the source is all there is.
    if (PutBack(record.Aside, record.Source)) {
      Say(kLightGrey, "Put back under its own name: ", record.Source);
      EraseOwn(recordPath);
    } else {
      Say(kLightRed, "Kept under another name, its own is taken: ", record.Aside);
    }
  } else if (asideIsSource) {
    Say(kLightRed, "Kept, it may hold the only copy of the archive named in its record: ", record.Aside);
  } else {
    // Nothing is left that the record speaks for.
    EraseOwn(recordPath);
  }
  FenceForgetFiles();
}

// The temporary archives (XKONVAT2.FMT, and XKONVAT2-N.FMT of jobs that ran
// side by side) that anything of the folder's names belongs to: the
// archive itself, its record, or the record's fresh copy.
std::set<std::string> TempArchivesLeft(const std::string& folder) {
  std::set<std::string> temps;
  SearchRec entry;
  std::int32_t code = FindFirst(folder + "XKONVAT2*", kArchived, entry);
  while (code == 0) {
    std::string name = entry.Name.Str();
    for (std::string_view suffix : {".SOURCE.new", ".SOURCE"}) {
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
        break;
      }
    }
    std::size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    bool ours = base == "XKONVAT2" || (base.size() > 9 && base.compare(0, 9, "XKONVAT2-") == 0 &&
                                       base.find_first_not_of("0123456789", 9) == std::string::npos);
    bool format = false;
    if (dot != std::string::npos) {
      for (const char* known : kFormatNames) format = format || name.substr(dot + 1) == known;
    }
    if (ours && format) temps.insert(AbsolutePath(folder + name));
    code = FindNext(entry);
  }
  FindClose(entry);
  return temps;
}

}  // namespace

std::string RecordPath(const std::string& tempArchive) { return tempArchive + ".SOURCE"; }

bool PutBack(const std::string& aside, const std::string& source) {
  FenceAllowFile(aside);
  RenameFile(aside, source);
  return TakeIoResult() == 0;
}

std::int32_t SetAsideIfUnchanged(const std::string& path, const std::string& aside, const FileIdentity& expected) {
  FileIdentity now;
  if (GetFileIdentity(path, now) != 0 || !SameContentsAsBefore(expected, now) || now.Owner != expected.Owner) {
    return kSourceChanged;
  }
  FenceAllowFile(path);
  FenceAllowFile(aside);
  RenameFile(path, aside);
  if (std::int32_t code = TakeIoResult(); code != 0) return code;
  // Whatever took the name between the look and the rename is what was
  // renamed: it is looked at once more under the name no one else uses.
  FileIdentity moved;
  if (GetFileIdentity(aside, moved) != 0 || !SameFileAsBefore(expected, moved)) {
    PutBack(aside, path);
    return kSourceChanged;
  }
  return 0;
}

std::int32_t EraseSetAside(const std::string& path, const std::string& aside) {
  FenceAllowFile(aside);
  EraseFile(aside);
  std::int32_t code = TakeIoResult();
  if (code != 0) PutBack(aside, path);
  return code;
}

std::int32_t EraseIfUnchanged(const std::string& path, const std::string& aside, const FileIdentity& expected) {
  // Ctrl-C waits for these few calls, so that the source never stays
  // behind under the name it was set aside to.
  HoldEndingSignals();
  std::int32_t code = SetAsideIfUnchanged(path, aside, expected);
  if (code == 0) code = EraseSetAside(path, aside);
  ReleaseEndingSignals();
  return code;
}

void WriteConversionRecord(const std::string& tempArchive, const ConversionRecord& record) {
  std::string out(kMagic);
  PutText(out, "source", record.Source);
  const FileIdentity& id = record.SourceId;
  PutNumbers(out, "identity",
             {static_cast<std::int64_t>(id.Device), static_cast<std::int64_t>(id.Inode), id.Size,
              id.ModifiedNs, id.ChangedNs, id.Mode, id.Owner, id.Group});
  PutNumbers(out, "time", {record.SourceTime});
  PutText(out, "new", record.NewName);
  PutNumbers(out, "checked",
             {record.Checked ? 1 : 0, static_cast<std::int64_t>(record.TempDevice),
              static_cast<std::int64_t>(record.TempInode)});
  if (!record.Aside.empty()) PutText(out, "aside", record.Aside);
  const std::string path = RecordPath(tempArchive);
  const std::string fresh = path + ".new";
  FenceAllowFile(fresh);
  FenceAllowFile(path);
  LastError = WriteNewFile(fresh, out);
  // Only a fresh copy that this call wrote is erased: a file of that name
  // that was there before is somebody's, or a link.
  if (LastError != 0) return;
  LastError = ReplaceFile(fresh, path);
  if (LastError != 0) {
    EraseFile(fresh);
    TakeIoResult();
  }
}

void EraseConversionRecord(const std::string& tempArchive) {
  const std::string path = RecordPath(tempArchive);
  FenceAllowFile(path);
  EraseFile(path);
  TakeIoResult();
}

void RecoverLeftovers(const std::string& outputDir) {
  const bool shared = OthersMayWriteFolder(outputDir);
  for (const std::string& temp : TempArchivesLeft(outputDir)) RecoverOne(temp, outputDir, shared);
  // The archiver commands' work folders are named after their process: one
  // of this user's whose process is gone holds nothing but a copy being made.
  SearchRec entry;
  std::int32_t code = FindFirst(outputDir + ".konvat2-*", kDirectory | kArchived, entry);
  std::vector<std::string> dead;
  while (code == 0) {
    std::string_view rest = entry.Name.View().substr(9);
    std::size_t dash = rest.find('-');
    char* end = nullptr;
    std::string digits(rest.substr(0, dash));
    long pid = std::strtol(digits.c_str(), &end, 10);
    std::string path = AbsolutePath(outputDir + entry.Name.Str());
    FileIdentity id;
    bool own = GetFileIdentity(path, id) == 0 && id.Owner == OwnUserId() && (entry.Attr & kDirectory) != 0;
    if (own && dash != std::string_view::npos && !digits.empty() && *end == '\0' && !ProcessAlive(pid)) {
      if (shared) {
        Say(kLightRed, "Left alone, others may write to this folder: ", path);
      } else {
        dead.push_back(path);
      }
    }
    code = FindNext(entry);
  }
  FindClose(entry);
  for (const std::string& path : dead) {
    FenceAllowFile(path);
    if (RemoveWholeTree(path) == 0) Say(kLightGrey, "Removed what an interrupted archiver command left: ", path);
  }
  FenceForgetFiles();
}
