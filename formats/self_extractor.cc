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

// The whole file through reads where the listers ask, so that a large
// self-extractor is never held in memory. A read that fails ends at what it
// got, and leaves its code in failed.
codec::ReadAt FileReader(RecordFile& file, std::int32_t& failed) {
  return [&file, &failed](std::uint64_t offset, std::uint8_t* to, std::size_t n) {
    Bytes got = ReadAt(file, static_cast<std::int64_t>(offset), n);
    if (LastError != 0) failed = LastError;
    std::copy(got.begin(), got.end(), to);
    return got.size();
  };
}

// The first format whose archive the rule finds in the file and whose
// structure then covers the rest of it.
ProgramInFront CheckWhole(const codec::ReadAt& read, std::uint64_t size, bool zip, bool program) {
  ProgramInFront found;
  auto take = [&](ArchiveType type, std::optional<std::size_t> at,
                  codec::Listing (*list)(const codec::ReadAt&, std::uint64_t, std::uint64_t)) {
    if (found.Type == kNotRecognised && at && list(read, size, *at).ok()) {
      found.Type = type;
      found.Length = *at;
    }
  };
  if (zip) take(kZip, codec::FindZipBehindProgram(read, size), codec::ListZip);
  if (!program) return found;
  take(kRar, codec::FindRarBehindProgram(read, size), codec::ListRar);
  take(kArj, codec::FindArjBehindProgram(read, size), codec::ListArj);
  std::optional<std::size_t> lzh;
  if (auto at = codec::FindLzhBehindProgram(read, size)) lzh = *at;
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
  std::int32_t failed = 0;
  const codec::ReadAt read = FileReader(file, failed);
  const std::uint64_t length = static_cast<std::uint64_t>(size);
  bool candidate = zip;
  if (program && !candidate) {
    candidate = codec::FindRarBehindProgram(read, length) || codec::FindArjBehindProgram(read, length) ||
                codec::FindLzhBehindProgram(read, length);
  }
  LastError = failed;
  if (LastError != 0 || !candidate) return none;
  ProgramInFront found = CheckWhole(read, static_cast<std::uint64_t>(size), zip, program);
  LastError = failed;
  if (LastError != 0) return none;
  if (blank && found.Length != 0) {
    // Every byte in front of the archive, a block at a time.
    for (std::uint64_t at = 0; at < found.Length;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(found.Length - at, 64 * 1024));
      const Bytes block = ReadAt(file, static_cast<std::int64_t>(at), n);
      if (LastError != 0 || block.size() != n) return none;
      if (std::any_of(block.begin(), block.end(), [](std::uint8_t b) { return b != 0; })) return none;
      at += n;
    }
  }
  return found;
}
