// The ZIP lister against the samples, archives made by Debian's zip, and
// fixtures built byte by byte for the damage that the tools do not make.
#include <gtest/gtest.h>

#include <map>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/listing_test_support.h"

namespace codec {
namespace {

TEST(ZipListing, Samples) {
  const Kind F = Kind::kFile, D = Kind::kDirectory;
  struct Case {
    const char* file;
    std::vector<Expected> entries;
  };
  const Case cases[] = {
      {"t.zip", {{"t/", D, 0, 0}, {"t/t.txt", F, 2, 0x3224b088}}},
      // A comment behind the end record.
      {"test_compat_zip_1.zip", {{"META-INF/MANIFEST.MF", F, 113, 0x149fd368}, {"tmp.class", F, 118, 0x36a6200b}}},
      // The backslash stays, so that the caller sees what unzip would fold.
      {"test_compat_zip_8.zip", {{"arc\\test", F, 14, 0xa42058f9}}},
      // Directories known only by their DOS attribute ("def", "jkl").
      {"test_read_format_zip_msdos.zip",
       {{"abc", F, 0, 0}, {"def", D, 0, 0}, {"def/foo", F, 0, 0}, {"ghi/", D, 0, 0}, {"jkl", D, 0, 0}, {"mno/", D, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = ReadSample(std::string("ZIP/") + c.file);
    if (!bytes) GTEST_SKIP() << "samples missing";
    Listing listing = ListZip(*bytes);
    ExpectEntries(listing, c.entries);
    EXPECT_FALSE(listing.multi_volume);
  }
  auto msdos = ReadSample("ZIP/test_read_format_zip_msdos.zip");
  Listing listing = ListZip(*msdos);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing.entries[1].attributes, 0x10);
  EXPECT_NE(listing.entries[0].dos_time, 0u);
}

// What Debian's zip writes, listed back exactly.
TEST(ZipListing, WhatZipWrote) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::map<std::string, std::string> files = {
      {"in/with blank.txt", "some words\n"},
      {"in/\xc3\xbcnic\xc3\xb6" "de.txt", std::string(5000, 'u')},
      {"in/empty.dat", ""},
      {"in/sub/deeper/inner.txt", "inner\n"},
  };
  for (const auto& [name, contents] : files) folder.Write(name, contents);
  std::filesystem::create_directories(folder.path() / "in/emptydir");
  std::filesystem::create_symlink("with blank.txt", folder.path() / "in/link");
  ASSERT_EQ(folder.Run("sh -c 'cd in && zip -r -y ../out.zip .'"), 0);

  Listing listing = ListZip(folder.Read("out.zip"));
  ASSERT_TRUE(listing.ok()) << listing.error;
  std::map<std::string, const ListedEntry*> by_name;
  for (const ListedEntry& entry : listing.entries) by_name[entry.name] = &entry;
  EXPECT_EQ(by_name.size(), listing.entries.size());
  for (const auto& [name, contents] : files) {
    SCOPED_TRACE(name);
    const ListedEntry* entry = by_name[name.substr(3)];
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, Kind::kFile);
    EXPECT_EQ(entry->size, contents.size());
    EXPECT_EQ(entry->crc32, Crc32(View(contents)));
    EXPECT_FALSE(entry->encrypted);
    EXPECT_NE(entry->dos_time, 0u);
  }
  for (const char* dir : {"emptydir/", "sub/", "sub/deeper/"}) {
    SCOPED_TRACE(dir);
    ASSERT_NE(by_name[dir], nullptr);
    EXPECT_EQ(by_name[dir]->kind, Kind::kDirectory);
  }
  const ListedEntry* link = by_name["link"];
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->kind, Kind::kLink);
  EXPECT_EQ(link->size, std::string("with blank.txt").size());
  EXPECT_EQ(listing.entries.size(), files.size() + 4);
}

TEST(ZipListing, EncryptedZip64AndSelfExtracting) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.ok());
  folder.Write("secret.txt", "nobody may read this\n");
  folder.Write("plain.txt", "anybody\n");
  ASSERT_EQ(folder.Run("zip -P password locked.zip secret.txt"), 0);
  ASSERT_EQ(folder.Run("zip -fz wide.zip plain.txt secret.txt"), 0);

  Listing locked = ListZip(folder.Read("locked.zip"));
  ASSERT_TRUE(locked.ok()) << locked.error;
  ASSERT_EQ(locked.entries.size(), 1u);
  EXPECT_TRUE(locked.entries[0].encrypted);
  EXPECT_EQ(locked.entries[0].size, 21u);

  // ZIP64 end records, read as they are and with a stub in front that makes
  // the recorded offsets wrong by its length.
  Bytes wide = folder.Read("wide.zip");
  Bytes prefixed = wide;
  prefixed.insert(prefixed.begin(), 777, 'M');
  ExpectEntries(ListZip(wide), {{"plain.txt", Kind::kFile, 8, Crc32(View("anybody\n"))},
                                {"secret.txt", Kind::kFile, 21, Crc32(View("nobody may read this\n"))}});
  ExpectStubInFront(ListZip(prefixed), 777);

  // Debian's self-extracting stub in front, with the offsets left as they
  // were and with them corrected by zip -A.
  ASSERT_EQ(folder.Run("zip plain.zip plain.txt"), 0);
  ASSERT_EQ(folder.Run("sh -c 'cat /usr/bin/unzipsfx plain.zip > selfx && cp selfx adjusted && zip -A adjusted'"), 0);
  const std::size_t stub = folder.Read("selfx").size() - folder.Read("plain.zip").size();
  for (const char* file : {"selfx", "adjusted"}) {
    SCOPED_TRACE(file);
    ExpectStubInFront(ListZip(folder.Read(file)), stub);
  }
}

TEST(ZipListing, SplitArchive) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.ok());
  std::string noise;
  std::uint32_t state = 1;
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>((state = state * 1103515245 + 12345) >> 24));
  folder.Write("noise.bin", noise);
  ASSERT_EQ(folder.Run("zip -s 64k split.zip noise.bin"), 0);

  Listing last = ListZip(folder.Read("split.zip"));
  ASSERT_TRUE(last.ok()) << last.error;
  EXPECT_TRUE(last.multi_volume);
  ASSERT_EQ(last.entries.size(), 1u);
  EXPECT_EQ(last.entries[0].size, noise.size());

  Listing first = ListZip(folder.Read("split.z01"));
  EXPECT_FALSE(first.ok());
  EXPECT_TRUE(first.multi_volume);
}

// Builds a ZIP archive record by record, with every field in reach.
struct ZipFixture {
  Bytes bytes, central;
  std::uint16_t count = 0;

  void Add(const std::string& name, std::string_view data, std::uint16_t flags = 0,
           std::uint32_t external = 0100644u << 16, std::uint16_t made_by = 0x031E, std::string_view extra = "") {
    std::uint32_t offset = static_cast<std::uint32_t>(bytes.size());
    std::uint32_t crc = Crc32(View(data));
    Put32(bytes, 0x04034b50);
    for (std::uint16_t v : {std::uint16_t{10}, flags, std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0x5800}}) Put16(bytes, v);
    for (std::uint32_t v : {crc, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data.size())}) Put32(bytes, v);
    Put16(bytes, static_cast<std::uint16_t>(name.size()));
    Put16(bytes, 0);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), data.begin(), data.end());

    Put32(central, 0x02014b50);
    for (std::uint16_t v : {made_by, std::uint16_t{10}, flags, std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0x5800}}) Put16(central, v);
    for (std::uint32_t v : {crc, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data.size())}) Put32(central, v);
    for (std::uint16_t v : {static_cast<std::uint16_t>(name.size()), static_cast<std::uint16_t>(extra.size()), std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0}}) Put16(central, v);
    Put32(central, external);
    Put32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
    central.insert(central.end(), extra.begin(), extra.end());
    ++count;
  }

  // The whole archive; the end record's fields may be overridden to lie.
  Bytes Finish(std::uint16_t disk = 0, std::optional<std::uint32_t> cd_size = std::nullopt,
               std::optional<std::uint16_t> entries = std::nullopt, std::string_view comment = "") const {
    Bytes out = bytes;
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    Put32(out, 0x06054b50);
    Put16(out, disk);
    Put16(out, disk);
    Put16(out, entries.value_or(count));
    Put16(out, entries.value_or(count));
    Put32(out, cd_size.value_or(static_cast<std::uint32_t>(central.size())));
    Put32(out, offset);
    Put16(out, static_cast<std::uint16_t>(comment.size()));
    out.insert(out.end(), comment.begin(), comment.end());
    return out;
  }
};

// The archive comment of the end record and the file comments of the
// central directory, as Debian's zip writes them and as a sample holds one.
TEST(ZipListing, Comments) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.ok());
  folder.Write("a.txt", "alpha\n");
  folder.Write("b.txt", "beta\n");
  ASSERT_EQ(folder.Run("zip -q out.zip a.txt b.txt"), 0);
  // zip reads the archive comment up to a line holding a lone ".", and one
  // line per file for the file comments.
  ASSERT_EQ(folder.Run("sh -c \"printf 'first line\\nsecond\\n.\\n' | zip -z out.zip\""), 0);
  ASSERT_EQ(folder.Run("sh -c \"printf 'about a\\n' | zip -c out.zip a.txt\""), 0);
  Listing listing = ListZip(folder.Read("out.zip"));
  ASSERT_TRUE(listing.ok()) << listing.error;
  // zip itself ends the lines with CR LF.
  EXPECT_EQ(listing.comment.text, "first line\r\nsecond");
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].comment.text, "about a");
  EXPECT_FALSE(listing.entries[1].comment.present());

  if (auto sample = ReadSample("field/ZIP/la_zip_comment_stored_1.zip")) {
    listing = ListZip(*sample);
    ASSERT_TRUE(listing.ok()) << listing.error;
    EXPECT_EQ(listing.comment.text, "This is a sample file for issue 271.");
  }
  // Bytes as stored, none recoded or cut.
  ZipFixture fixture;
  fixture.Add("a.txt", "alpha");
  const std::string bytes("\x81\xff\0\x1a end", 8);
  listing = ListZip(fixture.Finish(0, std::nullopt, std::nullopt, bytes));
  ASSERT_TRUE(listing.ok()) << listing.error;
  EXPECT_EQ(listing.comment.text, bytes);
}

// A member of 3 GiB is listed by reading its headers and the directory
// alone: the lister seeks over the data.
TEST(ZipListing, SeeksOverTheData) {
  constexpr std::uint32_t kHuge = 0xC0000000;
  const std::string name = "big.bin";
  SparseArchive zip;
  Put32(zip.front, 0x04034b50);
  for (std::uint16_t v : {10, 0, 0, 0, 0x5800}) Put16(zip.front, v);
  for (std::uint32_t v : {0x12345678u, kHuge, kHuge}) Put32(zip.front, v);
  Put16(zip.front, static_cast<std::uint16_t>(name.size()));
  Put16(zip.front, 0);
  zip.front.insert(zip.front.end(), name.begin(), name.end());
  zip.gap = kHuge;
  Put32(zip.back, 0x02014b50);
  for (std::uint16_t v : {0x031E, 10, 0, 0, 0, 0x5800}) Put16(zip.back, v);
  for (std::uint32_t v : {0x12345678u, kHuge, kHuge}) Put32(zip.back, v);
  for (int v : {static_cast<int>(name.size()), 0, 0, 0, 0}) Put16(zip.back, static_cast<std::uint16_t>(v));
  Put32(zip.back, 0100644u << 16);
  Put32(zip.back, 0);
  zip.back.insert(zip.back.end(), name.begin(), name.end());
  const std::uint32_t central = static_cast<std::uint32_t>(zip.back.size());
  Put32(zip.back, 0x06054b50);
  for (std::uint16_t v : {0, 0, 1, 1}) Put16(zip.back, v);
  Put32(zip.back, central);
  Put32(zip.back, static_cast<std::uint32_t>(zip.front.size() + zip.gap));
  Put16(zip.back, 0);

  std::uint64_t given = 0;
  Listing listing = ListZip(zip.Reader(&given), zip.size());
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].size, kHuge);
  EXPECT_LT(given, 2u << 20);
  // Its data cut short is still found out without reading it.
  given = 0;
  SparseArchive cut = zip;
  cut.gap -= 1;
  EXPECT_FALSE(ListZip(cut.Reader(&given), cut.size()).ok());
  EXPECT_LT(given, 2u << 20);
}

// Names that unzip folds or drops come back byte for byte, and two members of
// one name are both listed.
TEST(ZipListing, NamesAsStored) {
  ZipFixture zip;
  const std::string names[] = {"dir/f.txt", "dir\\f.txt", "tab\there", "ff\xff", "same", "same"};
  for (const std::string& name : names) zip.Add(name, name);
  zip.Add("locked", "xxxxxxxxxxxx", 0x0001);
  // A comment that holds an end record's signature must not be taken for one.
  std::string comment = "PK\x05\x06 not an end record";
  Listing listing = ListZip(zip.Finish(0, std::nullopt, std::nullopt, comment));
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.entries.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(listing.entries[i].name, names[i]);
    EXPECT_EQ(listing.entries[i].size, names[i].size());
    EXPECT_FALSE(listing.entries[i].encrypted);
  }
  EXPECT_TRUE(listing.entries[6].encrypted);
  EXPECT_EQ(listing.entries[0].dos_time, 0x58000000u);
}

// The Unicode Path extra field for a name field of stored bytes.
std::string UnicodePathField(const std::string& stored, const std::string& name, std::uint8_t version = 1,
                             std::optional<std::uint32_t> crc = std::nullopt) {
  Bytes field;
  Put16(field, 0x7075);
  Put16(field, static_cast<std::uint16_t>(5 + name.size()));
  field.push_back(version);
  Put32(field, crc.value_or(Crc32(View(stored))));
  field.insert(field.end(), name.begin(), name.end());
  return std::string(field.begin(), field.end());
}

// Names by the rule: the UTF-8 flag, then a Unicode Path field that still
// belongs to its name, then the host's code page; where a code page made the
// name, the stored bytes stay known for a tool that writes them.
TEST(ZipListing, NamesByTheRule) {
  struct Case {
    const char* name;
    std::string stored;
    std::uint16_t made_by, flags;
    std::string extra, expected;
    bool by_code_page;  // the stored bytes stay known
  } const cases[] = {
      {"DOS is CP437", "Z\x81rich.txt", 0x0014, 0, "", "Z\u00fcrich.txt", true},
      {"NTFS is CP437", "Gr\x94\xE1" "e", 0x0B14, 0, "", "Gr\u00f6\u00dfe", true},
      {"VFAT and OS/2 too", "\x8E", 0x0E14, 0, "", "\u00c4", true},
      {"Unix as stored", "\xD0\x9F.txt", 0x031E, 0, "", "\xD0\x9F.txt", false},
      {"Unix keeps bytes that are no UTF-8", "\x8F\xE0.txt", 0x031E, 0, "", "\x8F\xE0.txt", false},
      {"the UTF-8 flag beats the DOS host", "\xE6\x97\xA5.txt", 0x0014, 0x0800, "", "\u65e5.txt", false},
      {"a Unicode Path field", "Z\x81rich", 0x0014, 0, UnicodePathField("Z\x81rich", "Z\u00fcrich"), "Z\u00fcrich",
       false},
      {"a field of another name is ignored", "\x81", 0x0014, 0, UnicodePathField("other", "\u65e5"), "\u00fc", true},
      {"a field of an unknown version is ignored", "\x81", 0x0014, 0, UnicodePathField("\x81", "\u65e5", 2),
       "\u00fc", true},
      {"the field wins on a Unix host too", "x", 0x031E, 0, UnicodePathField("x", "\u00e9"), "\u00e9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipFixture zip;
    zip.Add(c.stored, "data", c.flags, 0x20, c.made_by, c.extra);
    Listing listing = ListZip(zip.Finish());
    ASSERT_TRUE(listing.ok()) << listing.error;
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, c.expected);
    EXPECT_EQ(listing.entries[0].stored, c.by_code_page ? c.stored : "");
  }
}

TEST(ZipListing, DamageIsAnError) {
  ZipFixture zip;
  zip.Add("one.txt", std::string(468, 'a'));
  zip.Add("two.txt", "b");
  const std::size_t data_size = zip.bytes.size();
  const Bytes good = zip.Finish();
  ASSERT_TRUE(ListZip(good).ok());

  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const Case cases[] = {
      {"directory larger than the file", zip.Finish(0, 0x7FFFFFF0)},
      {"more entries than the directory holds", zip.Finish(0, std::nullopt, 60000)},
      {"one entry more than recorded", zip.Finish(0, std::nullopt, 3)},
      {"no end record", Bytes(good.begin(), good.end() - 1)},
      {"member data cut away", [&] {
         Bytes b(zip.bytes.begin(), zip.bytes.begin() + 100);
         ZipFixture cut = zip;
         cut.bytes = b;
         return cut.Finish();
       }()},
      {"name runs past the directory", with([&](Bytes& b) { b[data_size + 28] = 0xFF; })},
      {"local header offset past the directory", with([&](Bytes& b) { b[data_size + 42 + 3] = 0x7F; })},
      {"local header signature gone", with([](Bytes& b) { b[0] = 'X'; })},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing listing = ListZip(c.bytes);
    EXPECT_FALSE(listing.ok());
    EXPECT_TRUE(listing.entries.empty());
  }
}

TEST(ZipListing, DiskNumbersMeanMultiVolume) {
  ZipFixture zip;
  zip.Add("part.bin", "abc");
  // The central directory says the member starts on another disk, so its
  // local header is not looked for here.
  zip.central[34] = 2;
  Listing listing = ListZip(zip.Finish(3));
  ASSERT_TRUE(listing.ok()) << listing.error;
  EXPECT_TRUE(listing.multi_volume);
}

// The central directory, the members it points at and the end record must
// make up the whole file.
TEST(ZipListing, EveryByteIsAccountedFor) {
  auto error_of = [](ByteView archive) { return ListZip(archive).error; };
  for (const char* file : {"ZIP/t.zip", "ZIP/test_compat_zip_1.zip", "ZIP/test_read_format_zip_msdos.zip"}) {
    auto bytes = ReadSample(file);
    if (!bytes) GTEST_SKIP() << "samples missing";
    ExpectEveryByteAccountedFor(file, *bytes, error_of);
  }
  ExpectStubInFront(ListZip(*ReadSample("ZIP/test_read_format_zip_sfx.exe")), 1024);
  ZipFixture zip;
  zip.Add("a.txt", "alpha");
  zip.Add("b.txt", "beta");
  ExpectEveryByteAccountedFor("fixture", zip.Finish(), error_of);
  ExpectEveryByteAccountedFor("fixture with a comment", zip.Finish(0, std::nullopt, std::nullopt, "note"), error_of);

  // Bytes that no directory entry points at, between members; an end record
  // that counts one member of two leaves the second out.
  ZipFixture gap;
  gap.Add("a.txt", "alpha");
  const Bytes stray = {'P', 'K', 3, 4, 'x', 'y'};
  gap.bytes.insert(gap.bytes.end(), stray.begin(), stray.end());
  gap.Add("b.txt", "beta");
  EXPECT_EQ(ListZip(gap.Finish()).error, "6 bytes at offset 40 are not part of the archive");
  EXPECT_EQ(ListZip(zip.Finish(0, std::nullopt, 1)).error, "39 bytes at offset 40 are not part of the archive");
}

// What Debian's zip writes, data descriptors included, is covered whole.
TEST(ZipListing, WhatZipWroteIsCoveredWhole) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.ok());
  folder.Write("in/a.txt", std::string(3000, 'a'));
  folder.Write("in/b.txt", "bee\n");
  ASSERT_EQ(folder.Run("sh -c 'cd in && zip -r ../plain.zip . && cat a.txt | zip ../streamed.zip -'"), 0);
  for (const char* file : {"plain.zip", "streamed.zip"}) {
    ExpectEveryByteAccountedFor(file, folder.Read(file), [](ByteView b) { return ListZip(b).error; });
  }
}

TEST(ZipListing, SurvivesMutation) {
  ZipFixture zip;
  zip.Add("a.txt", "alpha");
  zip.Add("b/", "", 0, 040755u << 16 | 0x10);
  const Bytes fixture = zip.Finish(0, std::nullopt, std::nullopt, "a comment");
  std::vector<Bytes> inputs = {fixture};
  for (const char* file : {"ZIP/test_read_format_zip_sfx.exe", "ZIP/test_compat_zip_1.zip"})
    if (auto bytes = ReadSample(file)) inputs.push_back(*bytes);
  for (const Bytes& input : inputs)
    MutateAndRead(input, [](ByteView b) { return ListAsRead(ListZip, b); }, 20000);
}

}  // namespace
}  // namespace codec
