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

bool HoldsEndRecord(std::string_view tail) { return tail.find(std::string_view("PK\x05\x06", 4)) != std::string_view::npos; }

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

namespace {

// A program blanked out with zeros, as test suites keep self-extractors
// whose program they may not pass on: taken for one only when every byte in
// front of the archive is zero.
bool BeginsBlank(std::string_view head) {
  return !head.empty() && head.find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace

ProgramInFront FindSelfExtractor(RecordFile& file, std::int64_t size, std::string_view head, std::string_view tail) {
  ProgramInFront none;
  LastError = 0;
  const bool blank = !BeginsLikeProgram(head) && BeginsBlank(head);
  const bool program = BeginsLikeProgram(head) || blank;
  bool zip = HoldsEndRecord(tail);
  if (program && !zip && size > static_cast<std::int64_t>(tail.size())) {
    // A program may have a longer comment behind its end record.
    const std::size_t span = static_cast<std::size_t>(std::min<std::int64_t>(size, kEndRecordSearch));
    const Bytes end = ReadAt(file, size - static_cast<std::int64_t>(span), span);
    if (LastError != 0) return none;
    zip = HoldsEndRecord(std::string_view(reinterpret_cast<const char*>(end.data()), end.size()));
  }
  bool candidate = zip;
  if (program && !candidate) {
    const std::size_t span = static_cast<std::size_t>(std::min<std::int64_t>(size, codec::kProgramRegion + 16));
    const Bytes prefix = ReadAt(file, 0, span);
    if (LastError != 0) return none;
    const codec::ByteView data = View(prefix);
    candidate = codec::FindRarBehindProgram(data) || codec::FindArjBehindProgram(data);
    if (!candidate) {
      // The LZH rule reads headers whole, which may reach past the prefix.
      std::int32_t failed = 0;
      const codec::ReadAt read = [&file, &failed](std::uint64_t offset, std::uint8_t* to, std::size_t n) {
        Bytes got = ReadAt(file, static_cast<std::int64_t>(offset), n);
        if (LastError != 0) failed = LastError;
        std::copy(got.begin(), got.end(), to);
        return got.size();
      };
      candidate = codec::FindLzhBehindProgram(read, static_cast<std::uint64_t>(size)).has_value();
      LastError = failed;
      if (LastError != 0) return none;
    }
  }
  if (!candidate || size > kWholeFileBound) return none;
  const Bytes whole = ReadAt(file, 0, static_cast<std::size_t>(size));
  if (LastError != 0 || whole.size() != static_cast<std::size_t>(size)) return none;
  ProgramInFront found = CheckWhole(whole, zip, program);
  if (blank && std::any_of(whole.begin(), whole.begin() + static_cast<long>(found.Length),
                           [](std::uint8_t b) { return b != 0; })) {
    return none;
  }
  return found;
}
