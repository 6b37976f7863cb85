// Self-extractors: a program with an archive behind it. Each format's rule
// says where its archive may begin; the format code of the archiver
// commands decides, so that konvat2 calls a file a self-extractor exactly
// when its unpack will accept the program in front.
#include "formats/self_extractor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "archiver/codecs/listing.h"
#include "archiver/codecs/lzh.h"
#include "common/error_state.h"
#include "host/files.h"
#include "host/io_result.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kEndRecordSearch = kEndRecordSize + 0xFFFF;
// In a file that does not begin like a program the end record is looked for
// in its last page alone, which holds it behind any short comment.
constexpr std::size_t kShortTail = 4096;
// What is held in memory at most for the check of the rest of the file;
// a larger file is not taken for a self-extractor.
constexpr std::int64_t kWholeFileBound = std::int64_t{1} << 30;

bool HasAt(std::string_view bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() && bytes.substr(at, text.size()) == text;
}

// count bytes from offset; fewer where the file ends. Leaves LastError.
Bytes ReadAt(RecordFile& file, std::int64_t offset, std::size_t count) {
  Bytes bytes(count);
  int got = 0;
  SeekRecord(file, offset);
  LastError = TakeIoResult();
  if (LastError == 0) {
    ReadRecords(file, bytes.data(), static_cast<int>(count), got);
    LastError = TakeIoResult();
    // A short read is the end of the file, no failure.
    if (LastError == 100) LastError = 0;
  }
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

bool HoldsEndRecord(const Bytes& tail) {
  for (std::size_t at = 0; at + 4 <= tail.size(); ++at) {
    if (tail[at] == 'P' && tail[at + 1] == 'K' && tail[at + 2] == 5 && tail[at + 3] == 6) return true;
  }
  return false;
}

codec::ByteView View(const Bytes& bytes) { return codec::ByteView(bytes.data(), bytes.size()); }

// The first format whose archive the rule finds in the file and whose
// structure then covers the rest of it.
ProgramInFront CheckWhole(const Bytes& whole, bool zip, bool program) {
  const codec::ByteView data = View(whole);
  ProgramInFront found;
  auto take = [&](ArchiveType type, std::optional<std::size_t> at, codec::Listing (*list)(codec::ByteView, std::size_t)) {
    if (found.Type == kNotRecognised && at && list(data, *at).ok()) {
      found.Type = type;
      found.Length = *at;
    }
  };
  if (zip) take(kZip, codec::FindZipBehindProgram(data), codec::ListZip);
  if (!program) return found;
  take(kRar, codec::FindRarBehindProgram(data), codec::ListRar);
  take(kArj, codec::FindArjBehindProgram(data), codec::ListArj);
  std::optional<std::size_t> lzh;
  if (auto at = codec::FindLzhBehindProgram(codec::ReadAtBytes(data), data.size())) lzh = *at;
  take(kLzh, lzh, codec::ListLzh);
  return found;
}

}  // namespace

bool BeginsLikeProgram(std::string_view head) {
  return HasAt(head, 0, "MZ") || HasAt(head, 0, "ZM") || HasAt(head, 0, "\x7f" "ELF") ||
         HasAt(head, 0, std::string_view("\0\0\x03\xF3", 4)) || HasAt(head, 0, "\x60\x1A") || HasAt(head, 0, "HU") ||
         HasAt(head, 0, "\xE9") || HasAt(head, 0, "\xEB");
}

ProgramInFront DetectSelfExtractor(std::string_view name) {
  ProgramInFront none;
  RecordFile file;
  OpenFileForReading(file, name);
  LastError = TakeIoResult();
  if (LastError != 0) return none;
  const std::int64_t size = file.Size;

  Bytes head = ReadAt(file, 0, 8);
  const bool program = LastError == 0 && BeginsLikeProgram(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
  bool zip = false;
  if (LastError == 0) {
    const std::size_t tail = static_cast<std::size_t>(std::min<std::int64_t>(size, program ? kEndRecordSearch : kShortTail));
    zip = HoldsEndRecord(ReadAt(file, size - static_cast<std::int64_t>(tail), tail));
  }
  bool candidate = zip;
  if (LastError == 0 && program && !candidate) {
    const std::size_t span = static_cast<std::size_t>(std::min<std::int64_t>(size, codec::kProgramRegion + 16));
    const Bytes prefix = ReadAt(file, 0, span);
    const codec::ByteView data = View(prefix);
    candidate = codec::FindRarBehindProgram(data) || codec::FindArjBehindProgram(data);
    if (!candidate) {
      // The LZH rule reads headers whole, which may reach past the prefix.
      const codec::ReadAt read = [&file](std::uint64_t offset, std::uint8_t* to, std::size_t n) {
        Bytes got = ReadAt(file, static_cast<std::int64_t>(offset), n);
        std::copy(got.begin(), got.end(), to);
        return got.size();
      };
      candidate = codec::FindLzhBehindProgram(read, static_cast<std::uint64_t>(size)).has_value();
    }
  }
  ProgramInFront found;
  if (LastError == 0 && candidate && size <= kWholeFileBound) {
    const Bytes whole = ReadAt(file, 0, static_cast<std::size_t>(size));
    if (LastError == 0 && whole.size() == static_cast<std::size_t>(size)) found = CheckWhole(whole, zip, program);
  }
  const std::int32_t failed = LastError;
  CloseRecordFile(file);
  TakeIoResult();
  LastError = failed;
  return failed == 0 ? found : none;
}
