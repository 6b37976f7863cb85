// The rule that turns bytes outside an archive's structure into damage.
#include "archiver/codecs/coverage.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace codec {
namespace {

// Runs UncoveredBytes over a table of covered ranges and compares the whole line it returns, where
// an empty one means nothing is missing. The rows share three archives: 100 bytes of text, and the
// same text with a short or an overlong tail of padding bytes. GroupedNumber is checked on its own
// at the end.
TEST(Coverage, UncoveredBytesAreNamedByCountAndOffset) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  Bytes text(100, 'x');
  Bytes padded = text;
  padded.insert(padded.end(), {0x1A, 0x00, 0x1A});
  Bytes long_tail = text;
  long_tail.insert(long_tail.end(), 1500, 0x1A);
  const struct {
    const char* name;
    // A reference, so the vectors above must outlive the table and stay unchanged while it is
    // used.
    const Bytes& archive;
    Ranges covered;
    const char* error;
  } kCases[] = {
      {"whole, in pieces out of order and overlapping", text, {{60, 40}, {0, 30}, {20, 45}}, ""},
      {"a range past the end counts up to the end", text, {{0, 90}, {90, 500}}, ""},
      {"bytes in front", text, {{3, 97}}, "3 bytes at offset 0 are not part of the archive"},
      {"one byte between", text, {{0, 50}, {51, 49}}, "1 byte at offset 50 is not part of the archive"},
      {"the first gap is named", text, {{0, 10}, {20, 10}, {40, 60}},
       "10 bytes at offset 10 are not part of the archive"},
      {"bytes after the end", text, {{0, 64}}, "36 bytes at offset 64 are not part of the archive"},
      {"mixed 0x1A and 0x00 padding", padded, {{0, 100}}, ""},
      {"padding is no padding in front of a member", padded, {{0, 50}, {60, 43}},
       "10 bytes at offset 50 are not part of the archive"},
      {"a block of padding or more", long_tail, {{0, 100}}, "1,500 bytes at offset 100 are not part of the archive"},
      {"nothing covered", text, {}, "100 bytes at offset 0 are not part of the archive"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Coverage covered;
    // Ranges go in just as the row lists them, so the first row also proves that UncoveredBytes
    // sorts them itself: {60, 40} comes before {0, 30}.
    for (const auto& [offset, length] : c.covered) covered.Cover(offset, length);
    EXPECT_EQ(UncoveredBytes(c.archive, covered), c.error);
  }
  EXPECT_EQ(GroupedNumber(1234567), "1,234,567");
  EXPECT_EQ(GroupedNumber(999), "999");
}

}  // namespace
}  // namespace codec
