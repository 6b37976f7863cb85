// The ARJ lister against the samples, archives made by Debian's arj, and
// fixtures built byte by byte.
#include <gtest/gtest.h>

#include <map>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/listing_test_support.h"

namespace codec {
namespace {

// Runs ListArj over whole archives and checks the Listing it returns: names, sizes, kinds, flags,
// comments and error texts. Real archives come from ReadSample or from running arj in a
// ScratchFolder; the rest are put together by ArjHeader, which makes one header with a valid
// CRC-32, and ArjFixture, which strings such headers and stored data together behind a main
// header. Tests of damage start from a fixture that lists well and change bytes at offsets worked
// out from the header layout, so a change to ArjHeader moves those offsets too. Members are not
// unpacked: sizes and checksums are compared as the headers state them.
TEST(ArjListing, Samples) {
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, std::uint64_t>> entries;
  };
  const Case cases[] = {
      {"bla.arj", {{"test1.xml", 30}, {"test2.xml", 31}}},
      {"bla.unix.arj", {{"test1.xml", 30}, {"test2.xml", 31}}},
      {"method1.arj", {{"LICENSE", 11357}}},
      {"method4.arj", {{"LICENSE", 11357}}},
      {"stored.arj", {{"LICENSE", 11357}}},
      {"t.arj", {{"t/t.txt", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = ReadSample(std::string("ARJ/") + c.file);
    // GTEST_SKIP returns from the whole test, so one missing sample also ends the checks behind
    // the loop.
    if (!bytes) GTEST_SKIP() << "samples missing";
    Listing listing = ListArj(*bytes);
    ASSERT_TRUE(listing.ok()) << listing.error;
    EXPECT_FALSE(listing.multi_volume);
    ASSERT_EQ(listing.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(listing.entries[i].name, c.entries[i].first);
      EXPECT_EQ(listing.entries[i].size, c.entries[i].second);
      EXPECT_EQ(listing.entries[i].kind, Kind::kFile);
      EXPECT_FALSE(listing.entries[i].encrypted);
    }
  }
  // The loop has already read this same file, or the test would have ended there, so the result is
  // dereferenced without a check.
  auto t = ReadSample("ARJ/t.arj");
  Listing listing = ListArj(*t);
  EXPECT_EQ(listing.entries[0].crc32, Crc32(View("42")));
  // The raw DOS stamp as the header holds it, date in the high half and time in the low half; the
  // lister does no conversion.
  EXPECT_EQ(listing.entries[0].dos_time, 0x4b7e345au);
}

TEST(ArjListing, WhatArjWrote) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.ok());
  // The second name is split into two literals because a hex escape takes in as many hex digits as
  // follow: without the break, the "d" and "e" of "de.txt" would become part of \xb6.
  const std::map<std::string, std::string> files = {
      {"in/with blank.txt", "some words\n"},
      {"in/\xc3\xbcnic\xc3\xb6" "de.txt", std::string(5000, 'u')},
      {"in/empty.dat", ""},
      {"in/back\\slash", "a backslash is a name character on Unix\n"},
      {"in/sub/deeper/inner.txt", "inner\n"},
  };
  for (const auto& [name, contents] : files) folder.Write(name, contents);
  std::filesystem::create_directories(folder.path() / "in/emptydir");
  std::filesystem::create_symlink("empty.dat", folder.path() / "in/link");
  // -a1 stores directories and the link itself.
  ASSERT_EQ(folder.Run("sh -c 'cd in && arj a -r -a1 -y ../out.arj \"*\"'"), 0);

  Listing listing = ListArj(folder.Read("out.arj"));
  ASSERT_TRUE(listing.ok()) << listing.error;
  EXPECT_FALSE(listing.multi_volume);
  // The pointers lead into listing.entries, so the listing must stay unchanged while the map is
  // used.
  std::map<std::string, const ListedEntry*> by_name;
  for (const ListedEntry& entry : listing.entries) by_name[entry.name] = &entry;
  // Equal sizes show that no two entries share a name. This has to come before the lookups below,
  // because operator[] adds a null pointer for a name that is not there and would change the
  // count.
  EXPECT_EQ(by_name.size(), listing.entries.size());
  for (const auto& [name, contents] : files) {
    SCOPED_TRACE(name);
    // arj ran inside "in", so the stored names lack that prefix; substr(3) turns "in/empty.dat"
    // into "empty.dat".
    const ListedEntry* entry = by_name[name.substr(3)];
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, Kind::kFile);
    EXPECT_EQ(entry->size, contents.size());
    EXPECT_EQ(entry->crc32, Crc32(View(contents)));
    EXPECT_NE(entry->dos_time, 0u);
  }
  for (const char* dir : {"emptydir", "sub", "sub/deeper"}) {
    SCOPED_TRACE(dir);
    ASSERT_NE(by_name[dir], nullptr);
    EXPECT_EQ(by_name[dir]->kind, Kind::kDirectory);
  }
  ASSERT_NE(by_name["link"], nullptr);
  EXPECT_EQ(by_name["link"]->kind, Kind::kLink);
  EXPECT_EQ(by_name["link"]->target, "empty.dat");
  // The five files plus three directories and the link make nine, so an entry nobody asked for is
  // noticed as well.
  EXPECT_EQ(listing.entries.size(), files.size() + 4);
}

TEST(ArjListing, GarbledSelfExtractingAndMultiVolume) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.ok());
  folder.Write("secret.txt", "nobody may read this\n");
  std::string noise;
  std::uint32_t state = 7;
  // A generator with a fixed seed gives the same bytes on each run, and noise hardly compresses,
  // so the archive stays large enough to need several volumes. The top byte is taken because the
  // low bits of such a generator repeat after short periods.
  for (int i = 0; i < 150000; ++i) noise.push_back(static_cast<char>((state = state * 1103515245 + 12345) >> 24));
  folder.Write("noise.bin", noise);
  ASSERT_EQ(folder.Run("arj a -gpassword -y locked.arj secret.txt"), 0);
  ASSERT_EQ(folder.Run("arj a -v50k -y split.arj noise.bin"), 0);

  // A self-extracting archive: the program in front is searched past, and
  // is no part of the archive.
  ASSERT_EQ(folder.Run("arj a -je -y selfx secret.txt"), 0);
  const Listing selfx = ListArj(folder.Read("selfx"));
  EXPECT_TRUE(selfx.entries.empty());
  // The count in front of " bytes" is the length of the program arj puts there, so the test leaves
  // it open and checks just the offset and the wording.
  EXPECT_NE(selfx.error.find(" bytes at offset 0 are not part of the archive"), std::string::npos) << selfx.error;

  Listing locked = ListArj(folder.Read("locked.arj"));
  ASSERT_TRUE(locked.ok()) << locked.error;
  ASSERT_EQ(locked.entries.size(), 1u);
  EXPECT_TRUE(locked.entries[0].encrypted);
  // The 21 bytes of the text itself: the size comes from the original size field at offset 16, not
  // from the packed size at 12.
  EXPECT_EQ(locked.entries[0].size, 21u);

  // Every volume, the last one included (whose file only continues), says it
  // belongs to a set; the first holds only a piece of the file.
  for (const char* volume : {"split.arj", "split.a01", "split.a02", "split.a03"}) {
    SCOPED_TRACE(volume);
    Listing listing = ListArj(folder.Read(volume));
    ASSERT_TRUE(listing.ok()) << listing.error;
    EXPECT_TRUE(listing.multi_volume);
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, "noise.bin");
    EXPECT_LT(listing.entries[0].size, noise.size());
  }
}

// One ARJ header with its CRC-32 and no extended header.
Bytes ArjHeader(std::uint8_t type, const std::string& name, std::uint8_t host = 0, std::uint8_t flags = 0,
                std::uint32_t size = 0, std::uint16_t mode = 0x20) {
  // These 8 bytes and the fields below fill the 30 bytes the first one announces. The lister reads
  // host at 3, flags at 4, type at 6, time at 8, packed size at 12, original size at 16, CRC at 20
  // and mode at 26, so a field added or dropped here shifts those behind it.
  Bytes basic = {30, 11, 1, host, flags, 0, type, 0};
  Put32(basic, 0x1CCF6000);  // 1994-06-15 12:00
  Put32(basic, size);        // stored, so packed == original
  Put32(basic, size);
  // A made-up checksum for the member's data. It does no harm, because the lister reports this
  // field without comparing it with the data.
  Put32(basic, 0x12345678);
  Put16(basic, 0);
  Put16(basic, mode);
  Put16(basic, 0);
  basic.insert(basic.end(), name.begin(), name.end());
  basic.push_back(0);
  basic.push_back(0);  // no comment
  Bytes out = {0x60, 0xEA};
  // The size counts the basic header alone. Signature, size field, CRC and the empty extended
  // header add 10 bytes: "TWO.TXT" gives a basic header of 30 + 7 + 2 = 39 and 49 bytes in all.
  Put16(out, static_cast<std::uint16_t>(basic.size()));
  out.insert(out.end(), basic.begin(), basic.end());
  Put32(out, Crc32(basic));
  Put16(out, 0);
  return out;
}

// An archive under construction: the constructor writes the main header, Add appends members in
// order, and Finish returns a copy with the end header. The bytes field never holds the end
// header, so its size is the offset at which the next member will start.
struct ArjFixture {
  Bytes bytes;
  explicit ArjFixture(std::uint8_t main_flags = 0) { Append(ArjHeader(2, "FIXTURE.ARJ", 0, main_flags)); }
  void Append(const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
  void Add(const std::string& name, std::string_view data, std::uint8_t flags = 0, std::uint8_t type = 0,
           std::uint8_t host = 0) {
    // The header states data.size() as both packed and original size, and the lister steps over
    // the packed size to find the next header. Directories and labels pass empty data, so the next
    // header follows at once.
    Append(ArjHeader(type, name, host, flags, static_cast<std::uint32_t>(data.size())));
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  Bytes Finish() const {
    Bytes out = bytes;
    // A signature and a size of 0, with no CRC behind them: ReadHeader stops at the zero size and
    // ListArj counts just these 4 bytes as the end header.
    for (std::uint8_t b : {0x60, 0xEA, 0x00, 0x00}) out.push_back(b);
    return out;
  }
};

// The archive comment of the main header and the file comments of the
// local headers, as Debian's arj writes them.
TEST(ArjListing, Comments) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.ok());
  folder.Write("a.txt", "alpha\n");
  folder.Write("b.txt", "beta\n");
  folder.Write("archive-note", "about the archive\r\nline two\n");
  folder.Write("file-note", "about a");
  ASSERT_EQ(folder.Run("arj a -y out.arj a.txt b.txt"), 0);
  ASSERT_EQ(folder.Run("arj c -y out.arj -zarchive-note"), 0);
  ASSERT_EQ(folder.Run("arj c -y out.arj a.txt -jzfile-note"), 0);
  Listing listing = ListArj(folder.Read("out.arj"));
  ASSERT_TRUE(listing.ok()) << listing.error;
  // The line ends come back as they went in, "\r\n" and "\n" alike.
  EXPECT_EQ(listing.comment.text, "about the archive\r\nline two\n");
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].name, "a.txt");
  EXPECT_EQ(listing.entries[0].comment.text, "about a");
  EXPECT_FALSE(listing.entries[1].comment.present());
}

// A member of 3 GiB is listed by reading its headers alone: the lister
// seeks over the data.
TEST(ArjListing, SeeksOverTheData) {
  // 3 GiB lies above the signed 32-bit range, so a size or offset held in a signed int would go
  // wrong here.
  constexpr std::uint32_t kHuge = 0xC0000000;
  SparseArchive arj;
  arj.front = ArjHeader(2, "BIG.ARJ");
  const Bytes local = ArjHeader(0, "BIG.BIN", 0, 0, kHuge);
  arj.front.insert(arj.front.end(), local.begin(), local.end());
  arj.gap = kHuge;
  arj.back = {0x60, 0xEA, 0x00, 0x00};
  std::uint64_t given = 0;
  Listing listing = ListArj(arj.Reader(&given), arj.size());
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].size, kHuge);
  // 2 MiB, far below the 3 GiB of the member.
  EXPECT_LT(given, 2u << 20);
  given = 0;
  SparseArchive cut = arj;
  // One byte less still leaves room for the packed size, since the end header's 4 bytes lie behind
  // the data. The next header is then looked for one byte late, at EA 00 instead of 60 EA, and the
  // signature check fails.
  cut.gap -= 1;
  EXPECT_FALSE(ListArj(cut.Reader(&given), cut.size()).ok());
  EXPECT_LT(given, 2u << 20);
}

TEST(ArjListing, FixtureEntries) {
  ArjFixture arj;
  arj.Add("SAME.TXT", "one");
  arj.Add("SAME.TXT", "two!");
  arj.Add("SUBDIR\\INNER.TXT", "dos path");       // a DOS host's "\" is a separator
  arj.Add("back\\slash", "unix name", 0, 0, 2);   // a Unix host's is not
  arj.Add("LOCKED.TXT", "xxxx", 0x01);
  arj.Add("SUBDIR", "", 0, 3);
  arj.Add("DISK1", "", 0, 4);
  Bytes archive = arj.Finish();
  // A stub in front, as in a self-extracting archive, holding a false start.
  Bytes stub = {'M', 'Z', 0x60, 0xEA, 0x40, 0x00, 1, 2, 3};
  // The false start at offset 2 gives a size of 0x40, which is within the allowed range, so the
  // size check does not reject it. Its type byte falls on offset 12, in the 0x90 filling, and is
  // not 2, so the search goes on to the real header at 600.
  stub.resize(600, 0x90);
  Bytes prefixed = archive;
  prefixed.insert(prefixed.begin(), stub.begin(), stub.end());

  ExpectStubInFront(ListArj(prefixed), 600);
  {
    Listing listing = ListArj(archive);
    ASSERT_TRUE(listing.ok()) << listing.error;
    EXPECT_FALSE(listing.multi_volume);
    // Both SAME.TXT members count: entries with equal names are kept apart, in archive order.
    ASSERT_EQ(listing.entries.size(), 7u);
    EXPECT_EQ(listing.entries[0].name, "SAME.TXT");
    EXPECT_EQ(listing.entries[1].name, "SAME.TXT");
    EXPECT_EQ(listing.entries[1].size, 4u);
    EXPECT_EQ(listing.entries[2].name, "SUBDIR/INNER.TXT");
    EXPECT_EQ(listing.entries[3].name, "back\\slash");
    EXPECT_TRUE(listing.entries[4].encrypted);
    EXPECT_FALSE(listing.entries[3].encrypted);
    EXPECT_EQ(listing.entries[5].kind, Kind::kDirectory);
    EXPECT_TRUE(listing.entries[6].label);
    EXPECT_FALSE(listing.entries[5].label);
    EXPECT_EQ(listing.entries[0].attributes, 0x20);
    EXPECT_EQ(listing.entries[0].dos_time, 0x1CCF6000u);
  }
}

TEST(ArjListing, VolumeFlags) {
  struct Case {
    const char* name;
    std::uint8_t main_flags, file_flags;
  };
  // One flag at a time, so each case shows that its flag alone marks the listing as part of a set.
  const Case cases[] = {
      {"main header says volume", 0x04, 0},
      {"file continues in the next volume", 0, 0x04},
      {"file began in the previous volume", 0, 0x08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArjFixture arj(c.main_flags);
    arj.Add("PART.BIN", "piece", c.file_flags);
    Listing listing = ListArj(arj.Finish());
    ASSERT_TRUE(listing.ok()) << listing.error;
    EXPECT_TRUE(listing.multi_volume);
  }
}

TEST(ArjListing, DamageIsAnError) {
  ArjFixture arj;
  arj.Add("ONE.TXT", std::string(300, 'a'));
  arj.Add("TWO.TXT", "b");
  const Bytes good = arj.Finish();
  ASSERT_TRUE(ListArj(good).ok());
  // Where TWO.TXT's header starts, counted from the back: the 4 bytes of the end header, 1 byte of
  // data, then the 49 bytes of the header itself.
  const std::size_t second = good.size() - 4 - 1 - ArjHeader(0, "TWO.TXT", 0, 0, 1).size();
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Offset second + 20 is byte 16 of the basic header, the original size, which the CRC covers.
  // Offset second + 3 is the high byte of the size field, so 39 becomes 0x7F27, or 32551, above
  // the limit of 2600. The cut leaves 290 of ONE.TXT's 300 bytes. With two bytes gone in front,
  // the search finds no main header, as the local headers are of type 0.
  const Case cases[] = {
      {"end header missing", Bytes(good.begin(), good.end() - 4)},
      {"cut inside a member", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(second) - 10)},
      {"header CRC wrong", with(second + 20, 0x55)},
      {"signature gone", with(second, 0x61)},
      {"basic header size too large", with(second + 3, 0x7F)},
      {"no main header", Bytes(good.begin() + 2, good.end())},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing listing = ListArj(c.bytes);
    EXPECT_FALSE(listing.ok());
    // ONE.TXT is read before the damage is met in most cases, yet a failed listing must not hand
    // back the entries gathered so far.
    EXPECT_TRUE(listing.entries.empty());
  }
}

// The headers and data from the main header to the end header must make up
// the whole file.
TEST(ArjListing, EveryByteIsAccountedFor) {
  auto error_of = [](ByteView archive) { return ListArj(archive).error; };
  for (const char* file : {"ARJ/bla.arj", "ARJ/method4.arj", "ARJ/t.arj"}) {
    auto bytes = ReadSample(file);
    if (!bytes) GTEST_SKIP() << "samples missing";
    ExpectEveryByteAccountedFor(file, *bytes, error_of);
  }
  ArjFixture arj;
  arj.Add("ONE.TXT", "one");
  // Taken before the second Add, so it is the offset of TWO.TXT's header: 53 bytes of main header,
  // 49 of local header and 3 of data make 105.
  const std::size_t second = arj.bytes.size();
  arj.Add("TWO.TXT", "two");
  Bytes archive = arj.Finish();
  ExpectEveryByteAccountedFor("fixture", archive, error_of);
  // The second header's size set to 0 makes it the end header: TWO.TXT is
  // then not part of the archive.
  archive[second + 2] = archive[second + 3] = 0;
  const Listing cut = ListArj(archive);
  // With these numbers the archive has 161 bytes and the new end header stops at 109, so the error
  // speaks of 52 bytes at offset 109: the rest of TWO.TXT's header, its data and the old end
  // header.
  EXPECT_EQ(cut.error, GroupedNumber(archive.size() - second - 4) + " bytes at offset " + GroupedNumber(second + 4) +
                           " are not part of the archive");
}

TEST(ArjListing, SurvivesMutation) {
  ArjFixture arj;
  arj.Add("A.TXT", "alpha");
  arj.Add("DIR", "", 0, 3);
  std::vector<Bytes> inputs = {arj.Finish()};
  // Missing samples are left out rather than skipping the test, so the fixture is mutated in any
  // case.
  for (const char* file : {"ARJ/bla.arj", "ARJ/t.arj"})
    if (auto bytes = ReadSample(file)) inputs.push_back(*bytes);
  for (const Bytes& input : inputs)
    MutateAndRead(input, [](ByteView b) { return ListAsRead(ListArj, b); }, 20000);
}

}  // namespace
}  // namespace codec
