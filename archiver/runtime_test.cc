// The failure line's escapes, and the last line of a tool's output.
#include "archiver/runtime.h"

#include <gtest/gtest.h>

namespace archiver {
namespace {

TEST(ArchiverRuntimeTest, ControlBytesAndStrayBytesAreShownEscaped) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\tb\nc\x1B[2J", "a\\x09b\\x0Ac\\x1B[2J"},
      {"gr\xC3\xBC\xC3\x9F" "e", "gr\xC3\xBC\xC3\x9F" "e"},  // UTF-8 stands
      {"csi\xC2\x9B" "2J", "csi\\xC2\\x9B2J"},               // a C1 control in UTF-8
      {"raw\x9B" "2J", "raw\\x9B2J"},                        // a C1 control as a byte
      {"latin\xFC" "x", "latin\\xFCx"},                      // no UTF-8
      {"cut\xE2\x82", "cut\\xE2\\x82"},                      // a sequence cut short
      {"del\x7F", "del\\x7F"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Escaped(c.in), c.out);
  }
}

TEST(ArchiverRuntimeTest, TheLastLineOfAToolCountsProgressOverwrites) {
  EXPECT_EQ(LastLine("first\nsecond\n\n  \n"), "second");
  EXPECT_EQ(LastLine("Extracting  10%\r Extracting 100%\rdisk full  \n"), "disk full");
  EXPECT_EQ(LastLine("ab\b\bxy"), "xy");
  EXPECT_EQ(LastLine(std::string(300, 'x')).size(), 160u);
  EXPECT_EQ(LastLine(""), "");
}

}  // namespace
}  // namespace archiver
