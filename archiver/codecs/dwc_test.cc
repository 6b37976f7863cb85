// The DWC reader against archives put together byte by byte here: stored
// members come out whole and checked, everything else fails the whole read.
#include "archiver/codecs/dwc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/stream.h"

namespace codec {
namespace {

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One member of a fixture as its header and data area will hold it.
struct FixtureMember {
  std::string name{};
  Bytes data{};
  std::uint32_t seconds = 581085296;  // 1988-05-31 12:34:56
  std::string path{};                 // stored as given, zero added
  std::string comment{};
  std::uint8_t method = 2;            // the whole method-and-flags byte
  std::function<void(Bytes& header)> change{};  // applied to the finished header
};

struct Layout {
  Bytes prefix{};                 // in front of the first member's data
  std::size_t trailer_size = 27;  // extra trailer bytes come first
  std::size_t header_size = 34;   // extra header bytes come last
};

// The data area (data, path, comment per member), the member headers and the
// trailer, as the known layout has them.
Bytes BuildDwc(const std::vector<FixtureMember>& members, const Layout& layout = {}) {
  Bytes out = layout.prefix;
  std::vector<Bytes> headers;
  for (const FixtureMember& s : members) {
    Bytes header(s.name.begin(), s.name.end());
    header.resize(13, 0);
    Put32(header, static_cast<std::uint32_t>(s.data.size()));
    Put32(header, s.seconds);
    Put32(header, static_cast<std::uint32_t>(s.data.size()));
    Put32(header, static_cast<std::uint32_t>(out.size()));
    header.push_back(s.method);
    header.push_back(static_cast<std::uint8_t>(s.comment.empty() ? 0 : s.comment.size() + 1));
    header.push_back(static_cast<std::uint8_t>(s.path.empty() ? 0 : s.path.size() + 1));
    Put16(header, Crc16(s.data));
    header.resize(layout.header_size, 0xEE);
    if (s.change) s.change(header);
    headers.push_back(header);
    out.insert(out.end(), s.data.begin(), s.data.end());
    if (!s.path.empty()) {
      out.insert(out.end(), s.path.begin(), s.path.end());
      out.push_back(0);
    }
    if (!s.comment.empty()) {
      out.insert(out.end(), s.comment.begin(), s.comment.end());
      out.push_back(0);
    }
  }
  for (const Bytes& header : headers) out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), layout.trailer_size - 27, 0xEE);
  Put16(out, static_cast<std::uint16_t>(layout.trailer_size));
  out.push_back(static_cast<std::uint8_t>(layout.header_size));
  out.insert(out.end(), 13, 0);  // no header file
  Put32(out, 581085296);
  Put32(out, static_cast<std::uint32_t>(members.size()));
  out.insert(out.end(), {'D', 'W', 'C'});
  return out;
}

std::uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::uint32_t>((year - 1980) << 9 | month << 5 | day) << 16 |
         static_cast<std::uint32_t>(hour << 11 | minute << 5 | second / 2);
}

Bytes Binary() {
  Bytes data;
  for (int i = 0; i < 700; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 % 256));
  return data;
}

TEST(DwcReader, ReadsStoredMembersWithPathsAndTimes) {
  const std::vector<FixtureMember> members = {
      {.name = "README.TXT", .data = Text("hello\r\n"), .comment = "read me first"},
      {.name = "DATA.BIN", .data = Binary(), .seconds = 1, .path = "SUB\\DIR\\"},
      {.name = "EMPTY", .data = {}, .seconds = 0, .path = "SUB"}};
  const Bytes archive = BuildDwc(members);
  // A self-extracting archive, a DOS program in front with the offsets
  // counted from the start of the file, is read; the program is no part of
  // the archive.
  Layout sfx;
  sfx.prefix = {'M', 'Z', 0x90, 0x00, 0x03, 0x00};
  sfx.prefix.resize(512, 0xCC);  // a stand-in for the extractor's code
  EXPECT_EQ(ReadDwc(BuildDwc(members, sfx)).error, "512 bytes at offset 0 are not part of the archive");

  ReadResult read = ReadDwc(archive);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_FALSE(read.unsupported);
  ASSERT_EQ(read.members.size(), 3u);
  EXPECT_EQ(read.members[0].name, "README.TXT");
  EXPECT_EQ(read.members[0].data, Text("hello\r\n"));
  EXPECT_EQ(read.members[0].dos_time, Dos(1988, 5, 31, 12, 34, 56));
  EXPECT_EQ(read.members[0].comment, "read me first");
  EXPECT_EQ(read.members[1].comment, "");
  EXPECT_EQ(read.members[1].name, "SUB/DIR/DATA.BIN");
  EXPECT_EQ(read.members[1].data, Binary());
  EXPECT_EQ(read.members[1].dos_time, 0u) << "1970 is before DOS time begins";
  EXPECT_EQ(read.members[2].name, "SUB/EMPTY");
  EXPECT_TRUE(read.members[2].data.empty());
  EXPECT_EQ(read.members[2].dos_time, 0u);
  for (const Member& m : read.members) EXPECT_EQ(m.kind, Kind::kFile);

  DwcListing listing = ListDwc(archive);
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.entries[0].comment, "read me first");
  EXPECT_EQ(listing.entries[1].original_size, 700u);
  // After the first member's data and its comment with the zero.
  EXPECT_EQ(listing.entries[1].offset, 7u + 14u);
  EXPECT_EQ(listing.entries[1].method, 2);
}

TEST(DwcReader, MemberTimesBecomeDosTimes) {
  const struct {
    std::uint32_t seconds;
    std::uint32_t dos;
  } kCases[] = {
      {315532799, 0},  // 1979-12-31 23:59:59, before DOS time
      {315532800, Dos(1980, 1, 1, 0, 0, 0)},
      {951868799, Dos(2000, 2, 29, 23, 59, 58)},  // a leap day; odd seconds round down
      {951868800, Dos(2000, 3, 1, 0, 0, 0)},
      {4294967295u, Dos(2106, 2, 7, 6, 28, 14)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    ReadResult read = ReadDwc(BuildDwc({{.name = "T", .data = {}, .seconds = c.seconds}}));
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.members.at(0).dos_time, c.dos);
  }
}

TEST(DwcReader, AcceptsTheLayoutsTheFormatAllows) {
  const FixtureMember member = {.name = "A.TXT", .data = Text("contents")};
  const struct {
    const char* name;
    Layout layout;
  } kCases[] = {
      {"longer trailer", {.trailer_size = 40}},
      {"longer member headers", {.header_size = 48}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReadResult read = ReadDwc(BuildDwc({member, member}, c.layout));
    ASSERT_TRUE(read.ok()) << read.error;
    ASSERT_EQ(read.members.size(), 2u);
    EXPECT_EQ(read.members[1].data, Text("contents"));
  }
  ReadResult none = ReadDwc(BuildDwc({}));
  EXPECT_TRUE(none.ok()) << none.error;
  EXPECT_TRUE(none.members.empty());
  // A "/" is no separator in a DOS name.
  ReadResult slash = ReadDwc(BuildDwc({{.name = "A/B", .data = {}}}));
  ASSERT_TRUE(slash.ok()) << slash.error;
  EXPECT_EQ(slash.members.at(0).name, "A_B");
}

TEST(DwcReader, ListsMembersItCannotExtract) {
  const Bytes archive = BuildDwc({{.name = "STORED.TXT", .data = Text("plain")},
                                  {.name = "PACKED.EXE", .data = Text("\x12\x34\x56"), .method = 1,
                                   .change = [](Bytes& h) { h[13] = 200; }}});
  DwcListing listing = ListDwc(archive);
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[1].member.name, "PACKED.EXE");
  EXPECT_EQ(listing.entries[1].method, 1);
  EXPECT_EQ(listing.entries[1].original_size, 200u);
  EXPECT_EQ(listing.entries[1].compressed_size, 3u);
}

TEST(DwcReader, RefusesTheWholeArchive) {
  const FixtureMember good = {.name = "FIRST.TXT", .data = Text("first member, fine")};
  auto header_byte = [](std::size_t at, std::uint8_t value) {
    return [=](Bytes& h) { h[at] = value; };
  };
  auto with = [&](FixtureMember second) { return BuildDwc({good, second}); };
  auto trailer = [&](std::size_t from_end, std::uint8_t value) {
    Bytes archive = BuildDwc({good});
    archive[archive.size() - from_end] = value;
    return archive;
  };
  const Bytes valid = BuildDwc({good});
  const struct {
    const char* name;
    Bytes archive;
    const char* error;
  } kCases[] = {
      {"crunched member", with({.name = "B.EXE", .data = Text("xyz"), .method = 1}),
       "DWC compression not supported: B.EXE"},
      {"method 3", with({.name = "B", .data = Text("xyz"), .method = 3}), "unknown DWC method 3: B"},
      {"method 0", with({.name = "B", .data = Text("xyz"), .method = 0}), "unknown DWC method 0: B"},
      {"encrypted", with({.name = "B", .data = Text("xyz"), .method = 0x42}), "encrypted DWC member: B"},
      {"data changed", with({.name = "B", .data = Text("xyz"), .change = [](Bytes& h) { h[32] ^= 1; }}), "CRC error in B"},
      {"two sizes for a stored member", with({.name = "B", .data = Text("xyz"), .change = header_byte(13, 4)}),
       "stored DWC member with two sizes: B"},
      {"data past the headers", with({.name = "B", .data = Text("xyz"), .change = header_byte(28, 1)}),
       "DWC member data past the member headers: B"},
      {"path past the headers", with({.name = "B", .data = {}, .change = header_byte(31, 200)}),
       "DWC member data past the member headers: B"},
      {"comment past the headers", with({.name = "B", .data = {}, .change = header_byte(30, 200)}),
       "DWC member data past the member headers: B"},
      {"name fills its field", with({.name = "ABCDEFGHIJKLM", .data = {}}), "bad DWC member name"},
      {"empty name", with({.name = "", .data = {}}), "bad DWC member name"},
      {"name with a line break", with({.name = "B\nC", .data = Text("xyz"), .method = 1}),
       "DWC compression not supported: B?C"},
      {"more members than fit", trailer(7, 3), "DWC member count past the start of the file"},
      {"count in the high bytes", trailer(5, 1), "DWC member count past the start of the file"},
      {"trailer size too small", trailer(27, 26), "bad DWC trailer size"},
      {"trailer size past the start", trailer(26, 0x10), "bad DWC trailer size"},
      {"short member headers", trailer(25, 30), "unknown DWC member header size 30"},
      {"no DWC at the end", trailer(1, 'X'), "no DWC trailer"},
      {"junk after the trailer", [&] { Bytes a = valid; a.push_back('X'); return a; }(), "no DWC trailer"},
      {"only a trailer's worth, less one", Bytes(valid.end() - 26, valid.end()), "too short for a DWC archive"},
      {"nothing", {}, "too short for a DWC archive"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReadResult read = ReadDwc(c.archive);
    EXPECT_EQ(read.error, c.error);
    EXPECT_TRUE(read.members.empty()) << "members given with an error";
    EXPECT_FALSE(read.unsupported);
  }
}

// The member data, paths and comments, the headers and the trailer make up
// the whole file.
TEST(DwcReader, EveryByteIsAccountedFor) {
  const std::vector<FixtureMember> members = {{.name = "A.TXT", .data = Text("alpha"), .comment = "note"},
                                              {.name = "B.TXT", .data = Text("beta"), .path = "SUB"}};
  const Bytes archive = BuildDwc(members);
  auto error_of = [](ByteView bytes) { return ReadDwc(bytes).error; };
  ExpectEveryByteAccountedFor("fixture", archive, error_of, false);
  // A count of 1 of 2 leaves A.TXT's data and header out.
  Bytes one = archive;
  one[one.size() - 7] = 1;
  EXPECT_EQ(ReadDwc(one).error, "10 bytes at offset 0 are not part of the archive");
  Bytes twice = archive;
  twice.insert(twice.end(), archive.begin(), archive.end());
  EXPECT_NE(ReadDwc(twice).error, "");
  Layout gap;
  gap.prefix = Text("gap");
  EXPECT_EQ(ReadDwc(BuildDwc(members, gap)).error, "3 bytes at offset 0 are not part of the archive");
}

TEST(DwcReader, SurvivesDamage) {
  const Bytes archive = BuildDwc({{.name = "ONE.TXT", .data = Text("the first member's contents"), .comment = "c"},
                                  {.name = "TWO.BIN", .data = Binary(), .path = "A\\B\\"},
                                  {.name = "THREE", .data = {}}});
  ASSERT_TRUE(ReadDwc(archive).ok());
  auto all_or_nothing = [&](ByteView damaged) {
    ReadResult read = ReadDwc(damaged);
    if (!read.ok()) {
      EXPECT_TRUE(read.members.empty()) << read.error;
    }
    EXPECT_EQ(read.error.find('\n'), std::string::npos);
    std::size_t total = 0;
    for (const Member& m : read.members) total += m.data.size();
    EXPECT_LE(total, damaged.size());
    ListDwc(damaged);
    return read;
  };
  const int accepted = MutateAndRead(archive, all_or_nothing, 20000);
  EXPECT_LT(accepted, 20000);
}

// Read through the callback a piece at a time: the directory first, and a
// CRC error found once the member's bytes are out.
TEST(DwcReader, StreamsStoredMembers) {
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 1000);
  Bytes archive = BuildDwc({{.name = "BIG.BIN", .data = big, .comment = "large"}, {.name = "B.TXT", .data = Text("b")}});
  const StreamedRead r = ReadDwcStreamed(ReadAtBytes(archive), archive.size());
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.sizes, (std::vector<std::uint64_t>{200000, 1}));
  EXPECT_EQ(r.members[0].comment, "large");
  Bytes back;
  std::size_t pieces = 0;
  EXPECT_EQ(r.data(0, [&](ByteView piece) {
    back.insert(back.end(), piece.begin(), piece.end());
    ++pieces;
    return true;
  }), "");
  EXPECT_EQ(back, big);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(r.data(1, [](ByteView) { return false; }), "stopped");

  archive[100] ^= 1;
  const StreamedRead damaged = ReadDwcStreamed(ReadAtBytes(archive), archive.size());
  ASSERT_TRUE(damaged.ok()) << damaged.error;
  EXPECT_EQ(damaged.data(0, [](ByteView) { return true; }), "CRC error");
  EXPECT_EQ(ReadDwc(archive).error, "CRC error in BIG.BIN");
}

TEST(DwcWriter, IsNotAvailable) {
  WriteResult written = WriteDwc({});
  EXPECT_TRUE(written.unsupported);
  EXPECT_FALSE(written.ok());
  EXPECT_TRUE(written.bytes.empty());
}

}  // namespace
}  // namespace codec
