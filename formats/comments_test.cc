// The comment exchange file as konvat2 reads it, which formats take which
// comments, and the differences the check names.
#include "formats/comments.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tests put this line in front of hand-written records to make whole exchange files, so the
// byte counts in each literal must match what follows them. Decoding and encoding are checked on
// such texts, while the room and difference tests fill ArchiveComments directly and compare the
// exact wording returned.
const std::string kFirst = "konvat2 comments 1\n";

TEST(DecodeCommentsTest, ReadsWhatTheCommandsWriteAndNothingElse) {
  ArchiveComments c;
  // The explicit length 6 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end after three bytes. The line feed inside shows that the length, not a line
  // end, bounds a comment.
  const std::string bytes("a\nb\0\x1A\xFF", 6);
  // Name and comment stand together without a separator: in "F 5 2" the first five bytes are
  // "z/B.X" and the next two "hi".
  ASSERT_TRUE(DecodeComments(kFirst + "A 6\n" + bytes + "\nF 5 2\nz/B.Xhi\nF 3 1\nA.Ty\n", c));
  EXPECT_EQ(c.Archive, bytes);
  // Sorted by name, whatever order the file had.
  ASSERT_EQ(c.Files.size(), 2u);
  EXPECT_EQ(c.Files[0], std::make_pair(std::string("A.T"), std::string("y")));
  EXPECT_EQ(c.Files[1], std::make_pair(std::string("z/B.X"), std::string("hi")));
  // c still holds the comments decoded above, so this passes only if decoding drops earlier
  // contents.
  ASSERT_TRUE(DecodeComments(kFirst, c));
  EXPECT_TRUE(c.Empty());
  // Encoded again, the same bytes, records in their order.
  ASSERT_TRUE(DecodeComments(kFirst + "F 5 2\nz/B.Xhi\nA 1\nx\n", c));
  // The archive record came last in the input but is written first.
  EXPECT_EQ(EncodeComments(c), kFirst + "A 1\nx\nF 5 2\nz/B.Xhi\n");

  // Each row breaks one rule. The ten-digit length still has the value 3 and fits "abc", so only
  // its number of digits can get it refused.
  const struct {
    const char* name;
    std::string text;
  } kRefused[] = {
      {"empty", ""},
      {"another first line", "konvat2 comments 2\n"},
      {"a length beyond the file", kFirst + "A 9\nabc\n"},
      {"a length short of the record", kFirst + "A 2\nabc\n"},
      {"no line feed after the bytes", kFirst + "A 3\nabc"},
      {"a sign in the length", kFirst + "A -3\nabc\n"},
      {"a length of ten digits", kFirst + "A 0000000003\nabc\n"},
      {"a length beyond any comment", kFirst + "A 999999999\n"},
      {"an unknown record", kFirst + "X 1\na\n"},
      {"two archive comments", kFirst + "A 1\na\nA 1\nb\n"},
      {"one name twice", kFirst + "F 1 1\nAa\nF 1 1\nAb\n"},
      {"an empty name", kFirst + "F 0 1\na\n"},
      {"a file record without its comment length", kFirst + "F 1\nA\n"},
  };
  for (const auto& r : kRefused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(DecodeComments(r.text, c));
  }
}

TEST(CommentRoomTest, TheFormatsThatHoldCommentsAndTheLineOfOneThatDoesNot) {
  ArchiveComments both;
  both.Archive = "about";
  both.Files = {{"sub/B.TXT", "of B"}};
  ArchiveComments filesOnly;
  filesOnly.Files = both.Files;
  for (ArchiveType type : {kArj, kZip, kZoo, kHpk, kPak}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(CommentTargetCannotHold(type, both), "");
  }
  EXPECT_EQ(CommentTargetCannotHold(kLzh, filesOnly), "");
  // With both kinds refused, the archive comment is named before that of a file.
  EXPECT_EQ(CommentTargetCannotHold(kLzh, both), "its archive comment");
  ArchiveComments archiveOnly;
  archiveOnly.Archive = both.Archive;
  EXPECT_EQ(CommentTargetCannotHold(kUc2, archiveOnly), "");
  EXPECT_EQ(CommentTargetCannotHold(kUc2, both), "the comment of sub/B.TXT");
  for (ArchiveType type : {kHyp, kArc, kRar, kSqz, kDwc}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(CommentTargetCannotHold(type, both), "its archive comment");
    EXPECT_EQ(CommentTargetCannotHold(type, filesOnly), "the comment of sub/B.TXT");
    EXPECT_EQ(CommentTargetCannotHold(type, ArchiveComments()), "");
  }
}

TEST(CompareCommentsTest, NamesTheFirstDifference) {
  ArchiveComments in;
  in.Archive = "about";
  in.Files = {{"A.TXT", "of A"}, {"sub/B.TXT", "of B"}};
  // Files stay sorted by name in each row. In the last one C.TXT meets sub/B.TXT at the second
  // place, and must be called added rather than sub/B.TXT missing.
  const struct {
    const char* name;
    std::string archive;
    std::vector<std::pair<std::string, std::string>> files;
    const char* difference;
  } kCases[] = {
      {"the same", "about", in.Files, ""},
      {"archive comment lost", "", in.Files, "missing archive comment"},
      {"archive comment changed", "About", in.Files, "changed archive comment"},
      {"file comment lost", "about", {{"sub/B.TXT", "of B"}}, "missing comment of A.TXT"},
      {"file comment changed", "about", {{"A.TXT", "of A"}, {"sub/B.TXT", "of b"}}, "changed comment of sub/B.TXT"},
      {"file comment added", "about", {{"A.TXT", "of A"}, {"C.TXT", "new"}, {"sub/B.TXT", "of B"}},
       "added comment of C.TXT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveComments back;
    back.Archive = c.archive;
    back.Files = c.files;
    EXPECT_EQ(CompareComments(in, back), c.difference);
  }
  // Nothing was packed here, so a comment that comes back counts as added, not changed.
  ArchiveComments back;
  back.Archive = "new";
  EXPECT_EQ(CompareComments(ArchiveComments(), back), "added archive comment");
}

}  // namespace
