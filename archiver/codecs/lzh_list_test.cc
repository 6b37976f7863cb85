// The LZH lister against the samples (header levels 0 to 3), archives made by
// Debian's jlha, and fixtures built byte by byte.
#include <gtest/gtest.h>

#include <map>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/listing_support.h"
#include "archiver/codecs/listing_test_support.h"
#include "archiver/codecs/names.h"

namespace codec {
namespace {

TEST(LzhListing, Samples) {
  const Kind F = Kind::kFile, D = Kind::kDirectory, L = Kind::kLink;
  struct Case {
    const char* file;
    std::vector<Expected> entries;
  };
  const Case cases[] = {
      {"larc333_lz5.lzs", {{"GPL-2", F, 18092}}},
      // Level 1 from OS/2, with a DOS path.
      {"lh2_222_eas.lzh", {{"EAS/hello.txt", F, 420}, {"hello.txt", F, 14}, {"Apply-Ea.Cmd", F, 505}}},
      {"lh2_222_lh5.lzh", {{"gpl-2", F, 18092}}},
      {"lha213_lh5.lzh", {{"GPL-2", F, 18092}}},
      {"lha_os2_208_h3_lh5.lzh", {{"GPL-2", F, 18092}}},
      {"lha_unix114i_h2_lh6.lzh", {{"gpl-2", F, 18092}}},
      {"lharc113_lh1.lzh", {{"GPL-2", F, 18092}}},
      {"test_read_format_lha_lh7.lzh",
       {{"dir/", D, 0}, {"dir2/", D, 0}, {"dir2/symlink1", L, 0}, {"dir2/symlink2", L, 0}, {"file1", F, 60}, {"file2", F, 78}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = ReadSample(std::string("LZH/") + c.file);
    // GTEST_SKIP returns from the whole test, so one absent sample also leaves out the cases after
    // it and the checks below the loop.
    if (!bytes) GTEST_SKIP() << "samples missing";
    Listing listing = ListLzh(*bytes);
    ASSERT_TRUE(listing.ok()) << listing.error;
    ASSERT_EQ(listing.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      SCOPED_TRACE(c.entries[i].name);
      EXPECT_EQ(listing.entries[i].name, c.entries[i].name);
      EXPECT_EQ(listing.entries[i].kind, c.entries[i].kind);
      EXPECT_EQ(listing.entries[i].size, c.entries[i].size);
      // ListLzh copies the 16-bit CRC whatever the kind of member, so directories and links have
      // one here too, while it never sets crc32.
      EXPECT_TRUE(listing.entries[i].crc16.has_value());
      EXPECT_FALSE(listing.entries[i].crc32.has_value());
    }
  }
  // The loop above has already read this sample and the two opened below, or the test was skipped,
  // so the optionals are dereferenced unchecked.
  auto lh7 = ReadSample("LZH/test_read_format_lha_lh7.lzh");
  Listing links = ListLzh(*lh7);
  EXPECT_EQ(links.entries[2].target, "../file1");
  EXPECT_EQ(links.entries[3].target, "../file2");
  // Level 0 keeps a DOS time; level 2 a Unix time, turned into a local DOS one.
  auto level0 = ReadSample("LZH/lharc113_lh1.lzh");
  // The date sits in the high half: 0x3c21 is year 30 after 1980, month 1, day 1. The low half, 0,
  // is midnight.
  EXPECT_EQ(ListLzh(*level0).entries[0].dos_time, 0x3c210000u);
  auto level2 = ReadSample("LZH/lha_unix114i_h2_lh6.lzh");
  EXPECT_EQ(ListLzh(*level2).entries[0].dos_time, DosTimeFromUnix(0x4b3d3b00));
}

// What Debian's jlha writes at each header level, listed back exactly; it
// stores the directories itself.
TEST(LzhListing, WhatJlhaWrote) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::map<std::string, std::string> files = {
      {"in/with blank.txt", "some words\n"},
      {"in/\xc3\xbcnic\xc3\xb6" "de.txt", std::string(5000, 'u')},
      {"in/empty.dat", ""},
      {"in/sub/deeper/inner.txt", "inner\n"},
  };
  for (const auto& [name, contents] : files) folder.Write(name, contents);
  for (const char* level : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("level ") + level);
    std::string archive = std::string("out") + level + ".lzh";
    // jlha runs inside "in", so the stored names lack that prefix, and the archive goes one folder
    // up, where the * does not pick it up.
    ASSERT_EQ(folder.Run(std::string("sh -c 'cd in && jlha a") + level + " ../" + archive + " *'"), 0);
    Listing listing = ListLzh(folder.Read(archive));
    ASSERT_TRUE(listing.ok()) << listing.error;
    // The bytes 0xFC and 0xF6 become other characters under CP437 at level 0 and stay bare bytes
    // at levels 1 and 2. The literal is split because d and e are hex digits and would be drawn
    // into the escape before them.
    const std::string odd = NameFromCodePage("\xfcnic\xf6" "de.txt",
                                             std::string(level) == "0" ? CodePage::kCp437 : CodePage::kAsStored);
    // Entries are looked up by name, so the order jlha stored them in does not matter. The
    // pointers hold because listing outlives the map and is not changed meanwhile.
    std::map<std::string, const ListedEntry*> by_name;
    for (const ListedEntry& entry : listing.entries) by_name[entry.name] = &entry;
    for (const auto& [name, contents] : files) {
      SCOPED_TRACE(name);
      // jlha stores names in ISO-8859-1 whatever the locale says; the listing
      // reads a level-0 name, which only DOS systems wrote, as CP437, the
      // others as stored.
      std::string stored = name.substr(3) == "\xc3\xbcnic\xc3\xb6" "de.txt" ? odd : name.substr(3);
      // operator[] adds a null pointer for a name the listing lacks; the next line then ends the
      // test before the pointer is used.
      const ListedEntry* entry = by_name[stored];
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->kind, Kind::kFile);
      EXPECT_EQ(entry->size, contents.size());
      EXPECT_EQ(entry->crc16, Crc16(View(contents)));
      // The files were written during this test, so no exact time can be expected.
      EXPECT_NE(entry->dos_time, 0u);
    }
    for (const ListedEntry& entry : listing.entries) {
      // Whatever is not a file written above must be a directory that jlha added, such as sub. The
      // odd name needs its own exception because it differs from its key in files.
      if (!files.count("in/" + entry.name) && entry.name != odd) {
        EXPECT_EQ(entry.kind, Kind::kDirectory) << entry.name;
      }
    }
  }
}

// A level-2 header with its header CRC, built field by field.
Bytes Level2(const std::string& method, const std::string& dir, const std::string& file, std::string_view data,
             std::uint16_t mode = 0100644, std::size_t pad_to = 0) {
  // Starts with the size of the first extended header and ends with a zero size. A size counts the
  // type byte, the body and the two-byte size that follows, hence the 3 below: the name b.txt
  // gives 8.
  Bytes ext;
  auto add = [&](std::uint8_t type, std::string_view body) {
    Put16(ext, static_cast<std::uint16_t>(body.size() + 3));  // the size of this one, in the field before it
    ext.push_back(type);
    ext.insert(ext.end(), body.begin(), body.end());
  };
  // Two zero bytes hold the place of the header CRC. This header must come first, since crc_at
  // counts on its body being at bytes 27 and 28.
  add(0x00, std::string(2, '\0'));
  add(0x01, file);
  if (!dir.empty()) add(0x02, dir);
  add(0x50, std::string{static_cast<char>(mode & 0xFF), static_cast<char>(mode >> 8)});
  // The filler takes what is left after 24 base bytes, the headers so far, its own 3 bytes and the
  // closing 2: for PADDED and 256 that is 256 - 24 - 19 - 3 - 2 = 208. The condition keeps the
  // unsigned subtraction from wrapping, and with pad_to 0 there is no filler.
  if (pad_to > 24 + ext.size() + 3 + 2) add(0x7E, std::string(pad_to - 24 - ext.size() - 3 - 2, 'p'));
  Put16(ext, 0);
  Bytes h;
  // The fields up to the OS byte take 24 bytes, this one included, so the length covers the whole
  // header but not the data. That holds only for a method of five characters.
  Put16(h, static_cast<std::uint16_t>(24 + ext.size()));
  h.insert(h.end(), method.begin(), method.end());
  Put32(h, static_cast<std::uint32_t>(data.size()));
  Put32(h, static_cast<std::uint32_t>(data.size()));
  Put32(h, 771681600);  // 1994-06-15 12:00 UTC
  h.push_back(0x20);
  h.push_back(2);
  Put16(h, Crc16(View(data)));
  h.push_back('U');
  // The first extended header's size sits in the base header.
  h.insert(h.end(), ext.begin(), ext.end());
  const std::size_t crc_at = 26 + 1;
  // The CRC is taken while its own field is still zero and before the data is appended, then
  // stored low byte first.
  std::uint16_t crc = Crc16(h);
  h[crc_at] = static_cast<std::uint8_t>(crc);
  h[crc_at + 1] = static_cast<std::uint8_t>(crc >> 8);
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

// A level-0 header with its checksum byte.
Bytes Level0(const std::string& name, std::string_view data) {
  Bytes h = {0, 0, '-', 'l', 'h', '0', '-'};
  Put32(h, static_cast<std::uint32_t>(data.size()));
  Put32(h, static_cast<std::uint32_t>(data.size()));
  Put32(h, 0x1CCF6000);
  h.push_back(0x20);
  h.push_back(0);
  h.push_back(static_cast<std::uint8_t>(name.size()));
  h.insert(h.end(), name.begin(), name.end());
  Put16(h, Crc16(View(data)));
  // The length leaves out itself and the checksum, so it is 22 plus the name: 29 for ONE.TXT. It
  // must fit one byte, which limits a name to 233 characters.
  h[0] = static_cast<std::uint8_t>(h.size() - 2);
  std::uint8_t sum = 0;
  // The sum, modulo 256, starts after its own byte and takes in the name and data CRC, so it has
  // to come after every other header field is set.
  for (std::size_t i = 2; i < h.size(); ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
  h[1] = sum;
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

Bytes Join(std::initializer_list<Bytes> parts, bool end_mark = true) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  if (end_mark) out.push_back(0);
  return out;
}

TEST(LzhListing, FixtureEntries) {
  // A header whose size is 256 starts with a 0 byte like the end mark.
  const Bytes padded = Level2("-lh0-", "", "PADDED", "pad", 0100644, 256);
  ASSERT_EQ(padded[0], 0);
  // Covers a repeated name that must stay two entries, a backslash that separates in a level-0
  // name but is kept in the Unix one, a directory with no file name, and a link, marked by mode
  // 0120777, with its target after the "|".
  const Bytes archive = Join({
      Level0("SAME.TXT", "one"),
      Level0("SAME.TXT", "two!"),
      Level0("SUBDIR\\INNER.TXT", "dos path"),
      Level2("-lhd-", "dir\xff" "sub\xff", "", ""),
      Level2("-lh0-", "dir\xff", "back\\slash", "unix name"),
      Level2("-lhd-", "dir\xff", "link|../target", "", 0120777),
      padded,
      Level0("LAST", "z"),
  });
  for (bool with_end_mark : {true, false}) {
    SCOPED_TRACE(with_end_mark ? "end mark" : "no end mark");
    // The end mark is the last byte, so dropping it must leave the same eight entries.
    Listing listing = ListLzh(with_end_mark ? archive : Bytes(archive.begin(), archive.end() - 1));
    ASSERT_TRUE(listing.ok()) << listing.error;
    const std::vector<Expected> expected = {
        {"SAME.TXT", Kind::kFile, 3},      {"SAME.TXT", Kind::kFile, 4},         {"SUBDIR/INNER.TXT", Kind::kFile, 8},
        {"dir/sub/", Kind::kDirectory, 0}, {"dir/back\\slash", Kind::kFile, 9}, {"dir/link", Kind::kLink, 0},
        {"PADDED", Kind::kFile, 3},        {"LAST", Kind::kFile, 1},
    };
    ASSERT_EQ(listing.entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(listing.entries[i].name, expected[i].name);
      EXPECT_EQ(listing.entries[i].kind, expected[i].kind);
      EXPECT_EQ(listing.entries[i].size, expected[i].size);
    }
    EXPECT_EQ(listing.entries[5].target, "../target");
    EXPECT_EQ(listing.entries[1].crc16, Crc16(View("two!")));
    EXPECT_EQ(listing.entries[0].dos_time, 0x1CCF6000u);
    EXPECT_EQ(listing.entries[4].dos_time, DosTimeFromUnix(771681600));
  }
}

TEST(LzhListing, DamageIsAnError) {
  const Bytes first = Level0("ONE.TXT", std::string(300, 'a'));
  const Bytes second = Level2("-lh0-", "", "TWO.TXT", "b");
  const Bytes good = Join({first, second});
  ASSERT_TRUE(ListLzh(good).ok());
  // XOR with a nonzero value is sure to change the byte: level 2 with 0x07 becomes 5, and the
  // extended size 5 with 0x40 becomes 69, more than the 46-byte header holds.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] ^= value;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"cut inside member data", Bytes(good.begin(), good.begin() + 100)},
      {"cut inside a header", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(first.size()) + 10)},
      {"level-0 checksum wrong", with(10, 0x01)},
      {"level-2 header CRC wrong", with(first.size() + 30, 0x01)},
      {"unknown level", with(first.size() + 20, 0x07)},
      {"extended header runs past its header", with(first.size() + 24, 0x40)},
      {"nothing like a header", Bytes(64, 'x')},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing listing = ListLzh(c.bytes);
    EXPECT_FALSE(listing.ok());
    // Damage in TWO.TXT must not leave ONE.TXT listed: an error comes without entries.
    EXPECT_TRUE(listing.entries.empty());
  }
}

// The headers and data up to the end mark must make up the whole file.
TEST(LzhListing, EveryByteIsAccountedFor) {
  auto error_of = [](ByteView archive) { return ListLzh(archive).error; };
  for (const char* file : {"LZH/lha213_lh5.lzh", "LZH/lharc113_lh1.lzh", "LZH/test_read_format_lha_lh7.lzh",
                           "LZH/lha_os2_208_h3_lh5.lzh"}) {
    auto bytes = ReadSample(file);
    if (!bytes) GTEST_SKIP() << "samples missing";
    ExpectEveryByteAccountedFor(file, *bytes, error_of);
  }
  auto sfx = ReadSample("LZH/lha213_sfx.exe");
  ExpectStubInFront(ListLzh(*sfx), 1636);
  ExpectEveryByteAccountedFor("fixture", Join({Level0("A.TXT", "alpha"), Level2("-lh0-", "", "b.txt", "beta")}),
                              error_of);
  // Without its end mark an archive may be followed by padding, but not by
  // bytes that are no header (two such archives in one are simply one).
  Bytes unmarked = Join({Level0("A.TXT", "alpha")}, false);
  Bytes padded = unmarked;
  // 1,023 bytes of fill still pass as padding; with one byte more, as in junk below, the same fill
  // is an error.
  padded.insert(padded.end(), 1023, 0x1A);
  EXPECT_EQ(error_of(padded), "");
  Bytes junk = unmarked;
  junk.insert(junk.end(), 1024, 0x1A);
  EXPECT_NE(error_of(junk), "");
}

TEST(LzhListing, SurvivesMutation) {
  // This archive needs no sample, so there is one input even where the sample files are absent.
  std::vector<Bytes> inputs = {Join({Level0("A.TXT", "alpha"), Level2("-lhd-", "d\xff", "", "")})};
  for (const char* file : {"LZH/test_read_format_lha_lh7.lzh", "LZH/lh2_222_eas.lzh", "LZH/lha_os2_208_h3_lh5.lzh"})
    if (auto bytes = ReadSample(file)) inputs.push_back(*bytes);
  for (const Bytes& input : inputs)
    MutateAndRead(input, [](ByteView b) { return ListAsRead(ListLzh, b); }, 20000);
}

}  // namespace
}  // namespace codec
