// The window the directory listers read through, their cover check, and
// time conversion.
#include "archiver/codecs/listing_support.h"

#include <cstring>
#include <ctime>

#include "archiver/codecs/crc.h"

namespace codec {
namespace {

// What one read brings in when a view lies outside the window: enough that
// a walk over small headers and a signature search read the archive in few
// calls.
constexpr std::size_t kWindow = 256 * 1024;

}  // namespace

ByteView ArchiveWindow::At(std::uint64_t offset, std::size_t n) {
  // Past this test size_ - offset can't wrap, so the clamp below is sound.
  if (offset >= size_) return {};
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  // Compared by subtraction, so a huge offset can't overflow the sum and pass as inside the
  // window.
  if (offset >= start_ && offset - start_ <= buffer_.size() && buffer_.size() - (offset - start_) >= n)
    return ByteView(buffer_.data() + (offset - start_), n);
  // The window starts at offset and runs forward: asking 30 bytes at 1000 of a large archive loads
  // 1000 to 263143, which also serves a later view at 200000.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, kWindow), size_ - offset));
  buffer_.resize(want);
  const std::size_t got = read_(offset, buffer_.data(), want);
  // After a short read the buffer shrinks to what arrived, so later hits never serve bytes that
  // were not read.
  buffer_.resize(std::min(got, want));
  start_ = offset;
  return ByteView(buffer_.data(), std::min(n, buffer_.size()));
}

Bytes ArchiveWindow::Copy(std::uint64_t offset, std::size_t n) {
  const ByteView view = At(offset, n);
  return Bytes(view.begin(), view.end());
}

bool ArchiveWindow::Holds(std::uint64_t offset, std::string_view what) {
  const ByteView view = At(offset, what.size());
  return view.size() == what.size() && std::memcmp(view.data(), what.data(), what.size()) == 0;
}

std::optional<std::uint32_t> ArchiveWindow::Crc32Of(std::uint64_t offset, std::uint64_t n, std::uint32_t crc) {
  while (n > 0) {
    const ByteView view = At(offset, static_cast<std::size_t>(std::min<std::uint64_t>(n, kWindow)));
    // An empty view with bytes still due means the end or a failed read; without this exit the
    // loop would never finish.
    if (view.empty()) return std::nullopt;
    crc = Crc32(view, crc);
    offset += view.size();
    n -= view.size();
  }
  return crc;
}

std::string UncoveredInArchive(const ReadAt& read, std::uint64_t size, const Coverage& covered,
                               std::uint64_t program) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges = covered.ranges();
  std::sort(ranges.begin(), ranges.end());
  if (program != 0) {
    const std::uint64_t lowest = ranges.empty() ? size : ranges.front().first;
    if (lowest != program) return NotBehindProgram(program, lowest);
    // The program's own range goes in front; as the lowest range starts right behind it, the order
    // stays sorted.
    ranges.insert(ranges.begin(), {0, static_cast<std::size_t>(program)});
  }
  std::uint64_t reached = 0;
  for (const auto& [offset, length] : ranges) {
    if (offset >= size) break;
    if (offset > reached) return UncoveredRun(reached, offset - reached);
    // Overlapping ranges never move reached back: (0, 100), (50, 20), (100, 30) give 100, 100,
    // 130. The length is clipped at the archive's end, so the sum can't overflow.
    reached = std::max<std::uint64_t>(reached, offset + std::min<std::uint64_t>(length, size - offset));
  }
  if (reached >= size) return "";
  if (size - reached < kPaddingLimit) {
    Bytes tail(static_cast<std::size_t>(size - reached));
    // A tail that can't be read whole counts as uncovered.
    if (read(reached, tail.data(), tail.size()) == tail.size() && IsTransferPadding(tail)) return "";
  }
  return UncoveredRun(reached, size - reached);
}

std::uint32_t DosTimeFromUnix(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return 0;
  // 1994-06-15 packs as 14 << 9 | 6 << 5 | 15 = 0x1CCF. Day and month start at 1, so no real date
  // yields the 0 that means failure.
  std::uint32_t date = static_cast<std::uint32_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  std::uint32_t time = static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return date << 16 | time;
}

std::uint32_t UnixTimeFromDos(std::uint32_t dos_time) {
  // Month and day 0 would otherwise be normalised by mktime to 30 November 1979.
  if (dos_time == 0) return 0;
  std::tm tm{};
  tm.tm_year = static_cast<int>(dos_time >> 25) + 80;
  tm.tm_mon = static_cast<int>((dos_time >> 21) & 0x0F) - 1;
  tm.tm_mday = static_cast<int>((dos_time >> 16) & 0x1F);
  tm.tm_hour = static_cast<int>((dos_time >> 11) & 0x1F);
  tm.tm_min = static_cast<int>((dos_time >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>(dos_time & 0x1F) * 2;
  // Lets mktime work out whether daylight saving applied on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // The test below zero also catches mktime's failure value of -1.
  if (t < 0 || t > 0xFFFFFFFF) return 0;
  return static_cast<std::uint32_t>(t);
}

}  // namespace codec
