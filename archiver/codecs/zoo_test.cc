// ZOO reader and writer: the samples, the described byte layouts, round
// trips, damage, and archives read back by The Unarchiver's tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/lh_encoder.h"
#include "archiver/codecs/stream.h"
#include "archiver/codecs/zoo.h"
#include "archiver/codecs/zoo_methods.h"

namespace codec {
namespace {

std::optional<Bytes> Sample(const std::string& name) { return ReadSample("ZOO/" + name); }

// The entries of an archive as laid out, for tests that look at or patch
// fields the members do not show. Only for archives known to be sound.
struct EntryAt {
  std::size_t pos;
  std::uint8_t method;
  std::uint32_t offset, packed_size;
};

std::vector<EntryAt> Entries(ByteView archive) {
  std::vector<EntryAt> entries;
  for (std::uint32_t pos = *Get32(archive, 24); *Get32(archive, pos + 6) != 0; pos = *Get32(archive, pos + 6))
    entries.push_back({pos, archive[pos + 5], *Get32(archive, pos + 10), *Get32(archive, pos + 24)});
  return entries;
}

void Put32At(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Keeps a patched entry's directory CRC right, so that only the patch counts.
void FixEntryCrc(Bytes& archive, std::size_t pos) {
  const std::size_t length = 56 + *Get16(archive, pos + 51);
  archive[pos + 54] = archive[pos + 55] = 0;
  const std::uint16_t crc = Crc16(ByteView(archive).subspan(pos, length));
  archive[pos + 54] = static_cast<std::uint8_t>(crc);
  archive[pos + 55] = static_cast<std::uint8_t>(crc >> 8);
}

// Text made of a small vocabulary, so that LZW shrinks it and its dictionary
// fills and restarts many times in a large file.
Bytes WordText(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"archive", "member", "header", "the",  "of",    "data", "zoo",  "entry",
                                       "chain",   "window", "code",   "bits", "table", "a",    "file", "name"};
  return codec::WordText(n, seed, kWords, "\r\n", 9);
}

Member File(std::string name, Bytes data, std::uint32_t dos_time = 0x1CCF6000, std::uint32_t mode = 0644) {
  Member m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.dos_time = dos_time;
  m.unix_mode = mode;
  return m;
}

Member Directory(std::string name) {
  Member m;
  m.name = std::move(name);
  m.kind = Kind::kDirectory;
  return m;
}

// ---- Reading the samples ----

struct SampleMember {
  const char* name;
  std::size_t size;
  const char* sha256;
};

constexpr const char* kBigText = "3140ce69b1032a58ebaabafa85e4e52ca03b1d1a30756e64141536e23f49a2cb";
constexpr const char* kBinMix = "e17eb2aecd6dc2df0c7b1617c66ba29c304e3ed2db12cbf839862f740100977b";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kOneByte = "bbeebd879e1dff6918546dc0c179fdde505f2a21591c9a9c96e36b054ec5af83";
constexpr const char* kSmall1 = "f29171d094308908a0cccab16790c85eabc9b2992f3c4c7c0c65fa1e89e217fd";
constexpr const char* kSmall2 = "9d63d01c92c6745951af31e455dc8324d900b02f0c869f205fa06a01487f06d9";

TEST(ZooRead, SamplesMadeByZooGiveTheirOriginals) {
  struct Case {
    const char* archive;
    std::vector<SampleMember> members;
  };
  const std::vector<SampleMember> common = {{"BIGTEXT.TXT", 204800, kBigText}, {"BINMIX.BIN", 102400, kBinMix},
                                            {"EMPTY.DAT", 0, kEmpty},          {"ONEBYTE.DAT", 1, kOneByte},
                                            {"SMALL1.TXT", 36, kSmall1},       {"SMALL2.TXT", 1500, kSmall2}};
  const Case cases[] = {
      {"zoo210_lzw.zoo", common},
      {"zoo210_lzh.zoo", common},
      {"zoo210_stored.zoo", common},
      {"zoo210_paths.zoo",
       {{"RANDOM.BIN", 8192, "ea7c85f08026fc0a1b793a0bcd27890fe46bc01124790de9b72c52375c771353"},
        {"SMALL2.TXT", 1500, kSmall2},
        {"SUBDIR/DEEPER/DEEP.TXT", 1500, kSmall2},
        {"SUBDIR/INNER.TXT", 3000, "606bbf675a25e160aa9671b0d68471c9d06f8308f0bf86aff5c711bfbaf38e45"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto archive = Sample(c.archive);
    if (!archive) GTEST_SKIP() << "samples missing";
    ReadResult r = ReadZoo(*archive);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      const Member& m = r.members[i];
      EXPECT_EQ(m.name, c.members[i].name);
      EXPECT_EQ(m.kind, Kind::kFile);
      EXPECT_EQ(m.data.size(), c.members[i].size) << m.name;
      EXPECT_EQ(Sha256Hex(m.data), c.members[i].sha256) << m.name;
      // 1994-06-15, made with the machine's clock at UTC.
      EXPECT_EQ(m.dos_time >> 16, (14u << 9) | (6u << 5) | 15u) << m.name;
    }
  }
}

// Three packings of the same text: stored, LZW, and LZH, the latter two in
// a member whose name climbs out and is returned as stored.
TEST(ZooRead, LicenseSamplesAgreeAcrossMethods) {
  struct Case {
    const char* archive;
    const char* name;
  };
  const Case cases[] = {{"default.zoo", "license"}, {"high_per.zoo", "../license"}, {"store.zoo", "../license"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto archive = Sample(c.archive);
    if (!archive) GTEST_SKIP() << "samples missing";
    ReadResult r = ReadZoo(*archive);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), 1u);
    const Member& m = r.members[0];
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.data.size(), 11357u);
    EXPECT_EQ(Crc16(m.data), 0xB065);
    const std::string sha = Sha256Hex(m.data);
    EXPECT_EQ(sha.substr(0, 8), "c71d239d");
    EXPECT_EQ(sha.substr(60), "0ab4");
    EXPECT_EQ(std::string(m.data.begin(), m.data.begin() + 47), std::string(33, ' ') + "Apache License");
  }
}

TEST(ZooRead, TimesAndModesOfUnixSample) {
  auto archive = Sample("t.zoo");
  if (!archive) GTEST_SKIP() << "samples missing";
  ReadResult r = ReadZoo(*archive);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].name, "t.txt");
  EXPECT_EQ(r.members[0].data, FromText("42"));
  EXPECT_EQ(r.members[0].dos_time, 0x41925DB4u);
  EXPECT_EQ(r.members[0].unix_mode, 0644u);
  EXPECT_EQ(r.members[1].name, "t2.txt");
  EXPECT_EQ(r.members[1].data, FromText("42"));
  EXPECT_EQ(r.members[1].dos_time, 0x42567652u);
  EXPECT_EQ(r.members[1].unix_mode, 0640u);
}

// ---- The LZW stream ----

TEST(ZooLzw, DescribedBitLayout) {
  const Bytes stream = FromHex("00 c3 88 11 18 10");
  EXPECT_EQ(zoo::EncodeLzw(FromText("abab")), stream);
  Bytes out;
  EXPECT_EQ(zoo::DecodeLzw(stream, 4, out), "");
  EXPECT_EQ(out, FromText("abab"));
  // An empty file is CLEAR, END.
  EXPECT_EQ(zoo::EncodeLzw({}), FromHex("00 03 02"));
}

// The writer's LZW must be zoo's own: its streams for the sample files are
// the very bytes zoo 2.10 stored.
TEST(ZooLzw, EncoderGivesZooOwnStreams) {
  auto archive = Sample("zoo210_lzw.zoo");
  if (!archive) GTEST_SKIP() << "samples missing";
  ReadResult r = ReadZoo(*archive);
  ASSERT_TRUE(r.ok()) << r.error;
  const auto entries = Entries(*archive);
  ASSERT_EQ(entries.size(), r.members.size());
  int compared = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].method != 1) continue;
    SCOPED_TRACE(r.members[i].name);
    const ByteView stored = ByteView(*archive).subspan(entries[i].offset, entries[i].packed_size);
    EXPECT_TRUE(std::ranges::equal(zoo::EncodeLzw(r.members[i].data), stored));
    ++compared;
  }
  EXPECT_EQ(compared, 3);
}

// Inputs whose streams end at each width step and at the table-full point,
// where END is written one bit wider than the last code, and inputs long
// enough for many table restarts.
TEST(ZooLzw, RoundTripsAcrossWidthBoundaries) {
  std::vector<Bytes> inputs;
  for (std::size_t around : {250u, 767u, 1790u, 3838u, 7933u, 12356u}) {
    for (std::size_t n = around - 8; n <= around + 8; ++n)
      inputs.push_back(RandomBytes(n, static_cast<std::uint32_t>(n)));
  }
  inputs.push_back(WordText(600000, 7));
  inputs.push_back(Bytes(200000, 0x90));
  inputs.push_back(FromText("x"));
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    const Bytes stream = zoo::EncodeLzw(input);
    Bytes out;
    ASSERT_EQ(zoo::DecodeLzw(stream, static_cast<std::uint32_t>(input.size()), out), "");
    ASSERT_EQ(out, input);
  }
}

// ---- The LZH stream ----

// Bits high first, as method 2 reads them.
class HighFirst {
 public:
  HighFirst& Put(unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      if (value >> i & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
      ++count_;
    }
    return *this;
  }
  Bytes Done() { return Put(0, 16).bytes_; }  // the zero block size that ends the data

 private:
  Bytes bytes_;
  int count_ = 0;
};

// Blocks built from the single-symbol forms of the three codes, in which a
// symbol takes no bits at all, and one with an incomplete code.
TEST(ZooLzh, SmallBlocks) {
  auto single_block = [](unsigned symbols, unsigned literal_symbol, unsigned distance_symbol) {
    return HighFirst()
        .Put(symbols, 16)
        .Put(0, 5)
        .Put(0, 5)
        .Put(0, 9)
        .Put(literal_symbol, 9)
        .Put(0, 4)
        .Put(distance_symbol, 4);
  };
  struct Case {
    const char* why;
    Bytes stream;
    std::uint32_t size;
    const char* error;  // empty: the output is size times 'A'
  };
  const Case cases[] = {
      {"five literals", single_block(5, 'A', 0).Done(), 5, ""},
      {"two blocks",
       single_block(2, 'A', 0).Put(3, 16).Put(0, 5).Put(0, 5).Put(0, 9).Put('A', 9).Put(0, 4).Put(0, 4).Done(), 5, ""},
      {"match before the start", single_block(1, 256, 0).Done(), 3, "before the start"},
      {"more symbols than the size", single_block(6, 'A', 0).Done(), 5, "more than the member's size"},
      {"single symbol out of range", HighFirst().Put(1, 16).Put(0, 5).Put(19, 5).Done(), 1, "out of range"},
      {"incomplete code", HighFirst().Put(1, 16).Put(2, 5).Put(1, 3).Put(0, 3).Done(), 1, "not a complete code"},
      {"code length over 16", HighFirst().Put(1, 16).Put(1, 5).Put(0x7F, 7).Put(0xFFFF, 16).Done(), 1, "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes out;
    const std::string error = zoo::DecodeLzh(c.stream, c.size, out);
    if (*c.error == 0) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(out, Bytes(c.size, 'A'));
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// ---- Writing ----

// The complete archive and the entry with a directory and a long name that
// the format's description gives byte for byte.
TEST(ZooWrite, DescribedLayouts) {
  const std::uint32_t when = 0x42567612;  // 2013-02-22 14:48:36
  WriteResult one = WriteZoo({File("t.txt", FromText("42"), when, 0644)});
  ASSERT_TRUE(one.ok()) << one.error;
  EXPECT_EQ(one.bytes, FromHex("5a4f 4f20 322e 3130 2041 7263 6869 7665 2e1a 0000 dca7 c4fd 2a00 0000 d6ff ffff"
                               "0200 0100 0000 0000 0003 dca7 c4fd 0200 7300 0000 7100 0000 5642 1276 9715 0200"
                               "0000 0200 0000 0100 0000 0000 0000 0000 742e 7478 7400 0000 0000 0000 000a 007f"
                               "e391 0000 0000 a401 4000 0000 4029 2328 0034 32dc a7c4 fd02 0000 0000 0000 0000"
                               "0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000"
                               "0000 0000 0000 0000 00fc 83"));

  WriteResult sub = WriteZoo({Directory("sub"), File("sub/My File.txt", FromText("42"), when, 0644)});
  ASSERT_TRUE(sub.ok()) << sub.error;
  const Bytes entry = FromHex(
      "dca7 c4fd 0200 8300 0000 8100 0000 5642 1276 9715 0200 0000 0200 0000 0100 0000"
      "0000 0000 0000 4d79 5f46 696c 652e 7478 7400 001a 007f fef4 0c04 4d79 2046 696c"
      "652e 7478 7400 7375 6200 0000 a401 4000 0000 4029 2328 0034 32");
  ASSERT_GE(sub.bytes.size(), 42 + entry.size());
  EXPECT_EQ(Bytes(sub.bytes.begin() + 42, sub.bytes.begin() + 42 + static_cast<long>(entry.size())), entry);
}

// The 8.3 names DOS versions of zoo show; readers here take the long name.
TEST(ZooWrite, ShortNames) {
  struct Case {
    const char* name;
    const char* short_name;
    bool long_name_kept;
  };
  const Case cases[] = {
      {"name with blanks.txt", "name_wit.txt", true},
      {"Gr\xC3\xBC\xC3\x9F"
       "e-\xC3\xB1-\xE6\x97\xA5\xE6\x9C\xAC.txt",
       "Gr____e-.txt", true},
      {".profile", "_profile", true},
      {"a.b.c", "a_b.c", true},
      {"noextension_long", "noextens", true},
      {"dir/README.TXT", "README.TXT", false},
      {".txt", "_txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult w = WriteZoo({File(c.name, FromText("x"))});
    ASSERT_TRUE(w.ok()) << w.error;
    const std::size_t pos = Entries(w.bytes)[0].pos;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&w.bytes[pos + 38])), c.short_name);
    EXPECT_EQ(w.bytes[pos + 56] != 0, c.long_name_kept);
    ReadResult r = ReadZoo(w.bytes);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.members[0].name, c.name);
  }
}

TEST(ZooWrite, TreeRoundTripsWithMethodTwoWhereItPays) {
  const std::vector<Member> tree = {
      File("readme.txt", WordText(20000, 1)),
      Directory("docs"),
      File("docs/notes with blanks.txt", WordText(5000, 2), 0x2C2D6000, 0600),
      Directory("docs/sub"),
      File("docs/sub/Gr\xC3\xBC\xC3\x9F"
           "e-\xC3\xB1-\xE6\x97\xA5\xE6\x9C\xAC.txt",
           WordText(3000, 3)),
      File("docs/sub/big.txt", WordText(515000, 4)),
      File("empty.dat", {}),
      File("random.bin", RandomBytes(300 * 1024, 5)),
      File("x", FromText("x"), 0, 0),
      Directory("emptydir"),
  };
  WriteResult w = WriteZoo(tree);
  ASSERT_TRUE(w.ok()) << w.error;
  ReadResult r = ReadZoo(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  std::vector<const Member*> files;
  for (const Member& m : tree)
    if (m.kind == Kind::kFile) files.push_back(&m);
  ASSERT_EQ(r.members.size(), files.size());
  const auto entries = Entries(w.bytes);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]->name);
    EXPECT_EQ(r.members[i].name, files[i]->name);
    EXPECT_EQ(r.members[i].kind, Kind::kFile);
    EXPECT_TRUE(r.members[i].data == files[i]->data);
    // An unknown time is written as the earliest DOS date.
    EXPECT_EQ(r.members[i].dos_time, files[i]->dos_time ? files[i]->dos_time : 0x00210000u);
    EXPECT_EQ(r.members[i].unix_mode, files[i]->unix_mode);
    const bool shrinks = lh::Encode(files[i]->data, {13, true}).size() < files[i]->data.size();
    EXPECT_EQ(entries[i].method, shrinks ? 2 : 0);
    // The version needed to extract: 2.1 for method 2.
    EXPECT_EQ(w.bytes[entries[i].pos + 28], shrinks ? 2 : 1);
    EXPECT_EQ(w.bytes[entries[i].pos + 29], shrinks ? 1 : 0);
  }
  EXPECT_EQ(entries[0].method, 2);
  EXPECT_EQ(entries[6].method, 0);  // random bytes do not shrink
}

TEST(ZooWrite, RefusesWhatZooCannotHold) {
  Member link = File("link", FromText("target"));
  link.kind = Kind::kLink;
  struct Case {
    const char* why;
    Member member;
  };
  const Case cases[] = {
      {"link", link},
      {"climbs out", File("../x", {})},
      {"absolute", File("/etc/x", {})},
      {"empty part", File("a//b", {})},
      {"dot part", File("a/./b", {})},
      {"no file name", File("a/", {})},
      {"backslash would read back as a separator", File("a\\b", {})},
      {"long name over 254 bytes", File(std::string(255, 'n'), {})},
      {"directory over 254 bytes", File(std::string(255, 'd') + "/x", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WriteResult w = WriteZoo({File("fine.txt", FromText("fine")), c.member});
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.bytes.empty());
  }
  // The longest names that fit.
  WriteResult w = WriteZoo({File(std::string(254, 'd') + "/" + std::string(254, 'n'), FromText("x"))});
  ASSERT_TRUE(w.ok()) << w.error;
  ReadResult r = ReadZoo(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.members[0].name.size(), 509u);
}

// ---- What the reader skips and what it takes as damage ----

struct Fixture {
  Bytes archive;
  std::vector<EntryAt> entries;
};

// The archive with its method 2 members packed with method 1 instead, for
// the reader's LZW cases: the writer packs with method 2 only.
Bytes WithLzw(const Bytes& archive) {
  const ReadResult r = ReadZoo(archive);
  const std::vector<EntryAt> entries = Entries(archive);
  Bytes out(archive.begin(), archive.begin() + 42);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryAt& e = entries[i];
    const std::size_t head = 56 + *Get16(archive, e.pos + 51) + 5;  // with the leader
    const std::size_t pos = out.size();
    out.insert(out.end(), archive.begin() + static_cast<long>(e.pos), archive.begin() + static_cast<long>(e.pos + head));
    Bytes data(archive.begin() + e.offset, archive.begin() + e.offset + e.packed_size);
    if (e.method == 2) {
      data = zoo::EncodeLzw(r.members[i].data);
      out[pos + 5] = 1;
      out[pos + 28] = 1, out[pos + 29] = 0;
    }
    Put32At(out, pos + 6, static_cast<std::uint32_t>(pos + head + data.size()));
    Put32At(out, pos + 10, static_cast<std::uint32_t>(pos + head));
    Put32At(out, pos + 24, static_cast<std::uint32_t>(data.size()));
    FixEntryCrc(out, pos);
    out.insert(out.end(), data.begin(), data.end());
  }
  out.insert(out.end(), archive.end() - 56, archive.end());
  return out;
}

// Two LZW members and a stored one.
Fixture ThreeMembers() {
  WriteResult w = WriteZoo({File("one.txt", WordText(4000, 11)), File("dir/two.txt", WordText(3000, 12)),
                            File("three.bin", RandomBytes(100, 13))});
  const Bytes archive = WithLzw(w.bytes);
  Fixture f{archive, Entries(archive)};
  return f;
}

// Three generations of one file, as zoo keeps them with generations on
// (the header's vdata bit 7): version flag 0x80 marks an older generation,
// 0xC0 the newest, each with its version number.
Bytes Generations(bool on, std::uint8_t deleted_at = 0xFF) {
  WriteResult w = WriteZoo({File("REPORT.TXT", WordText(900, 1)), File("REPORT.TXT", WordText(950, 2)),
                            File("other.txt", FromText("other")), File("REPORT.TXT", WordText(1000, 3))});
  Bytes archive = w.bytes;
  if (on) archive[41] |= 0x80;
  const std::vector<EntryAt> entries = Entries(archive);
  const struct {
    std::uint8_t flag;
    std::uint16_t version;
  } fields[] = {{0x80, 1}, {0x80, 2}, {0x00, 0}, {0xC0, 3}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t pos = entries[i].pos;
    const std::size_t flag_at = pos + 56 + 2 + archive[pos + 56] + archive[pos + 57] + 5;
    archive[flag_at] = fields[i].flag;
    archive[flag_at + 1] = static_cast<std::uint8_t>(fields[i].version);
    archive[flag_at + 2] = static_cast<std::uint8_t>(fields[i].version >> 8);
    if (i == deleted_at) archive[pos + 30] = 1;
    FixEntryCrc(archive, pos);
  }
  return archive;
}

TEST(ZooRead, OlderGenerationsAreMembersNamedWithTheirVersion) {
  struct Case {
    const char* name;
    Bytes archive;
    std::vector<std::pair<std::string, Bytes>> members;
  };
  const Case cases[] = {
      {"generations on",
       Generations(true),
       {{"REPORT.TXT;1", WordText(900, 1)},
        {"REPORT.TXT;2", WordText(950, 2)},
        {"other.txt", FromText("other")},
        {"REPORT.TXT", WordText(1000, 3)}}},
      // A deleted entry stays out, an older generation as much as any other.
      {"one generation deleted",
       Generations(true, 1),
       {{"REPORT.TXT;1", WordText(900, 1)}, {"other.txt", FromText("other")}, {"REPORT.TXT", WordText(1000, 3)}}},
      // Without the header's bit the version fields mean nothing: every entry
      // keeps its plain name, and the command refuses the two of one name.
      {"generations off",
       Generations(false),
       {{"REPORT.TXT", WordText(900, 1)},
        {"REPORT.TXT", WordText(950, 2)},
        {"other.txt", FromText("other")},
        {"REPORT.TXT", WordText(1000, 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = ReadZoo(c.archive);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      EXPECT_EQ(r.members[i].name, c.members[i].first);
      EXPECT_EQ(r.members[i].data, c.members[i].second) << c.members[i].first;
    }
  }
}

TEST(ZooWrite, KeepsAVersionedNameByteForByte) {
  WriteResult w = WriteZoo({File("dir/REPORT.TXT;12", FromText("older"))});
  ASSERT_TRUE(w.ok()) << w.error;
  ReadResult r = ReadZoo(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].name, "dir/REPORT.TXT;12");
}

TEST(ZooRead, NamesFromTheEntryFields) {
  // A backslash in a stored directory is a separator; a wrong directory CRC
  // is no reason to drop a member whose data is sound.
  WriteResult w = WriteZoo({File("ab/cd/name.txt", FromText("data"))});
  ASSERT_TRUE(w.ok());
  Bytes archive = w.bytes;
  const std::size_t pos = Entries(archive)[0].pos;
  const std::size_t dir_at = pos + 56 + 2 + archive[pos + 56];
  ASSERT_EQ(archive[dir_at + 2], '/');
  archive[dir_at + 2] = '\\';
  ReadResult r = ReadZoo(archive);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].name, "ab/cd/name.txt");
  EXPECT_EQ(r.members[0].data, FromText("data"));

  // A system id other than 0, 1, 2 means the long name is not to be used.
  w = WriteZoo({File("Long Name.text", FromText("data"))});
  archive = w.bytes;
  const std::size_t system_at = pos + 56 + 2 + archive[pos + 56] + archive[pos + 57];
  archive[system_at] = 9;
  FixEntryCrc(archive, pos);
  r = ReadZoo(archive);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.members[0].name, "Long_Nam.tex");
}

TEST(ZooRead, DamageIsReportedAndSoundMembersKept) {
  struct Case {
    const char* why;
    void (*patch)(Fixture&);
    std::size_t members_kept;
    const char* error;  // part of the error line
  };
  const Case cases[] = {
      {"file CRC", [](Fixture& f) { f.archive[f.entries[0].pos + 18] ^= 1; }, 2, "CRC error in \"one.txt\""},
      {"LZW data does not start with CLEAR", [](Fixture& f) { f.archive[f.entries[1].offset] ^= 1; }, 2,
       "does not start with CLEAR"},
      {"LZW data cut short",
       [](Fixture& f) {
         f.archive[f.entries[0].pos + 24] = 10;
         for (int i = 25; i < 28; ++i) f.archive[f.entries[0].pos + i] = 0;
       },
       2, "ends without END"},
      {"original size too small", [](Fixture& f) { f.archive[f.entries[0].pos + 20] -= 1; }, 2,
       "more than the member's size"},
      {"original size too large", [](Fixture& f) { f.archive[f.entries[1].pos + 21] += 1; }, 2, "size mismatch"},
      {"stored size differs", [](Fixture& f) { f.archive[f.entries[2].pos + 20] += 1; }, 2, "stored size"},
      {"unknown method", [](Fixture& f) { f.archive[f.entries[1].pos + 5] = 7; }, 2, "unsupported method 7"},
      {"data past the end", [](Fixture& f) { Put32At(f.archive, f.entries[2].pos + 10, 0xFFFFFF00); }, 2,
       "data of \"three.bin\" runs past"},
      {"name lengths larger than the entry", [](Fixture& f) { f.archive[f.entries[1].pos + 57] = 200; }, 2,
       "name lengths"},
      {"entry chain loops", [](Fixture& f) { Put32At(f.archive, f.entries[1].pos + 6, f.entries[0].pos); }, 2, "loop"},
      {"entry tag", [](Fixture& f) { f.archive[f.entries[2].pos] ^= 0xFF; }, 2, "bad entry tag"},
      {"entry past the end", [](Fixture& f) { f.archive.resize(f.entries[2].pos + 40); }, 2, "chain runs past the end"},
      {"no end entry", [](Fixture& f) { f.archive.erase(f.archive.end() - 56, f.archive.end()); }, 3,
       "chain runs past the end"},
      {"variable part past the end", [](Fixture& f) { f.archive[f.entries[2].pos + 52] = 0x03; }, 2,
       "entry runs past the end"},
      {"archive tag", [](Fixture& f) { f.archive[21] ^= 1; }, 0, "not a ZOO archive"},
      {"too short for a header", [](Fixture& f) { f.archive.resize(30); }, 0, "not a ZOO archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f = ThreeMembers();
    c.patch(f);
    ReadResult r = ReadZoo(f.archive);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
    EXPECT_EQ(r.members.size(), c.members_kept) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

// The header, the entry chain, leaders, data and comments make up the whole
// file: a second archive or junk after the end entry, or data that no entry
// points at, fails the read.
TEST(ZooRead, EveryByteIsAccountedFor) {
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  auto error_of = [](ByteView archive) { return ReadZoo(archive).error; };
  for (const char* file : {"ZOO/default.zoo", "ZOO/t.zoo", "ZOO/zoo210_lzw.zoo", "ZOO/zoo210_lzh.zoo",
                           "ZOO/zoo210_paths.zoo", "orig/ZOO/ZTREEH.ZOO", "orig/ZOO/ZUNIX.ZOO"}) {
    ExpectEveryByteAccountedFor(file, *ReadWholeFile(*dir + "/" + file), error_of);
  }
  // t.zoo's first entry pointed past the second: t2.txt's entry and data
  // are then no part of the archive.
  Bytes t = *ReadWholeFile(*dir + "/ZOO/t.zoo");
  ASSERT_EQ(t[0x2A + 6], 0x73);
  t[0x2A + 6] = 0xBC;
  EXPECT_EQ(ReadZoo(t).error, "73 bytes at offset 115 are not part of the archive");
  // A file leader in front of the data is the archive's; junk is not.
  Bytes junk = *ReadWholeFile(*dir + "/ZOO/t.zoo");
  junk[0x71 - 5] = 'X';
  EXPECT_EQ(ReadZoo(junk).error, "5 bytes at offset 108 are not part of the archive");
}

// Packed data that goes on after its end code is damage.
TEST(ZooRead, DataAfterTheEndCodeIsDamage) {
  for (const std::string& text : {std::string(3000, 'a'), std::string("a short text")}) {
    const Bytes data(text.begin(), text.end());
    Bytes stream = zoo::EncodeLzw(data);
    Bytes out;
    ASSERT_EQ(zoo::DecodeLzw(stream, static_cast<std::uint32_t>(data.size()), out), "");
    stream.push_back(0);
    EXPECT_EQ(zoo::DecodeLzw(stream, static_cast<std::uint32_t>(data.size()), out), "1 byte of LZW data after END");
  }
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  // The LZH member of high_per.zoo with a byte added to its data.
  Bytes high = *ReadWholeFile(*dir + "/ZOO/high_per.zoo");
  const ByteView packed = ByteView(high).subspan(0x74, 4003);
  Bytes longer(packed.begin(), packed.end());
  Bytes out;
  ASSERT_EQ(zoo::DecodeLzh(longer, 11357, out), "");
  longer.push_back(0);
  EXPECT_EQ(zoo::DecodeLzh(longer, 11357, out), "1 byte of LZH data after the end block");
  longer.resize(longer.size() - 3);
  EXPECT_NE(zoo::DecodeLzh(longer, 11357, out), "");
}

TEST(ZooRead, SurvivesMutatedArchives) {
  std::vector<Bytes> archives;
  for (const char* name : {"default.zoo", "high_per.zoo", "store.zoo", "t.zoo", "zoo210_lzw.zoo", "zoo210_lzh.zoo",
                           "zoo210_paths.zoo", "zoo210_stored.zoo"}) {
    if (auto a = Sample(name)) archives.push_back(*a);
  }
  archives.push_back(ThreeMembers().archive);
  {
    // Comments, which the reader follows by their offsets.
    Member a = File("a.txt", WordText(3000, 1));
    a.comment = "a file comment\n";
    Bytes bytes;
    ASSERT_TRUE(WriteZooStreamed({SourceFromMember(a), SourceFromMember(File("b.bin", RandomBytes(200, 2)))},
                                 "the archive comment", OutputToBytes(&bytes))
                    .ok());
    archives.push_back(bytes);
  }
  for (std::size_t i = 0; i < archives.size(); ++i) {
    SCOPED_TRACE(i);
    const ByteView archive = archives[i];
    // Big archives take longer per read; fewer rounds keep the run short.
    const int rounds = archive.size() > 100000 ? 400 : 2000;
    const int accepted = MutateAndRead(archive, ReadZoo, rounds, static_cast<std::uint32_t>(i + 1));
    EXPECT_LT(accepted, rounds);
  }
}

// ---- Read back by The Unarchiver ----

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zoo_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty() && path_.find("/zoo_test_") != std::string::npos) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool OnPath(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ZooWrite, OrigTreeWithinZooOwnMethodTwo) {
  // The tree of the originals, from their LZW archive by the project's
  // reader; zoo 2.1's "ah" made 124,375 bytes of it.
  auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples not found";
  auto source = ReadWholeFile(*dir + "/orig/ZOO/ZTREE.ZOO");
  if (!source) GTEST_SKIP() << "samples not found";
  ReadResult tree = ReadZoo(*source);
  ASSERT_TRUE(tree.ok()) << tree.error;
  WriteResult w = WriteZoo(tree.members);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_LE(w.bytes.size(), 124375u);
  ReadResult r = ReadZoo(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), tree.members.size());
  for (std::size_t i = 0; i < r.members.size(); ++i) EXPECT_TRUE(r.members[i].data == tree.members[i].data);
  if (!OnPath("lsar") || !OnPath("timeout")) return;
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string archive = scratch.path() + "/orig.zoo";
  {
    std::FILE* out = std::fopen(archive.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(w.bytes.data(), 1, w.bytes.size(), out), w.bytes.size());
    ASSERT_EQ(std::fclose(out), 0);
  }
  const std::string test = "timeout 60 lsar -t '" + archive + "' </dev/null >'" + scratch.path() + "/lsar.txt' 2>&1";
  EXPECT_EQ(std::system(test.c_str()), 0);
  auto listing = ReadWholeFile(scratch.path() + "/lsar.txt");
  ASSERT_TRUE(listing.has_value());
  EXPECT_NE(std::string(listing->begin(), listing->end()).find("7 passed, 0 failed"), std::string::npos);
}

TEST(ZooWrite, UnarchiverReadsEveryMember) {
  if (!OnPath("unar") || !OnPath("lsar") || !OnPath("timeout")) GTEST_SKIP() << "unar/lsar not installed";
  std::vector<Member> tree = {
      File("readme.txt", WordText(20000, 1)),
      File("docs/notes with blanks.txt", WordText(5000, 2)),
      File("docs/sub/Gr\xC3\xBC\xC3\x9F"
           "e-\xC3\xB1-\xE6\x97\xA5\xE6\x9C\xAC.txt",
           WordText(3000, 3)),
      File("docs/sub/big.txt", WordText(515000, 4)),
      File("empty.dat", {}),
      File("random.bin", RandomBytes(300 * 1024, 5)),
  };
  // File comments lie between a member's data and the next entry.
  tree[1].comment = "a comment\n";
  tree[3].comment = "another one";
  WriteResult w = WriteZoo(tree);
  ASSERT_TRUE(w.ok()) << w.error;
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string archive = scratch.path() + "/tree.zoo";
  {
    std::FILE* out = std::fopen(archive.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(w.bytes.data(), 1, w.bytes.size(), out), w.bytes.size());
    ASSERT_EQ(std::fclose(out), 0);
  }
  const std::string test = "timeout 60 lsar -t '" + archive + "' </dev/null >'" + scratch.path() + "/lsar.txt' 2>&1";
  EXPECT_EQ(std::system(test.c_str()), 0);
  auto listing = ReadWholeFile(scratch.path() + "/lsar.txt");
  ASSERT_TRUE(listing.has_value());
  EXPECT_NE(std::string(listing->begin(), listing->end()).find("6 passed, 0 failed"), std::string::npos);
  // One member per run: unar crashes on the second LZW member of a whole run.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    SCOPED_TRACE(tree[i].name);
    const std::string out_dir = scratch.path() + "/out" + std::to_string(i);
    // With TZ=UTC the DOS time comes back the same whichever zone unar assumes.
    const std::string command = "TZ=UTC timeout 60 unar -q -f -D -e UTF-8 -o '" + out_dir + "' -i '" + archive + "' " +
                                std::to_string(i) + " </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto extracted = ReadWholeFile(out_dir + "/" + tree[i].name);
    ASSERT_TRUE(extracted.has_value());
    EXPECT_TRUE(*extracted == tree[i].data);
    struct stat info;
    ASSERT_EQ(stat((out_dir + "/" + tree[i].name).c_str(), &info), 0);
    struct tm when = {};
    when.tm_year = 94, when.tm_mon = 5, when.tm_mday = 15, when.tm_hour = 12;  // File()'s time
    EXPECT_EQ(info.st_mtime, timegm(&when));
  }
}


// ---- Streaming and comments ----

// A source whose pulls give at most step bytes, as a file read may.
SourceMember InSteps(const Member& m, std::size_t step) {
  SourceMember source = SourceFromMember(m);
  auto whole = source.open;
  source.open = [whole, step]() -> Pull {
    Pull pull = whole();
    return [pull, step](std::uint8_t* to, std::size_t n) { return pull(to, std::min(n, step)); };
  };
  return source;
}

Bytes WriteStreamed(const std::vector<SourceMember>& sources, const std::string& comment, std::string* error) {
  Bytes bytes;
  const StreamedWrite w = WriteZooStreamed(sources, comment, OutputToBytes(&bytes));
  *error = w.error;
  return bytes;
}

TEST(ZooStream, PiecesOfAnySizeGiveTheSameArchive) {
  // Text that method 2 packs, noise that it cannot and is stored after all,
  // and an empty file.
  const std::vector<Member> members = {File("text.txt", WordText(300000, 4)), File("noise.bin", RandomBytes(70000, 5)),
                                       File("empty", {})};
  const WriteResult whole = WriteZoo(members);
  ASSERT_TRUE(whole.ok()) << whole.error;
  const std::vector<EntryAt> entries = Entries(whole.bytes);
  EXPECT_EQ(entries[0].method, 2);
  EXPECT_EQ(entries[1].method, 0);
  for (std::size_t step : {1u, 977u, 65536u}) {
    SCOPED_TRACE(step);
    std::vector<SourceMember> sources;
    for (const Member& m : members) sources.push_back(InSteps(m, step));
    std::string error;
    EXPECT_EQ(WriteStreamed(sources, "", &error), whole.bytes);
    EXPECT_EQ(error, "");
  }

  // Read back a piece at a time; a sink that refuses stops the member.
  const StreamedRead r = ReadZooStreamed(ReadAtBytes(whole.bytes), whole.bytes.size());
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 3u);
  EXPECT_EQ(r.sizes, (std::vector<std::uint64_t>{300000, 70000, 0}));
  Bytes text;
  std::size_t pieces = 0;
  EXPECT_EQ(r.data(0, [&](ByteView piece) {
    text.insert(text.end(), piece.begin(), piece.end());
    return ++pieces < 1000;
  }), "");
  EXPECT_EQ(text, members[0].data);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(r.data(1, [](ByteView) { return false; }), "stopped");
}

TEST(ZooStream, WhatGoesWrongWhilePacking) {
  const Member text = File("text.txt", WordText(100000, 4));
  // A file that gives fewer bytes than it said it had.
  SourceMember shrunk = SourceFromMember(text);
  shrunk.size += 10;
  std::string error;
  WriteStreamed({shrunk}, "", &error);
  EXPECT_EQ(error, "file changed while being packed: \"text.txt\"");
  // One that gives more.
  SourceMember grown = SourceFromMember(text);
  grown.size -= 10;
  WriteStreamed({grown}, "", &error);
  EXPECT_EQ(error, "file changed while being packed: \"text.txt\"");
  // An output that fails partway.
  Bytes bytes;
  Output out = OutputToBytes(&bytes);
  out.append = [inner = out.append, &bytes](ByteView piece) { return bytes.size() < 5000 && inner(piece); };
  EXPECT_EQ(WriteZooStreamed({SourceFromMember(text)}, "", out).error, "cannot write the archive");
}

TEST(ZooStream, CommentsAreWrittenAndReadBack) {
  Member a = File("a.txt", WordText(5000, 1));
  a.comment = "first comment line\nsecond line\n";
  Member b = File("sub/b.bin", RandomBytes(300, 2));
  b.comment = std::string("bytes \0\x1a\xff as they are", 20);
  const Member c = File("c.txt", FromText("no comment"));
  const std::string archive_comment = "archive comment text\r\n";
  std::string error;
  const Bytes bytes = WriteStreamed({SourceFromMember(a), SourceFromMember(b), SourceFromMember(c)},
                                    archive_comment, &error);
  ASSERT_EQ(error, "");

  // Where zoo itself puts them: a file comment after its data, the archive
  // comment after the end entry, the header pointing at it.
  const std::vector<EntryAt> entries = Entries(bytes);
  ASSERT_EQ(entries.size(), 3u);
  const EntryAt& first = entries[0];
  EXPECT_EQ(*Get32(bytes, first.pos + 32), first.offset + first.packed_size);
  EXPECT_EQ(*Get16(bytes, first.pos + 36), a.comment.size());
  EXPECT_EQ(*Get32(bytes, first.pos + 6), first.offset + first.packed_size + a.comment.size());
  EXPECT_EQ(*Get32(bytes, entries[2].pos + 32), 0u);
  EXPECT_EQ(*Get32(bytes, 35), bytes.size() - archive_comment.size());
  EXPECT_EQ(*Get16(bytes, 39), archive_comment.size());
  for (const EntryAt& e : entries) {
    Bytes entry(bytes.begin() + static_cast<long>(e.pos), bytes.end());
    const std::uint16_t crc = *Get16(entry, 54);
    FixEntryCrc(entry, 0);
    EXPECT_EQ(*Get16(entry, 54), crc);
  }

  const ReadResult r = ReadZoo(bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.comment, archive_comment);
  ASSERT_EQ(r.members.size(), 3u);
  EXPECT_EQ(r.members[0].comment, a.comment);
  EXPECT_EQ(r.members[1].comment, b.comment);
  EXPECT_EQ(r.members[2].comment, "");
  EXPECT_EQ(r.members[1].data, b.data);

  // A comment that points past the end of the file is damage, not dropped.
  Bytes cut = bytes;
  Put32At(cut, 35, static_cast<std::uint32_t>(cut.size()));
  EXPECT_EQ(ReadZoo(cut).error, "archive comment runs past the end");
  cut = bytes;
  Put32At(cut, first.pos + 32, static_cast<std::uint32_t>(cut.size() - 5));
  FixEntryCrc(cut, first.pos);
  EXPECT_EQ(ReadZoo(cut).error, "comment of \"a.txt\" runs past the end");
}

TEST(ZooStream, CommentsZooCannotHold) {
  Member dir = Directory("sub");
  dir.comment = "a folder's comment";
  Member long_comment = File("a.txt", FromText("x"));
  long_comment.comment.assign(65536, 'c');
  const struct {
    const char* why;
    Member member;
    std::string archive_comment;
    const char* error;
  } cases[] = {
      {"on a directory", dir, "", "ZOO cannot hold the comment of sub"},
      {"too long", long_comment, "", "ZOO cannot hold the comment of a.txt: too long"},
      {"archive comment too long", File("a.txt", FromText("x")), std::string(65536, 'c'),
       "ZOO cannot hold the archive comment: too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes bytes;
    const StreamedWrite w = WriteZooStreamed({SourceFromMember(c.member)}, c.archive_comment, OutputToBytes(&bytes));
    EXPECT_EQ(w.error, c.error);
    EXPECT_TRUE(bytes.empty());
  }
}

// An entry that declares nearly 4 GiB over a few bytes of data fails on the
// data, as soon as it runs out, and gives out no more than it decoded.
TEST(ZooStream, DeclaredSizeIsNoPromise) {
  const struct {
    const char* method;
    Bytes archive;
    std::size_t index;
  } cases[] = {
      {"stored", ThreeMembers().archive, 2},
      {"LZW", ThreeMembers().archive, 0},
      {"LZH", WriteZoo({File("one.txt", WordText(4000, 11))}).bytes, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Bytes archive = c.archive;
    const EntryAt e = Entries(archive)[c.index];
    Put32At(archive, e.pos + 20, 0xFFFFFF00u);
    FixEntryCrc(archive, e.pos);
    const StreamedRead r = ReadZooStreamed(ReadAtBytes(archive), archive.size());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.sizes[c.index], 0xFFFFFF00u);
    std::uint64_t given = 0;
    const std::string error = r.data(c.index, [&given](ByteView piece) {
      given += piece.size();
      return true;
    });
    EXPECT_NE(error, "");
    EXPECT_LE(given, 4000u);
  }
}

}  // namespace
}  // namespace codec
