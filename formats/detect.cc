// Recognising an archive's format by the first ten and the last three bytes
// of the file.
#include "formats/detect.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bounded_string.h"
#include "common/error_state.h"
#include "common/number_text.h"
#include "formats/self_extractor.h"
#include "host/files.h"
#include "host/io_result.h"
#include "host/search.h"

namespace {

constexpr int kHeadLength = 10;
constexpr int kTailLength = 3;

// One test of the signature list: the bytes at offset of the head (or of
// the tail) that must equal the signature.
struct Signature {
  bool InTail;
  std::size_t Offset;
  std::string_view Bytes;
  ArchiveType Type;
};

// In the order in which they are tried; the first match decides. The tail
// tests come first, so a trailer wins over any head. A stored first member
// of a Hyper archive begins "\x1aST"; it is tested beside "\x1aHP", before
// the ARC test claims every file that begins with 1A.
constexpr Signature kSignatures[] = {
    {true, 1, "\xFE", kPak},
    {true, 0, "DWC", kDwc},
    {false, 0, "\x60\xEA", kArj},
    {false, 2, "-lh?-", kLzh},  // and -lz?-, -pm?-: see IsLzhMethod
    {false, 0, "PK\x03\x04", kZip},
    {false, 0, "\x1aHP", kHyp},
    {false, 0, "\x1aST", kHyp},
    {false, 0, "\x1a", kArc},
    {false, 0, "Rar!", kRar},
    {false, 0, "UC2", kUc2},
    {false, 0, "ZOO", kZoo},
    {false, 0, "HLSQZ", kSqz},
    {false, 0, "HPAK", kHpk},
};

// The LZH family (LHarc, LHA, LArc, PMarc) has no signature of its own: every
// member header holds its method at offset 2, five bytes "-lh5-", "-lz5-",
// "-pm2-", that one test takes whole.
bool IsLzhMethod(std::string_view head) {
  if (head.size() < 7 || head[2] != '-' || head[6] != '-') return false;
  const std::string_view family = head.substr(3, 2);
  if (family != "lh" && family != "lz" && family != "pm") return false;
  const char c = head[5];
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

bool Matches(const Signature& s, std::string_view head, std::string_view tail) {
  if (s.Type == kLzh && !s.InTail) return IsLzhMethod(head);
  std::string_view area = s.InTail ? tail : head;
  return area.size() >= s.Offset + s.Bytes.size() && area.substr(s.Offset, s.Bytes.size()) == s.Bytes;
}

// Reads up to count bytes with one request; stops at the first byte that
// cannot be read. Returns the outcome of the read.
std::int32_t ReadBytes(RecordFile& file, int count, BoundedString<10>& into) {
  char buffer[kHeadLength];
  int got = 0;
  ReadRecords(file, buffer, count, got);
  std::int32_t code = TakeIoResult();
  into = std::string_view(buffer, static_cast<std::size_t>(got));
  return code;
}

// The detection proper, from the open of the file on; entry, when given, is
// the search entry whose open file is taken over. With program, a file that
// no signature names is looked at for a self-extractor too; its tail is then
// read whole in the one read of the last three bytes.
ArchiveType Detect(std::string_view name, SearchRec* entry, ProgramInFront* program) {
  if (name.empty()) {
    ErrorText = "Dateiname fehlt.";
    return kNotRecognised;
  }
  if (name.size() > Path::kBound) {
    LastError = kNameTooLong;
    ErrorText = NumberText(LastError) + ": Konnte Datei " + std::string(name) + " nicht \x94" "ffnen.";
    return kNotRecognised;
  }

  RecordFile file;
  if (entry != nullptr) {
    AdoptRecordFile(file, *entry, name, 1);
  } else {
    OpenRecordFile(file, name, 1);
  }
  LastError = TakeIoResult();
  if (LastError != 0) {
    // 0x94 is the "ö" of code page 437.
    ErrorText = NumberText(LastError) + ": Konnte Datei " + std::string(name) + " nicht \x94" "ffnen.";
    return kNotRecognised;
  }

  BoundedString<10> head;
  BoundedString<10> tail;
  std::string longTail;
  std::int64_t size = 0;
  LastError = ReadBytes(file, kHeadLength, head);
  if (LastError == 0) {
    size = RecordFileSize(file);
    LastError = TakeIoResult();
    // A file that begins like a program may have a ZIP archive behind it
    // with a comment; any other file is read no further than the end record
    // of one without much of a comment, so that the scan of many files that
    // are no archives stays as cheap as it was.
    const std::int64_t wanted = BeginsLikeProgram(head.View()) ? kSelfExtractorTail : kPlainFileTail;
    const std::int64_t tailLength = program == nullptr ? kTailLength : std::min<std::int64_t>(size, wanted);
    if (LastError == 0) {
      SeekRecord(file, size - std::max<std::int64_t>(tailLength, kTailLength));
      LastError = TakeIoResult();
    }
    if (LastError == 0 && program == nullptr) {
      LastError = ReadBytes(file, kTailLength, tail);
    } else if (LastError == 0) {
      longTail.resize(static_cast<std::size_t>(tailLength));
      int got = 0;
      ReadRecords(file, longTail.data(), static_cast<int>(tailLength), got);
      LastError = TakeIoResult();
      longTail.resize(static_cast<std::size_t>(got));
      tail = std::string_view(longTail).substr(longTail.size() - std::min<std::size_t>(longTail.size(), kTailLength));
    }
  }

  ArchiveType found = kNotRecognised;
  if (LastError == 0) {
    for (const Signature& s : kSignatures) {
      if (Matches(s, head.View(), tail.View())) {
        found = s.Type;
        break;
      }
    }
  }
  if (program != nullptr) *program = ProgramInFront();
  if (LastError == 0 && found == kNotRecognised && program != nullptr) {
    *program = FindSelfExtractor(file, size, head.View(), longTail);
    if (LastError != 0) *program = ProgramInFront();
  }

  CloseRecordFile(file);
  std::int32_t closed = TakeIoResult();
  if (LastError != 0) {
    ErrorText = NumberText(LastError) + ": Fehler beim Lesen von " + std::string(name) + ".";
    LastError = closed;
    return kNotRecognised;
  }

  LastError = 0;
  return found;
}

}  // namespace

ArchiveType DetectArchiveType(std::string_view name) { return Detect(name, nullptr, nullptr); }

ArchiveType DetectArchiveTypeOfEntry(SearchRec& entry, std::string_view name, ProgramInFront* program) {
  return Detect(name, &entry, program);
}
