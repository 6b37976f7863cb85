// Which bytes of an archive its own structure accounts for, and the one rule
// that turns the rest into damage: an unpack is complete only when headers,
// data, directories and end records cover the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archiver/codecs/codec.h"

namespace codec {

// The ranges a reader has walked, in any order; they may overlap (a
// directory and the member headers it points at).
class Coverage {
 public:
  void Cover(std::size_t offset, std::size_t length) {
    if (length != 0) ranges_.emplace_back(offset, length);
  }
  // From offset up to end, where end is past offset.
  void CoverUpTo(std::size_t offset, std::size_t end) {
    if (end > offset) Cover(offset, end - offset);
  }
  const std::vector<std::pair<std::size_t, std::size_t>>& ranges() const { return ranges_; }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;
};

// Transfer padding after an archive: a run of 0x00 or 0x1A bytes shorter
// than one 1,024-byte block.
constexpr std::size_t kPaddingLimit = 1024;

// Whether tail, all that follows an archive, is such padding; formats
// without an end marker stop reading at it.
bool IsTransferPadding(ByteView tail);

// "" when the covered ranges account for every byte of the archive but for
// transfer padding at its end; else one line naming the first uncovered run,
// "37 bytes at offset 1,024 are not part of the archive". Bytes in front of
// or between members are never padding.
std::string UncoveredBytes(ByteView archive, const Coverage& covered);

// The same where a self-extractor's program of program bytes stands in
// front: the archive's structure must begin exactly behind it, and the
// program is then the one run that needs no cover. program 0 is the rule
// above.
std::string UncoveredBehindProgram(ByteView archive, const Coverage& covered, std::size_t program);

// The line for an archive that does not begin where the program ends.
std::string NotBehindProgram(std::uint64_t program, std::uint64_t start);

// The same line for a run of n bytes at offset from, for readers that walk
// an archive through a read-at callback rather than its bytes.
std::string UncoveredRun(std::uint64_t from, std::uint64_t n);

// A number with thousands separators, as the lines about offsets show it.
std::string GroupedNumber(std::size_t n);

// "1 byte", "37 bytes", "1,024 bytes".
std::string ByteCount(std::uint64_t n);

}  // namespace codec
