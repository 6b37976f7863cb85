// The shared types: bounded strings cut whatever is stored into them, and
// the decimal text of codes.
#include <gtest/gtest.h>

#include <string>

#include "common/bounded_string.h"
#include "common/number_text.h"

TEST(BoundedStringTest, AssignmentAndConcatenationAreCutToTheBound) {
  BoundedString<4> name = "ZIPPY";
  EXPECT_EQ(name.Str(), "ZIPP");
  name = "AB";
  name += "CDEF";
  EXPECT_EQ(name.Str(), "ABCD");
  name += 'X';
  EXPECT_EQ(name.Str(), "ABCD");

  BoundedString<10> head = std::string(300, 'h');
  EXPECT_EQ(head.Size(), 10u);
  BoundedString<255> path = std::string(250, 'p');
  path = path + "/file.zip";
  EXPECT_EQ(path.Size(), 255u);
  EXPECT_EQ(path.Str().substr(250), "/file");

  // Storing a longer bounded string into a shorter one cuts as well.
  BoundedString<12> unwanted;
  unwanted = BoundedString<255>("VERYLONGNAME.TXT");
  EXPECT_EQ(unwanted.Str(), "VERYLONGNAME");
}

TEST(BoundedStringTest, KeepsEveryByteValue) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  BoundedString<255> all = bytes;
  EXPECT_EQ(all.Str(), bytes.substr(0, 255));
}

TEST(NumberTextTest, Cases) {
  const struct {
    std::int32_t n;
    const char* text;
  } kCases[] = {
      {0, "0"}, {2, "2"}, {100, "100"}, {-1, "01"}, {-9, "09"}, {-10, "10"},
      {-206, "206"}, {2147483647, "2147483647"}, {-2147483647 - 1, "2147483648"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(NumberText(c.n), c.text);
  }
}
