// LZH reader: a described byte layout, the samples of every level and
// method, names, links and comments, where the structure ends, damage, the
// bounded pieces of a streamed member, and mutations.
#include "archiver/codecs/lzh.h"

#include <gtest/gtest.h>

#include <set>

#include <string>
#include <string_view>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/listing_support.h"

namespace codec {
namespace {

std::optional<Bytes> Sample(const std::string& name) { return ReadSample(name); }

// Two level-2 members, "-lh0-" and "-lh5-", then the end mark: 133 bytes.
Bytes Described() {
  // The first header is 0x38 = 56 bytes with 12 bytes of data behind it. The second starts at 68,
  // is 0x34 = 52 bytes long and has its 12 packed bytes at 120 to 131. The end mark is byte 132.
  // The damage and end tests below use these offsets, so a changed byte here means recounting
  // there.
  return FromHex(
      "38 00 2d 6c 68 30 2d 0c 00 00 00 0c 00 00 00 25 7d 93 65 20 02 86 33 55 05 00 00 47 75 0d 00 01"
      "73 74 6f 72 65 64 2e 74 78 74 05 00 50 a4 81 07 00 51 00 00 00 00 00 00 48 65 6c 6c 6f 2c 20 4c"
      "5a 48 21 0a 34 00 2d 6c 68 35 2d 0c 00 00 00 21 00 00 00 25 7d 93 65 20 02 9f 1b 55 05 00 00 97"
      "e8 09 00 01 61 62 2e 74 78 74 05 00 50 a4 81 07 00 51 00 00 00 00 00 00 00 04 28 49 31 c9 d8 88"
      "d8 80 16 c0 00");
}

// A link's data is its target, so this serves for the contents of a file and for where a link
// points.
std::string Text(const Member& m) { return std::string(m.data.begin(), m.data.end()); }

TEST(LzhRead, DescribedArchive) {
  const Bytes archive = Described();
  ASSERT_EQ(archive.size(), 133u);
  // The directory pass alone gives places and header facts. ReadLzh, further down, is given the
  // same bytes and returns the decoded members.
  const LzhArchive directory = ReadLzhDirectory(ReadAtBytes(archive), archive.size());
  ASSERT_TRUE(directory.ok()) << directory.error;
  EXPECT_EQ(directory.start, 0u);
  // The end counts the end mark, so here it equals the size of the archive.
  EXPECT_EQ(directory.end, 133u);
  ASSERT_EQ(directory.entries.size(), 2u);
  const LzhEntry& stored = directory.entries[0];
  EXPECT_EQ(stored.name, "stored.txt");
  EXPECT_EQ(std::string(stored.method), "-lh0-");
  EXPECT_EQ(stored.level, 2);
  EXPECT_EQ(stored.os, 'U');
  // The entry keeps the whole mode word, kind of file included; the Member checked at the end of
  // this test has only the permission bits, 0644.
  EXPECT_EQ(stored.unix_mode, 0100644u);
  EXPECT_EQ(stored.crc, 0x3386);
  // Offsets count from the start of the input, and the data follows its header directly, so this
  // is the header's own length.
  EXPECT_EQ(stored.data_at, 56u);

  const ReadResult read = ReadLzh(archive);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.members.size(), 2u);
  EXPECT_EQ(Text(read.members[0]), "Hello, LZH!\n");
  EXPECT_EQ(read.members[1].name, "ab.txt");
  std::string ab;
  // 32 letters and a newline make the 33 bytes (0x21) that the second header gives as original
  // size, from 12 packed ones.
  for (int i = 0; i < 16; ++i) ab += "AB";
  EXPECT_EQ(Text(read.members[1]), ab + "\n");
  EXPECT_EQ(read.members[1].unix_mode, 0644u);
}

// What one member must decode to. The size is compared for files only; directories and links leave
// it 0.
struct Expect {
  std::string name;
  Kind kind = Kind::kFile;
  std::uint64_t size = 0;
  std::string sha256_or_target;  // a file's SHA-256, a link's target; empty: not checked
};

constexpr Kind F = Kind::kFile, D = Kind::kDirectory, L = Kind::kLink;
// One digest stands for the same 18,092-byte text under many methods and header levels, so a fault
// in one decoder shows against the others.
const char* const kGpl = "8177f97513213526df2cf6184d8ff986c675afb514d4e68a404010521b880643";
const char* const kGplGz = "5c423e9bdf915d23972369959f5a71bfbcc1d32d09fb8d7198755861d289966e";
const char* const kLong = "1211b353951c19b6e69a28c1f7ed5bdf123015e6e22b5d3109135c76f8488188";

// Every level, every method and the kinds of member, decoded and checked
// against the contents an independent reader gave.
TEST(LzhRead, SamplesDecodeToTheirContents) {
  const struct {
    const char* file;
    std::vector<Expect> members;
  } kCases[] = {
      {"LZH/lharc113_lh1.lzh", {{"GPL-2", F, 18092, kGpl}}},  // matches reach into the initial spaces
      {"field/LZH/amiga122_lh1.lzh", {{"gpl-2", F, 18092, kGpl}}},
      {"field/LZH/os9_211c_h2_lh1.lzh", {{"gpl2", F, 18092, kGpl}}},
      {"field/LZH/lharc113_long.lzh", {{"LONG.TXT", F, 1241658, kLong}}},
      {"field/LZH/amiga122_lh4.lzh", {{"gpl-2", F, 18092, kGpl}}},
      {"LZH/lha213_lh5.lzh", {{"GPL-2", F, 18092, kGpl}}},
      {"field/LZH/lha213_lh5_long.lzh", {{"LONG.TXT", F, 1241658, kLong}}},
      {"field/LZH/amiga212_lh6.lzh", {{"gpl-2", F, 18092, kGpl}}},
      {"field/LZH/explzh_h0_lh7.lzh", {{"gpl-2", F, 18092, kGpl}}},
      {"field/LZH/unix114i_lh7_long.lzh", {{"long.txt", F, 1241658, kLong}}},
      {"field/LZH/unlha32_h2_lhx.lzh", {{"GPL-2", F, 18092, kGpl}}},
      {"field/LZH/lhark04d_lh7.lzh", {{"GPL-2", F, 18092, kGpl}}},
      {"LZH/larc333_lz5.lzs", {{"GPL-2", F, 18092, kGpl}}},
      {"field/LZH/atari313a_h2_lz5.lzh", {{"GPL2", F, 18092, kGpl}}},
      {"field/LZH/larc333_lz4.lzs", {{"GPL-2.GZ", F, 6829, kGplGz}}},
      {"field/LZH/lha213_lh0.lzh", {{"GPL-2.GZ", F, 6829, kGplGz}}},
      {"field/LZH/pmarc2_pm2.pma",
       {{"GPL-2.", F, 18176, "891ff81846fa2544373b4eec884593050069973c9be6771ed279959721aee739"}}},
      {"LZH/lha_os2_208_h3_lh5.lzh", {{"GPL-2", F, 18092, kGpl}}},
      {"field/LZH/delharc_comment.lzh",
       {{"LhA.guide", F, 106317, "06c62d8bf9075413fd85df7547068d257cbda5f138a8a0afdcaa91b1b4a7c754"}}},
      {"field/LZH/la_bugfix_0.lzh", {{"f", F, 776, "5f59ec737fc007a0857687637352e03eb945ae15a178682f70c33b1599587e25"}}},
      {"LZH/lh2_222_eas.lzh",
       {{"EAS/hello.txt", F, 420, "9852fc81e3476696e5990933725780ac3aa4117ec95fa70b478275eeb5c50a70"},
        {"hello.txt", F, 14, ""},
        {"Apply-Ea.Cmd", F, 505, "a4c66230678086f4b2c077562cab3921b99baedee17b80efd6c24b105246a428"}}},
      // Links as "name|target", split wherever the "|" landed.
      {"LZH/test_read_format_lha_lh7.lzh",
       {{"dir", D, 0, ""},
        {"dir2", D, 0, ""},
        {"dir2/symlink1", L, 0, "../file1"},
        {"dir2/symlink2", L, 0, "../file2"},
        {"file1", F, 60, "d0c504f06bbd64d183524eb35e5482ee5d966d456b905a24147165b2904d301b"},
        {"file2", F, 78, "60f47caf717b06cf21b3bbb7775e49269a1b5cd6b94bba62da29a2ecb048ccf2"}}},
      {"field/LZH/la_header0.lzh",
       {{"dir", D, 0, ""},
        {"dir2", D, 0, ""},
        {"dir2/symlink1", L, 0, "../file1"},
        {"dir2/symlink2", L, 0, "../file2"},
        {"file1", F, 60, "d0c504f06bbd64d183524eb35e5482ee5d966d456b905a24147165b2904d301b"},
        {"file2", F, 78, "60f47caf717b06cf21b3bbb7775e49269a1b5cd6b94bba62da29a2ecb048ccf2"}}},
      {"field/LZH/la_header3.lzh", {{"dir", D, 0, ""}, {"dir2", D, 0, ""}, {"file1", F, 60, ""}, {"file2", F, 78, ""}}},
      {"field/LZH/unix114i_h1_symlink.lzh", {{"symlink", L, 0, "target"}}},
      // Amiga LhA's directories: empty "-lh0-" members without a file name.
      {"field/LZH/amiga122_lh0_dirs_bug.lzh",
       {{"MainDir/00_File.txt", F, 6, ""},
        {"MainDir/01_Dir/File01.txt", F, 6, ""},
        {"MainDir/02_EmptyDir", D, 0, ""},
        {"MainDir/03_Dir/File01.txt", F, 6, ""},
        {"MainDir/04_File.txt", F, 6, ""}}},
      // LH/2 keeps a directory's extended attributes as its data.
      {"field/LZH/lh2_222_easubdir.lzh",
       {{"subdir", D, 0, ""}, {"subdir/subdir2/hello.txt", F, 14, ""}, {"Apply-Ea.Cmd", F, 486, ""}}},
      // Names as stored: the command brings them inside.
      {"field/LZH/tascal_abspath.lzh", {{"/Mounted Volume/subdir/subdir2/hello.txt", F, 12, ""}}},
      {"field/LZH/maclha_l2_full_subdir.lzh", {{"/Untitled/subdir/subdir2/hello.txt", F, 256, ""}}},
      {"field/LZH/regression_dotdot.lzh", {{"../evil1.txt", F, 13, ""}, {"foo/../../evil2.txt", F, 18, ""}}},
      {"field/LZH/x68k_213_h2_subdir.lzh",
       {{"subdir", D, 0, ""}, {"subdir/subdir2", D, 0, ""}, {"subdir/subdir2/HELLO.TXT", F, 12, "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447"}}},
  };
  // Members are compared by index, so the expected lists must keep the archive's order. An absent
  // sample ends the whole test, not just its case.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto archive = Sample(c.file);
    if (!archive) GTEST_SKIP() << "samples missing";
    const ReadResult read = ReadLzh(*archive);
    ASSERT_TRUE(read.ok()) << read.error;
    ASSERT_EQ(read.members.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      const Member& m = read.members[i];
      const Expect& e = c.members[i];
      // A directory's name has no separator at its end here, "dir2", whereas ListLzh adds one for
      // the same sample and gives "dir2/".
      EXPECT_EQ(m.name, e.name);
      EXPECT_EQ(m.kind, e.kind) << m.name;
      if (e.kind == F) {
        EXPECT_EQ(m.data.size(), e.size) << m.name;
        // Without a digest only the name, kind and size are compared.
        if (!e.sha256_or_target.empty()) {
          EXPECT_EQ(Sha256Hex(m.data), e.sha256_or_target) << m.name;
        }
      }
      if (e.kind == L) {
        EXPECT_EQ(Text(m), e.sha256_or_target);
      }
    }
  }
}

// What the headers say besides the name: comments, code pages, UTF-16
// names, modes and times.
TEST(LzhRead, HeaderFacts) {
  // A missing sample gives an empty list, on which at(0) throws and so fails the test instead of
  // reading past the end. The check inside is an EXPECT because an ASSERT returns without a value,
  // which a lambda returning a vector cannot do.
  auto entries = [](const std::string& file) -> std::vector<LzhEntry> {
    auto archive = Sample(file);
    if (!archive) return {};
    LzhArchive directory = ReadLzhDirectory(ReadAtBytes(*archive), archive->size());
    EXPECT_TRUE(directory.ok()) << directory.error;
    return directory.entries;
  };
  const std::vector<LzhEntry> comment = entries("field/LZH/delharc_comment.lzh");
  // The first sample stands for all the others: if it is there, they are expected to be there as
  // well.
  if (comment.empty()) GTEST_SKIP() << "samples missing";
  EXPECT_EQ(comment[0].comment, "Hello, I am a comment!");
  EXPECT_EQ(entries("field/LZH/morphos_h0_metadata.lzh").at(0).comment, "This is a comment on the file.");
  EXPECT_EQ(entries("field/LZH/morphos_h0_metadata.lzh").at(0).name, "metadata.txt");

  // The byte names and what the archive says of their encoding, for a
  // conversion by code page.
  const std::vector<LzhEntry> cp932 = entries("field/LZH/la_filename_cp932.lzh");
  ASSERT_EQ(cp932.size(), 2u);
  EXPECT_EQ(cp932[0].code_page, 932u);
  // The stored bytes are kept next to the converted name, so a caller can convert them again with
  // another code page. The same entry's name is checked as Unicode text below.
  EXPECT_EQ(cp932[0].file_bytes, FromHex("8a bf 8e 9a 2e 74 78 74"));
  // A "\\" of a name header is the second byte of a Shift-JIS letter,
  // never a separator: the directory has a header of its own.
  EXPECT_EQ(cp932[1].file_bytes, FromHex("95 5c 2e 74 78 74"));
  EXPECT_EQ(cp932[0].name, "\u6f22\u5b57.txt");
  EXPECT_EQ(cp932[1].name, "\u8868.txt");
  const std::vector<LzhEntry> utf16 = entries("field/LZH/la_filename_utf16.lzh");
  ASSERT_EQ(utf16.size(), 6u);
  // Both forms of the name are kept: the UTF-16 ones, and the byte directory that still ends with
  // its 0xFF separator.
  EXPECT_FALSE(utf16[0].utf16_file.empty());
  EXPECT_FALSE(utf16[0].utf16_dir.empty());
  EXPECT_EQ(utf16[0].dir_bytes.back(), 0xFF);

  // A mode without a kind of file (OS-9's permission word) is none.
  EXPECT_EQ(entries("field/LZH/osk_201_h1_lh5.lzh").at(0).unix_mode, 0u);
  // 0120000 is the Unix file type of a symbolic link, so unlike the OS-9 word above this mode is
  // kept whole.
  EXPECT_EQ(entries("field/LZH/unix114i_h1_symlink.lzh").at(0).unix_mode, 0120777u);
  // 2010-01-01 00:00:00 UTC from the level-0 Unix area beats the DOS stamp;
  // both are local time here, so only the kind of source is compared.
  const LzhEntry unix0 = entries("field/LZH/unix114i_h0_lh7.lzh").at(0);
  EXPECT_EQ(unix0.dos_time, DosTimeFromUnix(0x4B3D3B00));
  // The true size of a member of more than 4 GiB is in its own header.
  EXPECT_EQ(entries("field/LZH/morphos_h2_huge.lzh").at(0).size, 4718592000u);
}

// Where the structure ends, and what may lie behind it.
TEST(LzhRead, WhatFollowsTheEnd) {
  const Bytes good = Described();
  // Keeps the first bytes of the described archive and adds a tail: 133 keeps the end mark, 132
  // drops it.
  auto with = [&](std::size_t keep, const Bytes& tail) {
    Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const struct {
    const char* name;
    Bytes archive;
    std::string error;
    // end is the offset just behind the last member or its end mark; padding counts the fill
    // accepted after that and stays 0 when the tail is refused.
    std::uint64_t end, padding;
  } kCases[] = {
      {"the end mark", good, "", 133, 0},
      {"no end mark", with(132, {}), "", 132, 0},
      {"a CP/M record's fill", with(133, Bytes(39, 0x1A)), "", 133, 39},
      {"1,023 zeros", with(133, Bytes(1023, 0)), "", 133, 1023},
      {"1,024 zeros", with(133, Bytes(1024, 0)), "1,024 bytes at offset 133 are not part of the archive", 133, 0},
      {"text", with(133, {'j', 'u', 'n', 'k'}), "4 bytes at offset 133 are not part of the archive", 133, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const LzhArchive a = ReadLzhDirectory(ReadAtBytes(c.archive), c.archive.size());
    // An empty error stands for success. The limit shows in the two cases of zeros: 1,023 are
    // padding, 1,024 are foreign bytes. Text is refused however short it is, 4 bytes here.
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.end, c.end);
    EXPECT_EQ(a.padding, c.padding);
  }
  auto junk = Sample("field/LZH/la_withjunk.lzh");
  if (!junk) GTEST_SKIP() << "samples missing";
  const LzhArchive a = ReadLzhDirectory(ReadAtBytes(*junk), junk->size());
  EXPECT_EQ(a.error, "14 bytes at offset 420 are not part of the archive");
  EXPECT_EQ(a.end, 420u);
  // The entries read before the foreign bytes stay in the directory beside the error. ListLzh, by
  // contrast, returns a failed listing as soon as there is an error.
  EXPECT_EQ(a.entries.size(), 6u);
  auto pma = Sample("field/LZH/pmarc2_pm2.pma");
  const LzhArchive p = ReadLzhDirectory(ReadAtBytes(*pma), pma->size());
  EXPECT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.padding, 39u);
}

// A level-0 member of packed data that decodes to original, and the end
// mark; the header sum is right. Without its CRC the header ends right
// after the name.
Bytes Level0(std::string_view method, const std::string& name, const Bytes& packed, const std::string& original,
             bool with_crc = true) {
  // The packed and original sizes are written separately, so this builds compressed members too.
  // Since the end mark is added, the result is a whole archive and cannot simply be joined with
  // another.
  Bytes h;
  h.reserve(64);
  h.push_back(0);
  h.push_back(0);
  for (char c : method) h.push_back(static_cast<std::uint8_t>(c));
  Put32(h, static_cast<std::uint32_t>(packed.size()));
  Put32(h, static_cast<std::uint32_t>(original.size()));
  Put32(h, 0x3C210000);
  h.push_back(0x20);
  h.push_back(0);
  h.push_back(static_cast<std::uint8_t>(name.size()));
  for (char c : name) h.push_back(static_cast<std::uint8_t>(c));
  if (with_crc) Put16(h, Crc16(ByteView(reinterpret_cast<const std::uint8_t*>(original.data()), original.size())));
  // Set only after the optional CRC, since the length is what shows whether it is there: 22 plus
  // the name with it, 20 plus the name without. The sum follows for the same reason, as it runs
  // over the CRC bytes.
  h[0] = static_cast<std::uint8_t>(h.size() - 2);
  std::uint8_t sum = 0;
  for (std::size_t i = 2; i < h.size(); ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
  h[1] = sum;
  h.insert(h.end(), packed.begin(), packed.end());
  h.push_back(0);
  return h;
}

// For methods that store: the data serves both as the packed bytes and as the original, so the two
// sizes agree.
Bytes Level0(std::string_view method, const std::string& name, const std::string& data, bool with_crc = true) {
  return Level0(method, name, Bytes(data.begin(), data.end()), data, with_crc);
}

// A stored level-1 member of an OS id with one code page header when page is
// given, and the end mark.
Bytes Level1(char os, const std::string& name, std::optional<std::uint32_t> page, const std::string& data) {
  // The one extended header is a type byte, a four-byte page and a two-byte zero size that closes
  // the chain: 7 bytes, the number written into the base header below. Without a page that number
  // is 0 and ext stays empty.
  Bytes ext;
  if (page) {
    ext.push_back(0x46);
    Put32(ext, *page);
    Put16(ext, 0);
  }
  Bytes h = {0, 0, '-', 'l', 'h', '0', '-'};
  // At level 1 the packed size takes in the extended headers: one byte of data behind a code page
  // header gives 7 + 1 = 8 here, and 1 as the original size.
  Put32(h, static_cast<std::uint32_t>(ext.size() + data.size()));
  Put32(h, static_cast<std::uint32_t>(data.size()));
  Put32(h, 0x3C210000);
  h.push_back(0x20);
  h.push_back(1);
  h.push_back(static_cast<std::uint8_t>(name.size()));
  for (char c : name) h.push_back(static_cast<std::uint8_t>(c));
  Put16(h, Crc16(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  h.push_back(static_cast<std::uint8_t>(os));
  Put16(h, page ? 7 : 0);
  // Length and sum cover the base header only, 25 plus the name, so both are set before ext and
  // the data are appended.
  h[0] = static_cast<std::uint8_t>(h.size() - 2);
  std::uint8_t sum = 0;
  for (std::size_t i = 2; i < h.size(); ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
  h[1] = sum;
  h.insert(h.end(), ext.begin(), ext.end());
  h.insert(h.end(), data.begin(), data.end());
  h.push_back(0);
  return h;
}

// Names by the rule: the code page header first, then the one the OS id
// implies; a "\\" that ends a Shift-JIS letter is no separator.
TEST(LzhRead, NamesByTheirCodePage) {
  // The byte 0x81 is "ü" in CP437, so it shows when the DOS page was used, and 0x95 0x5C is one
  // Shift-JIS letter whose second byte is a backslash. In the first name the literal is split
  // because B and E are hex digits and would run into the escape.
  struct Case {
    const char* name;
    Bytes archive;
    std::string expected;
  } const cases[] = {
      {"level 0 is DOS", Level0("-lh0-", "DIR\\\x81" "BER.TXT", "x"), "DIR/\u00fcBER.TXT"},
      {"MS-DOS without a header", Level1('M', "\x81.txt", std::nullopt, "x"), "\u00fc.txt"},
      {"Shift-JIS by its header", Level1('M', "DIR\\\x95\\.txt", 932, "x"), "DIR/\u8868.txt"},
      {"UTF-8 by its header", Level1('M', "\xc3\xbc.txt", 65001, "x"), "\u00fc.txt"},
      {"an unknown page leaves the host's", Level1('M', "\x81.txt", 950, "x"), "\u00fc.txt"},
      {"Unix as stored", Level1('U', "\xc3\xbc.txt", std::nullopt, "x"), "\u00fc.txt"},
      {"Unix keeps bytes that are no UTF-8", Level1('U', "\xfc.txt", std::nullopt, "x"), "\xfc.txt"},
      {"Amiga is ISO-8859-1", Level1('A', "\xfc.txt", std::nullopt, "x"), "\u00fc.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LzhArchive directory = ReadLzhDirectory(ReadAtBytes(c.archive), c.archive.size());
    ASSERT_TRUE(directory.ok()) << directory.error;
    ASSERT_EQ(directory.entries.size(), 1u);
    EXPECT_EQ(directory.entries[0].name, c.expected);
  }
  // The UTF-16 headers win over the byte names, which hold only "_" there.
  auto utf16 = Sample("field/LZH/la_filename_utf16.lzh");
  if (!utf16) GTEST_SKIP() << "samples missing";
  LzhArchive directory = ReadLzhDirectory(ReadAtBytes(*utf16), utf16->size());
  ASSERT_TRUE(directory.ok()) << directory.error;
  // A set, because only the names matter here and not their order. The six names differ, so none
  // of the sample's six entries can be lost or doubled into another unnoticed.
  std::set<std::string> names;
  for (const LzhEntry& e : directory.entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc.txt",
                                         "\u00dc\u00d6\u00c4\u00fc\u00f6\u00e4",
                                         "\u00dc\u00d6\u00c4\u00fc\u00f6\u00e4/\u30c6\u30b9\u30c8.txt",
                                         "\u00dc\u00d6\u00c4\u00fc\u00f6\u00e4/\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc.txt",
                                         "\u30c6\u30b9\u30c8",
                                         "\u30c6\u30b9\u30c8/\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc.txt"}));
}

// Bits high first, as the LZH methods read them.
class BitsOut {
 public:
  // Appends the low width bits of value, highest first, across byte borders. Put(1, 1) and then
  // Put('a', 8) give 1 01100001, which is stored as 0xB0 0x80.
  BitsOut& Put(unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      // A new byte starts as 0 only when a bit needs it, so the unused low bits of the last byte
      // stay 0 and no empty byte is left at the end.
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
      ++count_;
    }
    return *this;
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  // Counts bits, not bytes; the remainder by 8 is the place of the next bit in the last byte.
  int count_ = 0;
};

// The methods no sample holds, from streams made by hand.
TEST(LzhRead, MethodsWithoutSamples) {
  // -lzs-: a 1 bit and a literal, or a 0 bit, an 11-bit window position and
  // a 4-bit length - 2. The window starts as spaces, written from 2031 on.
  const Bytes lzs = BitsOut()
                        .Put(1, 1).Put('a', 8)
                        .Put(1, 1).Put('b', 8)
                        .Put(0, 1).Put(2031, 11).Put(1, 4)  // "aba" from where "a" went
                        .Put(0, 1).Put(0, 11).Put(0, 4)     // two of the initial spaces
                        .bytes();
  // In the -lzs- stream "a" goes to 2031 and "b" to 2032. The match from 2031 has length 1 + 2 =
  // 3, so its third byte is the "a" it has itself just written at 2033, which a copy in one block
  // would miss. The second match takes two spaces from position 0, giving "ababa" and two spaces.
  const struct {
    const char* name;
    Bytes archive;
    std::string data;
  } kCases[] = {
      {"-lzs-", Level0("-lzs-", "LZS", lzs, "ababa  "), "ababa  "},
      {"-pm0-", Level0("-pm0-", "PM0", "stored by PMarc"), "stored by PMarc"},
      {"an empty -lh5- member", Level0("-lh5-", "EMPTY", Bytes{}, ""), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = ReadLzh(c.archive);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(Text(r.members[0]), c.data);
  }
}

TEST(LzhRead, ALevel0HeaderWithoutItsCrc) {
  // The header length is 20 + 9 = 29 where a CRC would make it 31. The reader has to go by that,
  // or it would take the first two letters of the data for the CRC.
  const ReadResult r = ReadLzh(Level0("-lh0-", "NOCRC.TXT", "no CRC here", false));
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].name, "NOCRC.TXT");
  EXPECT_EQ(Text(r.members[0]), "no CRC here");
}

TEST(LzhRead, DamageIsAnError) {
  const Bytes good = Described();
  // Sets the byte to a value, unlike the lister's test, which flips bits, so each case can pick
  // the exact field value it needs.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  const struct {
    const char* name;
    Bytes archive;
    // Null where only the refusal counts: a changed packed byte can fail in the decoder or at the
    // CRC, so no text is fixed for it.
    const char* error;
  } kCases[] = {
      {"empty", {}, "truncated LZH member header"},
      {"nothing like a header", Bytes(64, 'x'), "damaged LZH member header"},
      {"cut inside a header", cut(30), "truncated LZH member header"},
      {"cut inside member data", cut(60), "truncated LZH member data"},
      {"cut inside the second header", cut(80), "truncated LZH member header"},
      {"header CRC wrong", with(0x1B, 0x48), "LZH header CRC mismatch"},
      {"unknown level", with(20, 7), "unknown LZH header level 7"},
      {"extended header shorter than its fields", with(0x18, 2), "damaged LZH extended header"},
      {"extended header past its header", with(0x18, 0x40), "damaged LZH extended header"},
      {"level-2 length below its base", with(0, 20), "damaged LZH member header"},
      {"stored data changed", with(0x38, 'h'), "stored.txt: LZH data CRC mismatch"},
      {"packed data changed", with(0x7D, 0x00), nullptr},
      {"an unknown method", Level0("-lh9-", "X", "abc"), "X: unsupported LZH method -lh9-"},
      {"a file without a name", Level0("-lh0-", "", "abc"), "LZH member without a name"},
      {"level-0 sum wrong", [&] { Bytes b = Level0("-lh0-", "X", "abc"); ++b[1]; return b; }(),
       "LZH header checksum mismatch"},
      {"a stored member whose sizes differ", [&] { Bytes b = Level0("-lz4-", "X", "abc"); b[11] = 2; --b[1]; return b; }(),
       "X: LZH stored member of the wrong size"},
  };
  // Offsets are those of the described archive: 0x18 is the first extended size, which must be at
  // least 3 and stay inside 56 bytes; 0x1B is the header CRC, 0x38 the first stored byte, 0x7D a
  // byte of the packed data. In the case of differing sizes, b[11] drops from 3 to 2 and the sum
  // by one, so the header still passes and the sizes are what is refused.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = ReadLzh(c.archive);
    EXPECT_FALSE(r.ok());
    // No member is handed out beside an error, not even stored.txt when the damage is in ab.txt
    // behind it.
    EXPECT_TRUE(r.members.empty());
    if (c.error) {
      EXPECT_EQ(r.error, c.error);
    }
  }
  for (const char* file : {"field/LZH/regression_truncated.lzh", "field/LZH/unlha32_lh2.lzh", "field/LZH/unlha32_lh3.lzh"}) {
    SCOPED_TRACE(file);
    auto archive = Sample(file);
    if (!archive) GTEST_SKIP() << "samples missing";
    // Only the refusal is checked for these samples, not its wording.
    EXPECT_FALSE(ReadLzh(*archive).ok());
  }
}

// A member goes out in pieces of a bounded size; a sink that refuses one
// stops the decoder.
TEST(LzhRead, StreamsInBoundedPieces) {
  auto archive = Sample("field/LZH/lha213_lh5_long.lzh");
  if (!archive) GTEST_SKIP() << "samples missing";
  const ReadAt read = ReadAtBytes(*archive);
  // Extraction works from an entry of this directory and the same reader, so the directory has to
  // be read first.
  const LzhArchive directory = ReadLzhDirectory(read, archive->size());
  ASSERT_TRUE(directory.ok()) << directory.error;
  std::size_t pieces = 0, largest = 0, total = 0;
  // An empty string means the member was decoded to its end.
  EXPECT_EQ(ExtractLzhEntry(read, directory.entries[0],
                            [&](ByteView piece) {
                              ++pieces;
                              largest = std::max(largest, piece.size());
                              total += piece.size();
                              return true;
                            }),
            "");
  EXPECT_EQ(total, 1241658u);
  // At 65,536 bytes a piece at most, this member takes at least 19 pieces. The check for more than
  // one piece would catch a decoder that gathers the whole member before handing it on.
  EXPECT_LE(largest, 65536u);
  EXPECT_GT(pieces, 1u);
  // Counted afresh, to show that the sink is not called again once it has returned false.
  pieces = 0;
  EXPECT_EQ(ExtractLzhEntry(read, directory.entries[0],
                            [&](ByteView) {
                              ++pieces;
                              return false;
                            }),
            "stopped");
  EXPECT_EQ(pieces, 1u);
}

// 4,718,592,000 zero bytes from 23,953, in pieces, with their CRC checked:
// the member's size is no memory's.
TEST(LzhRead, AMemberOfMoreThanFourGigabytes) {
  auto archive = Sample("field/LZH/morphos_h2_huge.lzh");
  if (!archive) GTEST_SKIP() << "samples missing";
  const ReadAt read = ReadAtBytes(*archive);
  const LzhArchive directory = ReadLzhDirectory(read, archive->size());
  ASSERT_TRUE(directory.ok()) << directory.error;
  // Needs 64 bits: a 32-bit count would wrap and end at 423,624,704.
  std::uint64_t total = 0;
  bool zeros = true;
  EXPECT_EQ(ExtractLzhEntry(read, directory.entries[0],
                            [&](ByteView piece) {
                              total += piece.size();
                              // Looks at the two ends of each piece only, which keeps billions of
                              // bytes quick to check; a wrong byte in between is left to the CRC.
                              if (zeros && (piece.front() != 0 || piece.back() != 0)) zeros = false;
                              // A piece above the limit is refused here, so it shows as "stopped"
                              // instead of the empty result expected below.
                              return piece.size() <= 65536;
                            }),
            "");
  EXPECT_EQ(total, 4718592000u);
  EXPECT_TRUE(zeros);
}

TEST(LzhRead, SurvivesMutation) {
  // The described archive is there without any samples, so at least one input is always tried.
  std::vector<Bytes> archives = {Described()};
  for (const char* file : {"LZH/test_read_format_lha_lh7.lzh", "LZH/lharc113_lh1.lzh", "LZH/larc333_lz5.lzs",
                           "LZH/lha_os2_208_h3_lh5.lzh", "field/LZH/pmarc2_pm2.pma", "field/LZH/lhark04d_lh7.lzh",
                           "field/LZH/unlha32_h2_lhx.lzh", "field/LZH/delharc_comment.lzh",
                           "field/LZH/amiga122_lh0_dirs_bug.lzh"}) {
    if (auto a = Sample(file)) archives.push_back(*a);
  }
  for (std::size_t i = 0; i < archives.size(); ++i) {
    // The index counts the archives that were found: when a sample is absent, those after it move
    // down by one.
    SCOPED_TRACE(i);
    // Archives above 10,000 bytes get fewer rounds, since each round reads the whole archive
    // again.
    const int rounds = archives[i].size() > 10000 ? 300 : 1500;
    const int accepted = MutateAndRead(archives[i], ReadLzh, rounds, static_cast<std::uint32_t>(i + 1));
    // Some changes may go unnoticed by the reader, but if every round were accepted the checks
    // would not be working.
    EXPECT_LT(accepted, rounds);
  }
}

}  // namespace
}  // namespace codec
