// Conversion records and the recovery of an interrupted run's leftovers.
#include "driver/recovery.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/error_state.h"
#include "host/console.h"
#include "host/directories.h"
#include "host/fence.h"
#include "host/io_result.h"
#include "host/locks.h"
#include "host/paths.h"
#include "host/search.h"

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
  return in.Ok && !record.Source.empty() && !record.NewName.empty();
}

std::string DirectoryOf(const std::string& path) { return SplitPath(path).Directory; }

bool SameDirectory(const std::string& a, const std::string& b) {
  FileIdentity ia, ib;
  return GetFileIdentity(a.empty() ? "." : a, ia) == 0 && GetFileIdentity(b.empty() ? "." : b, ib) == 0 &&
         ia.Device == ib.Device && ia.Inode == ib.Inode;
}

void Say(int colour, const std::string& text, const std::string& name) {
  WriteText("\r\n");
  SetTextColor(colour);
  WriteText(" " + text);
  WriteName(name);
  SetTextColor(kLightGrey);
}

bool IsFile(const std::string& path, std::uint64_t device, std::uint64_t inode) {
  FileIdentity id;
  return GetFileIdentity(path, id) == 0 && id.Device == device && id.Inode == inode;
}

bool Exists(const std::string& path) {
  FileIdentity id;
  return GetFileIdentity(path, id) == 0;
}

bool EraseOwn(const std::string& path) {
  FenceAllowFile(path);
  EraseFile(path);
  return TakeIoResult() == 0;
}

void FinishNewArchive(const ConversionRecord& record, const std::string& recordPath) {
  FenceAllowFile(record.NewName);
  RecordFile archive;
  OpenRecordFile(archive, record.NewName, 128);
  if (TakeIoResult() == 0) {
    SetFileTime(archive, record.SourceTime);
    CloseRecordFile(archive);
    TakeIoResult();
  }
  CopyFileMode(record.NewName, record.SourceId);
  EraseOwn(recordPath);
  Say(kLightGrey, "Finished an interrupted conversion: ", record.NewName);
}

// One temporary archive of the output folder, with or without its record.
void RecoverOne(const std::string& tempArchive, const std::string& outputDir, const std::string& searchDir) {
  const std::string recordPath = RecordPath(tempArchive);
  std::string bytes;
  ConversionRecord record;
  bool haveRecord = ReadSmallFile(recordPath, kMaxRecord, bytes) == 0;
  bool haveTemp = Exists(tempArchive);
  if (!haveRecord) {
    if (haveTemp) {
      Say(kLightRed, "Kept, whose it is is not recorded (it may hold the only copy of an archive): ", tempArchive);
    }
    return;
  }
  if (!ParseRecord(bytes, record)) {
    Say(kLightRed, "Kept, its record cannot be read (look at both): ", recordPath);
    return;
  }
  // Only a source in a folder this run holds may be looked at and erased.
  std::string sourceDir = DirectoryOf(record.Source);
  bool sourceLocked = SameDirectory(sourceDir, outputDir) || SameDirectory(sourceDir, searchDir);
  FileIdentity now;
  bool sourceThere = GetFileIdentity(record.Source, now) == 0;
  bool sourceUnchanged = sourceThere && SameContentsAsBefore(record.SourceId, now);
  bool renamed = record.Checked && !haveTemp && IsFile(record.NewName, record.TempDevice, record.TempInode);

  if (haveTemp && sourceUnchanged) {
    // The source still holds everything the temporary archive does.
    if (EraseOwn(tempArchive) && EraseOwn(recordPath)) {
      Say(kLightGrey, "Cleared what an interrupted run left (its source is unchanged): ", tempArchive);
    }
  } else if (haveTemp) {
    Say(kLightRed, "Kept, it may hold the only copy of the archive named in its record: ", tempArchive);
  } else if (renamed && record.NewName == record.Source) {
    // The new archive took its source's own path: only the date was left.
    FinishNewArchive(record, recordPath);
  } else if (renamed && sourceUnchanged && sourceLocked) {
    // The new archive was checked and stands under its final name: the
    // interrupted run had only to erase its source and re-date it.
    FenceAllowFile(record.Source);
    if (MayErase(record.Source)) {
      EraseFile(record.Source);
      if (TakeIoResult() == 0) FinishNewArchive(record, recordPath);
    }
  } else if (renamed && sourceThere) {
    Say(kLightRed, "Kept both, the source changed or lies elsewhere: ", record.Source);
  } else if (!sourceThere || !renamed) {
    // Nothing is left that the record speaks for.
    EraseOwn(recordPath);
  }
  FenceForgetFiles();
}

}  // namespace

std::string RecordPath(const std::string& tempArchive) { return tempArchive + ".SOURCE"; }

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
  const std::string path = RecordPath(tempArchive);
  const std::string fresh = path + ".new";
  FenceAllowFile(fresh);
  FenceAllowFile(path);
  LastError = WriteNewFile(fresh, out);
  if (LastError == 0) LastError = ReplaceFile(fresh, path);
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

void RecoverLeftovers(const std::string& outputDir, const std::string& searchDir) {
  for (const char* name : kFormatNames) {
    RecoverOne(AbsolutePath(outputDir + "XKONVAT2." + name), outputDir, searchDir);
  }
  // The archiver commands' work folders are named after their process: one
  // whose process is gone holds nothing but a copy being made.
  SearchRec entry;
  std::int32_t code = FindFirst(outputDir + ".konvat2-*", kDirectory | kArchived, entry);
  std::vector<std::string> dead;
  while (code == 0) {
    std::string_view rest = entry.Name.View().substr(9);
    std::size_t dash = rest.find('-');
    char* end = nullptr;
    std::string digits(rest.substr(0, dash));
    long pid = std::strtol(digits.c_str(), &end, 10);
    if ((entry.Attr & kDirectory) != 0 && dash != std::string_view::npos && !digits.empty() && *end == '\0' &&
        !ProcessAlive(pid)) {
      dead.push_back(AbsolutePath(outputDir + entry.Name.Str()));
    }
    code = FindNext(entry);
  }
  FindClose(entry);
  for (const std::string& path : dead) {
    FenceAllowFile(path);
    RemoveWholeTree(path);
  }
  FenceForgetFiles();
}
