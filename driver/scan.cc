// The source scan: search the files that match the source pattern,
// classify each, write its log line and convert the recognised archives.
#include "driver/scan.h"

#include <string_view>

#include "common/error_state.h"
#include "driver/convert.h"
#include "driver/parallel.h"
#include "driver/settings.h"
#include "formats/detect.h"
#include "formats/self_extractor.h"
#include "host/console.h"
#include "host/files.h"
#include "host/paths.h"

BoundedString<255> SearchDir;
BoundedString<255> SourcePattern;
SearchRec SourceEntry;
ProgramInFront SourceProgram;

namespace {

constexpr std::uint8_t kPlainFiles = kArchived;
constexpr std::size_t kPathFieldWidth = 53;
constexpr std::size_t kMaxPath = 255;

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = i + 2; k < i + length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

// The first count characters of a path as the console shows a name: a
// well-formed UTF-8 sequence is one character, any other byte is one.
// Cutting by bytes alone could split a character and leave the field short
// of its columns.
std::string_view FirstCharacters(std::string_view path, std::size_t count, std::size_t& taken) {
  std::size_t end = 0;
  taken = 0;
  while (end < path.size() && taken < count) {
    std::size_t length = Utf8SequenceLength(path, end);
    end += length == 0 ? 1 : length;
    ++taken;
  }
  return path.substr(0, end);
}

}  // namespace

// " Processing ", the path field of 53 characters (the path, then a blank
// and dots as far as they fit) and the blank in front of the status field.
void WriteLogLineStart(std::string_view path) {
  SetTextColor(kLightGreen);
  WriteText("\r\n");
  WriteText(" Processing ");
  SetTextColor(kLightCyan);
  std::size_t shown = 0;
  WriteName(FirstCharacters(path, kPathFieldWidth, shown));
  constexpr std::string_view kFill = " ....................................................";
  static_assert(kFill.size() == kPathFieldWidth);
  WriteText(kFill.substr(0, kPathFieldWidth - shown));
  WriteText(" ");
}

void ScanSources(const std::string& sourceSpec) {
  PathParts parts = SplitPath(sourceSpec);
  std::string directory = parts.Directory.empty() ? OutputDir.Str() : parts.Directory;
  std::string pattern = directory + parts.Name + parts.Extension;
  // A cut pattern could match files that the user never named, and they
  // would be converted and erased; such a pattern finds nothing (the
  // start-up refuses it with a line first).
  if (pattern.size() > kMaxPath) {
    LastError = kNameTooLong;
    return;
  }
  SourcePattern = parts.Name + parts.Extension;
  SearchDir = directory;

  // The search may open what it finds only where SearchDir + name is the
  // file it found: an output folder given without its separator joins its
  // names to another folder's.
  bool joinsPlainly = SearchDir.Empty() || SearchDir[SearchDir.Size() - 1] == kSeparator;
  LastError = joinsPlainly ? FindFirstOpening(SearchDir + SourcePattern, kPlainFiles, SourceEntry)
                           : FindFirst(SearchDir + SourcePattern, kPlainFiles, SourceEntry);
  while (LastError == 0) {
    std::string path = SearchDir + SourceEntry.Name;
    ArchiveType type = kNotRecognised;
    SourceProgram = ProgramInFront();
    // Cut to 255 bytes the path could name another, existing file, which
    // the conversion would unpack and erase; so it is not looked at at all.
    // A link is no source: what it points to may lie anywhere and be
    // anybody's, and its own mode and owner say nothing of it.
    bool link = false;
    if (path.size() > kMaxPath) {
      LastError = kNameTooLong;
    } else if (SourceEntry.IsLink) {
      link = true;
    } else {
      // A self-extractor is looked for, in the same open file, only where
      // no signature names the file.
      type = DetectArchiveTypeOfEntry(SourceEntry, path, &SourceProgram);
      if (SourceProgram.Type > 0 && SelfExtractFlag) type = SourceProgram.Type;
    }
    const bool selfExtractor = SourceProgram.Type > 0;
    // A file that could not be looked at gets its line too, so that the
    // user learns it was not converted; a read-only file is left alone on
    // purpose and passed over in silence, as always.
    bool readOnly = (SourceEntry.Attr & kReadOnly) != 0;
    bool unreadable = LastError != 0 && !readOnly;
    // A self-extractor is converted into its own format too: the new
    // archive is no program.
    bool skipped = LastError != 0 ? readOnly : type == TargetType && !ForceFlag && !selfExtractor;
    if (link) {
      WriteLogLineStart(path);
      SetTextColor(kLightRed);
      WriteText("a link");
    } else if (unreadable) {
      WriteLogLineStart(path);
      SetTextColor(kLightRed);
      WriteText("error " + std::to_string(LastError));
    } else if (!skipped && type > 0 && JobLimit > 0 && !DryRunFlag) {
      // Its line comes whole when its job ends.
      QueueConversion(path);
    } else if (!skipped) {
      WriteLogLineStart(path);
      if (type <= 0 && selfExtractor) {
        SetTextColor(kLightRed);
        WriteText("self-extracting " + std::string(TypeNameList.View().substr(4 * SourceProgram.Type, 3)) +
                  ": -x converts it");
      } else if (type <= 0) {
        SetTextColor(kLightRed);
        WriteText("archive?");
      } else if (DryRunFlag) {
        // What would be converted: its format and size in bytes.
        SetTextColor(kYellow);
        WriteText(std::string(TypeNameList.View().substr(4 * type, 3)) + " " + std::to_string(SourceEntry.Size));
      } else {
        ConvertArchive();
      }
    }
    SetTextColor(kLightGrey);
    LastError = FindNext(SourceEntry);
  }
  if (JobLimit > 0) {
    std::int32_t end = LastError;
    // In a tree the folder's last jobs go on while the next is scanned.
    if (QueueFolderSet != 0) {
      StartQueuedConversions();
    } else {
      RunQueuedConversions();
    }
    LastError = end;
  }
}
