// The name rule as a table: each code page and flag, and bytes a page does
// not define kept as they are.
#include "archiver/codecs/names.h"

#include <gtest/gtest.h>

namespace codec {
namespace {

// Checks the name conversions against literal bytes and expected UTF-8, covering both the decoded
// results and the input that must be kept raw or refused. Code page decoding runs from a table of
// cases, UTF-16 from small byte arrays, and the CP437 encoder by decoding its output again and
// comparing it with the name it started from. The tests share no state and can run in any order.
TEST(NameFromCodePage, DecodesEachPageAndKeepsWhatItDoesNotDefine) {
  struct Case {
    const char* name;
    std::string bytes;
    CodePage page;
    std::string expected;
  } const cases[] = {
      {"ascii is ascii everywhere", "READ.ME", CodePage::kCp866, "READ.ME"},
      {"cp437 letters", "Z\x81rich \x9B", CodePage::kCp437, "Z\u00fcrich \u00a2"},
      {"cp437 box drawing", "\xC9\xCD", CodePage::kCp437, "\u2554\u2550"},
      {"cp850 differs from cp437", "\x9B\xD1", CodePage::kCp850, "\u00f8\u00d0"},
      {"cp866 cyrillic", "\x8F\xE0\xA8\xA2\xA5\xE2", CodePage::kCp866, "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"cp1252 quotes", "\x93x\x94", CodePage::kCp1252, "\u201cx\u201d"},
      {"cp1252 undefined byte kept", "a\x81z", CodePage::kCp1252, "a\x81z"},
      {"latin1", "\xE9", CodePage::kLatin1, "\u00e9"},
      {"as stored keeps every byte", "\xFF\x81.txt", CodePage::kAsStored, "\xFF\x81.txt"},
      {"cp932 kanji", "\x8A\xBF\x8E\x9A.txt", CodePage::kCp932, "\u6f22\u5b57.txt"},
      {"cp932 second byte 0x5C", "\x95\x5C.txt", CodePage::kCp932, "\u8868.txt"},
      {"cp932 half-width katakana", "\xB1", CodePage::kCp932, "\uff71"},
      {"cp932 undefined pair kept whole", "\x85\x40x", CodePage::kCp932, "\x85\x40x"},
      {"cp932 lead byte at the end kept", "a\x8A", CodePage::kCp932, "a\x8A"},
      {"cp932 undefined single byte kept", "\xFD", CodePage::kCp932, "\xFD"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, which would otherwise show only the two strings.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameFromCodePage(c.bytes, c.page), c.expected);
  }
}

TEST(NameFromUtf16, DecodesPairsAndRefusesBrokenText) {
  const std::uint8_t plain[] = {0xE4, 0x00, 0x2E, 0x00, 0x74, 0x00};
  // Comparing the optional with a literal also fails when it is empty, so no separate check for a
  // value is needed.
  EXPECT_EQ(NameFromUtf16(ByteView(plain, sizeof plain)), "\u00e4.t");
  const std::uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(NameFromUtf16(ByteView(pair, sizeof pair)), "\U0001F600");
  const std::uint8_t odd[] = {0x41, 0x00, 0x42};
  EXPECT_FALSE(NameFromUtf16(ByteView(odd, sizeof odd)));
  // The high surrogate D83D is followed by 0041, a plain letter and not a low surrogate.
  const std::uint8_t lone[] = {0x3D, 0xD8, 0x41, 0x00};
  EXPECT_FALSE(NameFromUtf16(ByteView(lone, sizeof lone)));
  const std::uint8_t zero[] = {0x41, 0x00, 0x00, 0x00};
  EXPECT_FALSE(NameFromUtf16(ByteView(zero, sizeof zero)));
}

TEST(CodePageIds, NameTheirTablesAndHosts) {
  EXPECT_EQ(CodePageFromId(932), CodePage::kCp932);
  EXPECT_EQ(CodePageFromId(65001), CodePage::kAsStored);
  EXPECT_EQ(CodePageFromId(866), CodePage::kCp866);
  EXPECT_FALSE(CodePageFromId(950));
  for (unsigned host : {0u, 6u, 11u, 14u}) EXPECT_EQ(ZipHostCodePage(host), CodePage::kCp437) << host;
  // 10 lies between the listed hosts 6 and 11, so a range test in place of the four separate
  // values would fail here.
  for (unsigned host : {3u, 19u, 10u}) EXPECT_EQ(ZipHostCodePage(host), CodePage::kAsStored) << host;
}

TEST(NameToCp437, StoresWhatReadsBackAndRefusesTheRest) {
  for (std::string name : {"plain.txt", "Z\u00fcrich/\u00c7a \u00e9t\u00e9", "\u2554\u2550\u03b1\u00df"}) {
    SCOPED_TRACE(name);
    const std::optional<std::string> stored = NameToCp437(name);
    // ASSERT ends the test on failure, so the line below never dereferences an empty optional.
    ASSERT_TRUE(stored);
    EXPECT_EQ(NameFromCodePage(*stored, CodePage::kCp437), name);
  }
  EXPECT_FALSE(NameToCp437("\u65e5\u672c.txt"));  // no CP437 byte
  // U+0160 has a byte in CP1252, 0x8A, but none in CP437.
  EXPECT_FALSE(NameToCp437("\u0160.txt"));
  // Stored unchanged, the byte 0xFF would read back through CP437 as U+00A0, a different name. The
  // three letters before it are already converted when the refusal comes, and are dropped with it.
  EXPECT_FALSE(NameToCp437("raw\xFF"));  // not UTF-8: it could not read back as itself
}

}  // namespace
}  // namespace codec
