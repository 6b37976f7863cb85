// The rule that makes bytes outside an archive's structure damage.
#include "archiver/codecs/coverage.h"

#include <algorithm>

namespace codec {

// Finds the bytes of an archive that no recorded range reaches, and words the lines about them.
// UncoveredBehindProgram adds the program's own range and hands over to UncoveredBytes, which
// sweeps the sorted ranges, names the first gap and asks IsTransferPadding only about what follows
// the last range.
std::string GroupedNumber(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 1024, i = 1 leaves three,
    // giving 1,024.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool IsTransferPadding(ByteView tail) {
  return tail.size() < kPaddingLimit &&
         std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0x00 || b == 0x1A; });
}

std::string ByteCount(std::uint64_t n) {
  return GroupedNumber(static_cast<std::size_t>(n)) + (n == 1 ? " byte" : " bytes");
}

std::string UncoveredRun(std::uint64_t from, std::uint64_t n) {
  return ByteCount(n) + " at offset " + GroupedNumber(static_cast<std::size_t>(from)) + (n == 1 ? " is" : " are") +
         " not part of the archive";
}

std::string UncoveredBytes(ByteView archive, const Coverage& covered) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges = covered.ranges();
  std::sort(ranges.begin(), ranges.end());
  auto uncovered = [](std::size_t from, std::size_t to) {
    const std::size_t n = to - from;
    return ByteCount(n) + " at offset " + GroupedNumber(from) + (n == 1 ? " is" : " are") + " not part of the archive";
  };
  std::size_t reached = 0;
  for (const auto& [offset, length] : ranges) {
    if (offset >= archive.size()) break;
    if (offset > reached) return uncovered(reached, offset);
    // Clipping the length before adding keeps a huge one from overflowing: in 100 bytes, {90, 500}
    // reaches 90 + 10. The maximum matters where a range lies inside an earlier, longer one.
    reached = std::max(reached, offset + std::min(length, archive.size() - offset));
  }
  if (reached >= archive.size()) return "";
  return IsTransferPadding(archive.subspan(reached)) ? "" : uncovered(reached, archive.size());
}

std::string NotBehindProgram(std::uint64_t program, std::uint64_t start) {
  return "the archive begins at offset " + GroupedNumber(static_cast<std::size_t>(start)) + ", not behind the " +
         ByteCount(program) + " of the program in front";
}

std::string UncoveredBehindProgram(ByteView archive, const Coverage& covered, std::size_t program) {
  if (program == 0) return UncoveredBytes(archive, covered);
  std::size_t lowest = archive.size();
  // With no ranges at all, lowest stays the archive's size, so the archive is reported as not
  // behind the program unless the program fills it.
  for (const auto& range : covered.ranges()) lowest = std::min(lowest, range.first);
  if (lowest != program) return NotBehindProgram(program, lowest);
  Coverage with = covered;
  with.Cover(0, program);
  return UncoveredBytes(archive, with);
}

}  // namespace codec
