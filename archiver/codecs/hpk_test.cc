// HPK reader against the real HPACK samples and damaged copies of them, and
// the stored writer read back by the reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/hpk.h"
#include "archiver/codecs/hpk_pack.h"

namespace codec {
namespace {

std::optional<Bytes> Sample(const std::string& name) { return ReadSample("HPK/" + name); }

#define LOAD_SAMPLE(var, name)                                   \
  auto var##_loaded = Sample(name);                              \
  if (!var##_loaded) GTEST_SKIP() << "samples missing: " << name; \
  Bytes& var = *var##_loaded

// DOS date and time of a Unix time as this machine's wall clock shows it.
std::uint32_t LocalDosTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::uint32_t>((tm.tm_year - 80) << 25 | (tm.tm_mon + 1) << 21 | tm.tm_mday << 16 |
                                    tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

// 1993-05-01 12:00:00 UTC, the time of the first member made for the samples.
constexpr std::time_t kSampleEpoch = 0x2BE26640;

struct Expected {
  std::string name;
  Kind kind;
  std::string sha256;  // of a file's contents
  std::uint32_t unix_mode = 0;
};

constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Expected Dir(std::string name, std::uint32_t mode = 0) { return {std::move(name), Kind::kDirectory, kEmptySha, mode}; }
Expected File(std::string name, std::string sha, std::uint32_t mode = 0) {
  return {std::move(name), Kind::kFile, std::move(sha), mode};
}

std::vector<Expected> TreeMembers(bool with_modes) {
  const std::uint32_t d = with_modes ? 0755 : 0, f = with_modes ? 0644 : 0;
  std::vector<Expected> members = {Dir("Docs", d), Dir("Docs/Deep", d), Dir("Docs/Deep/Level3", d)};
  if (!with_modes) members.push_back(Dir("EmptyDir"));
  members.push_back(Dir("Src", d));
  std::vector<Expected> files = {
      File("Docs/Deep/fifty.txt", "289dc0188d8e5b6c82213f2d387f9ec9364d79d89274892db132767d8e8af135", f),
      File("Docs/Deep/Level3/Leaf.Bin", "44b032d606d0c58dc9cfc2daee174ba49e5bd54471515a2662fdc0820e422b93", f),
      File("Docs/notes.txt", "53306c0b38d8e35e1ee3c32b11623b1b0a7a82125f1265700cc750bc7953bda5", f),
      File("Docs/Guide.TXT", "ba7afdf2b2973c0bf2c77713efde7f1ace1d71835606511bdbf7276f949b3841", f),
      File("Empty.dat", kEmptySha, f),
      File("Top.txt", "6fad2e36672148d329e2997ed0275f065231482e4131bf0b5f1380cd291c79f2", f),
      File("Src/Random.bin", "7f919f92f5ee52a7d4dc48b2939ea6d35d8b508a74765557f0de292d593ea0e3", f),
      File("Src/MixedCase.C", "881cc6ff2274b35e87a8fb34e39ac01b9b9f9ab8dd7aa222484790ea03756c6f", f),
  };
  members.insert(members.end(), files.begin(), files.end());
  return members;
}

struct SampleCase {
  std::string archive;
  std::vector<Expected> members;
};

std::vector<SampleCase> ReadableSamples() {
  return {
      {"stored_two.hpk",
       {File("ReadMe.1st", "adb558b7044febf222a9bdccebc504fe3b4dce82cc21a14d6c80c5a0a109b1ee"),
        File("Hello.TXT", "4d59e0f0ff3ca22eb08d6b31fabe263163282319837ad4fd0d267a5e04607862")}},
      {"lza_text_windows.hpk",
       {File("Small.Txt", "56f7f9a497fb9fcaaae98fa1061ee2fe9638694434340bc1ddffedba90616726"),
        File("Medium.txt", "9fe3c4257db15563b65e51f9ad7722248270878e67b5869e6868f41369116921"),
        File("LARGE.TXT", "f5654261612c3b457c76fc4621f9f7ac5f38ed2c38956225d83a2b89dfdba487")}},
      {"lza_binary.hpk",
       {File("Tiny.bin", "ea51ab5ebe6ee8bd6692f432419c2fc37a85558f6bffde1b397da3b8d224bc1a"),
        File("Table.DAT", "2bf350242b1304718d348fddf61c497774d8591c0a8294dc5da2581d2d957596")}},
      {"lza_big.hpk",
       {File("Blob.bin", "2e3a8b3d92272eba1909480f9167cbe1d5d1bd8b41c05090372cb2f3efd91cab"),
        File("Novel.txt", "80de427270ecf38f56491c6453e31421854e948ecc7adeb9312dca0e294e0547")}},
      {"lza_model_edges.hpk", {File("Edges.bin", "8aee7bc4dfe4a45aae075c126c2766cb6636def1467a14b7c1ab979a22d58d12")}},
      {"tree_dirs.hpk", TreeMembers(false)},
      {"template_tree.hpk", TreeMembers(true)},
      {"unix_attrs.hpk",
       {File("Private.txt", "ecb8231a50b4db97e236c980333253950ccfc6b9e81680e175e883d6ebdd204e", 0600),
        File("run.sh", "a924b04407e83aa1095f40d3fc1303081b7ebfa750c1c7c225aa17319de17d4d", 0755),
        File("ReadOnly.TXT", "1c562c12aacc39d94f8686a6b5a6ac1ef190521ee9795e1d6b46fdf5e8a508cb", 0444)}},
      {"unified.hpk",
       {File("Part2.txt", "f10f8a903e85aa0c7d558c102291fd36cf83e5d41a5917dcefbc99403b6d5b99"),
        File("Part3.bin", "4005bbbab0a9d14b9116a47b762b8aa01738c275628e0ff69f26274f74bb7b6f"),
        File("Part1.txt", "035c358279ffec93e8401d2cca906ba5ee35c0ae84175ec559ca98a2e3f9b00d"),
        File("Part4.txt", "bcad5063938a16ef5374654b104345a5c7b346f39847033f0b2af2d3ebbf3738"),
        File("Short.txt", "00d9eb5fa626c2b0dc5204f5810dd8bd433ac3cecf478bfbb2c758a858189fb3")}},
      {"error_recovery.hpk",
       {File("Beta.bin", "50202f3cfc20c2706f0491b8b39ae895c3e2db4e935b08922add118ad062b4c6"),
        File("Alpha.txt", "b8650fbd51fe1c52c80feffe66ce8c3b5aed9f88b889e391b64dbe2442fdae7b")}},
      // The archive comment is not a member.
      {"comment.hpk", {File("Data.txt", "9be240fbe59b2465e122f3a956f014ca12fd6d57938f4167634a89d3d300420b")}},
      // Signed: the signature is skipped, the member reads.
      {"secure.hpk", {File("SECURE", "4e76ad8354461437c04ef9b9b242540b6406d782ff2c3fb28afdab5b423f88fe")}},
      {"hpack079dos_stored.hpk",
       {File("BIGTEXT.TXT", "3140ce69b1032a58ebaabafa85e4e52ca03b1d1a30756e64141536e23f49a2cb"),
        File("BINMIX.BIN", "e17eb2aecd6dc2df0c7b1617c66ba29c304e3ed2db12cbf839862f740100977b"),
        File("EMPTY.DAT", kEmptySha),
        File("ONEBYTE.DAT", "bbeebd879e1dff6918546dc0c179fdde505f2a21591c9a9c96e36b054ec5af83"),
        File("SMALL1.TXT", "f29171d094308908a0cccab16790c85eabc9b2992f3c4c7c0c65fa1e89e217fd"),
        File("SMALL2.TXT", "9d63d01c92c6745951af31e455dc8324d900b02f0c869f205fa06a01487f06d9")}},
  };
}

TEST(HpkRead, SamplesDecodeToTheirOriginals) {
  if (!SamplesDir()) GTEST_SKIP() << "samples missing";
  for (const SampleCase& c : ReadableSamples()) {
    SCOPED_TRACE(c.archive);
    auto archive = Sample(c.archive);
    ASSERT_TRUE(archive);
    ReadResult result = ReadHpk(*archive);
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.members.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      const Member& m = result.members[i];
      const Expected& e = c.members[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(m.name, e.name);
      EXPECT_EQ(m.kind, e.kind);
      EXPECT_EQ(Sha256Hex(m.data), e.sha256);
      EXPECT_EQ(m.unix_mode, e.unix_mode);
      EXPECT_EQ(m.attributes & 0x10, e.kind == Kind::kDirectory ? 0x10 : 0);
    }
  }
}

TEST(HpkRead, TimesAreUnixTimesShownAsLocalTime) {
  LOAD_SAMPLE(stored, "stored_two.hpk");
  LOAD_SAMPLE(tree, "tree_dirs.hpk");
  LOAD_SAMPLE(dos, "hpack079dos_stored.hpk");
  ReadResult result = ReadHpk(stored);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.members[0].dos_time, LocalDosTime(kSampleEpoch + 60));  // ReadMe.1st, 12:01
  EXPECT_EQ(result.members[1].dos_time, LocalDosTime(kSampleEpoch));      // Hello.TXT, 12:00
  result = ReadHpk(tree);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.members[3].name, "EmptyDir");
  EXPECT_EQ(result.members[3].dos_time, LocalDosTime(kSampleEpoch + 17 * 60));
  EXPECT_EQ(result.members[5].dos_time, LocalDosTime(kSampleEpoch + 14 * 60));  // fifty.txt, 12:14
  // HPACK for MS-DOS wrote its local time as if it were UTC: it is taken
  // as wall-clock time whatever this machine's zone.
  result = ReadHpk(dos);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.members[0].dos_time, 0x1CCF6000u);  // 1994-06-15 12:00:00
}

TEST(HpkRead, EncryptedArchivesAndMembersAreRefused) {
  if (!SamplesDir()) GTEST_SKIP() << "samples missing";
  for (const char* name : {"crypt.hpk", "encrypted_files.hpk", "encrypted_archive.hpk"}) {
    SCOPED_TRACE(name);
    auto archive = Sample(name);
    ASSERT_TRUE(archive);
    ReadResult result = ReadHpk(*archive);
    EXPECT_NE(result.error.find("encrypted"), std::string::npos) << result.error;
    EXPECT_TRUE(result.members.empty());
  }
}

// Offsets of the directory block and its CRC in an unsigned archive, so
// that a test can change a record and still pass the directory check.
struct Layout {
  std::size_t block, crc;
};

Layout LayoutOf(const Bytes& a) {
  const std::size_t end = a.size() - 5;
  const std::size_t size = static_cast<std::size_t>(a[end - 6]) << 24 | a[end - 5] << 16 | a[end - 4] << 8 | a[end - 3];
  return {end - 10 - size, end - 2};
}

void FixDirectoryCrc(Bytes& a) {
  const Layout l = LayoutOf(a);
  const std::uint16_t crc = Crc16(ByteView(a).subspan(l.block, l.crc - l.block));
  a[l.crc] = static_cast<std::uint8_t>(crc >> 8);
  a[l.crc + 1] = static_cast<std::uint8_t>(crc);
}

void PutBe16(Bytes& a, std::size_t at, std::uint16_t v) {
  a[at] = static_cast<std::uint8_t>(v >> 8);
  a[at + 1] = static_cast<std::uint8_t>(v);
}

struct DamageCase {
  const char* name;
  const char* archive;
  std::function<void(Bytes&)> damage;
  const char* error;  // a part of the expected error
};

TEST(HpkRead, DamageIsReportedNotDecoded) {
  if (!SamplesDir()) GTEST_SKIP() << "samples missing";
  const DamageCase cases[] = {
      {"stored data byte", "stored_two.hpk", [](Bytes& a) { a[100] ^= 0x01; }, "CRC"},
      {"directory byte", "stored_two.hpk", [](Bytes& a) { a[LayoutOf(a).block + 3] ^= 0x40; }, "directory fails"},
      {"stored length not size + 2", "stored_two.hpk",
       [](Bytes& a) {
         PutBe16(a, LayoutOf(a).block + 6, 2999);
         FixDirectoryCrc(a);
       },
       "stored length"},
      // Tiny.bin is 3000 bytes: claimed shorter, the decoded matches run
      // past it; claimed longer, the decoder runs out of data. Either way
      // nothing is written past the claimed size.
      {"packed size too small", "lza_binary.hpk",
       [](Bytes& a) {
         PutBe16(a, LayoutOf(a).block + 6, 1000);
         FixDirectoryCrc(a);
       },
       "packed data"},
      {"packed size too large", "lza_binary.hpk",
       [](Bytes& a) {
         PutBe16(a, LayoutOf(a).block + 6, 60000);
         FixDirectoryCrc(a);
       },
       "packed data"},
      // The byte it loses stands unaccounted for before the directory,
      // which the directory alone shows, before anything is decoded.
      {"packed data one byte short", "lza_binary.hpk",
       [](Bytes& a) {
         const std::size_t b = LayoutOf(a).block;
         PutBe16(a, b + 8, static_cast<std::uint16_t>((a[b + 8] << 8 | a[b + 9]) - 1));
         FixDirectoryCrc(a);
       },
       "1 byte at offset 27,199 is not part of the archive"},
      {"packed text near its end", "lza_text_windows.hpk", [](Bytes& a) { a[4 + 2439 - 3] ^= 0x10; },
       "packed data"},
      {"unknown method", "stored_two.hpk",
       [](Bytes& a) {
         a[LayoutOf(a).block + 1] |= 0x80;  // method 2
         FixDirectoryCrc(a);
       },
       "method"},
      {"directory after its child", "template_tree.hpk",
       [](Bytes& a) {
         a[LayoutOf(a).block + 8] = 2;  // Docs/Deep's parent is itself
         FixDirectoryCrc(a);
       },
       "parent"},
      {"missing directory", "template_tree.hpk",
       [](Bytes& a) {
         a[LayoutOf(a).block + 28 + 2] = 9;  // fifty.txt in directory 9 of 4
         FixDirectoryCrc(a);
       },
       "missing directory"},
      {"separator in a name", "template_tree.hpk",
       [](Bytes& a) {
         a[LayoutOf(a).block + 124 + 1] = '/';  // "Docs" becomes "D/cs"
         FixDirectoryCrc(a);
       },
       "unsafe"},
      {"directory parse short of the trailer", "stored_two.hpk",
       [](Bytes& a) {
         a[a.size() - 5 - 7] = 1;  // one file counted of two
         FixDirectoryCrc(a);
       },
       "does not end at its trailer"},
      {"error-recovery record", "error_recovery.hpk", [](Bytes& a) { a[4 + 1849 + 20] ^= 0x01; }, "error-recovery"},
      {"multipart", "stored_two.hpk", [](Bytes& a) { a[a.size() - 5] |= 0x01; }, "multipart"},
      {"other compressor level", "stored_two.hpk", [](Bytes& a) { a[a.size() - 5] = 0x40; }, "level"},
      {"cut short", "stored_two.hpk", [](Bytes& a) { a.pop_back(); }, "truncated"},
      {"tail that is not padding", "stored_two.hpk", [](Bytes& a) { a.push_back('x'); }, "truncated"},
      {"too much padding", "stored_two.hpk", [](Bytes& a) { a.insert(a.end(), 1025, 0x1A); }, "truncated"},
      {"no leading id", "stored_two.hpk", [](Bytes& a) { a[0] = 'h'; }, "not an HPK"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = Sample(c.archive);
    ASSERT_TRUE(archive);
    c.damage(*archive);
    ReadResult result = ReadHpk(*archive);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_TRUE(result.members.empty());
  }
}

TEST(HpkRead, TransferPaddingIsDropped) {
  LOAD_SAMPLE(archive, "stored_two.hpk");
  archive.insert(archive.end(), 1023, 0x1A);
  ReadResult result = ReadHpk(archive);
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(result.members.size(), 2u);
  EXPECT_EQ(result.members[1].name, "Hello.TXT");
}

// The members' data back to back, the directory and the trailer make up the
// whole file.
TEST(HpkRead, EveryByteIsAccountedFor) {
  auto error_of = [](ByteView archive) { return ReadHpk(archive).error; };
  for (const char* file : {"stored_two.hpk", "lza_text_windows.hpk", "unified.hpk", "secure.hpk", "tree_dirs.hpk"}) {
    LOAD_SAMPLE(archive, file);
    ExpectEveryByteAccountedFor(file, archive, error_of, false);
    Bytes twice = archive;
    twice.insert(twice.end(), archive.begin(), archive.end());
    EXPECT_NE(error_of(twice), "") << file;
  }
  // Bytes between the last member's data and the directory.
  LOAD_SAMPLE(gap, "stored_two.hpk");
  const Bytes plain = gap;
  const std::size_t block = gap.size() - 5 - 10 - (static_cast<std::size_t>(gap[gap.size() - 5 - 6]) << 24 |
                                                     gap[gap.size() - 5 - 5] << 16 | gap[gap.size() - 5 - 4] << 8 |
                                                     gap[gap.size() - 5 - 3]);
  gap.insert(gap.begin() + static_cast<std::ptrdiff_t>(block), {'g', 'a', 'p'});
  EXPECT_EQ(ReadHpk(gap).error, "3 bytes at offset " + GroupedNumber(block) + " are not part of the archive");
  ASSERT_TRUE(ReadHpk(plain).ok());
}

// A one-file stored archive put together by hand, to show what no sample
// holds: other tags in the auxiliary data and UCS-2 names.
Bytes HandMade(std::string_view data, const Bytes& aux, const Bytes& name = {'F', 0}, bool unicode = false,
               std::uint8_t host = 1) {
  Bytes a;
  auto put = [&a](std::initializer_list<std::uint32_t> bytes) {
    for (std::uint32_t b : bytes) a.push_back(static_cast<std::uint8_t>(b));
  };
  auto put_all = [&a](auto begin, auto end) {
    for (; begin != end; ++begin) a.push_back(static_cast<std::uint8_t>(*begin));
  };
  put({'H', 'P', 'A', 'K'});
  put_all(data.begin(), data.end());
  const std::uint32_t crc = Crc16(ByteView(a).subspan(4));
  put({crc >> 8u, crc & 0xFFu});
  put_all(aux.begin(), aux.end());
  const std::size_t block = a.size();
  // archInfo: size code 01, stored, the host (1 Unix); dirIndex 0, auxDataLen;
  // time; lengths.
  put({unicode ? 0x14u : 0x10u, host, 0x00, static_cast<std::uint32_t>(aux.size()), 0x2B, 0xE2, 0x66, 0x40, 0x00,
       static_cast<std::uint32_t>(data.size()), 0x00, static_cast<std::uint32_t>(data.size() + 2)});
  if (unicode) put({0x10});  // extraInfo: the name is UCS-2
  put_all(name.begin(), name.end());
  const std::uint32_t size = static_cast<std::uint32_t>(a.size() - block);
  put({0, 0, 0, 1, size >> 24, (size >> 16) & 0xFF, (size >> 8) & 0xFF, size & 0xFF});
  const std::uint32_t dir_crc = Crc16(ByteView(a).subspan(block));
  put({dir_crc >> 8u, dir_crc & 0xFFu, 0x60, 'H', 'P', 'A', 'K'});
  return a;
}

TEST(HpkRead, AttributesFromTags) {
  const struct {
    const char* name;
    Bytes aux;
    std::uint8_t attributes;
    std::uint32_t unix_mode;
  } cases[] = {
      {"MS-DOS read-only and archive", {0x00, 0x01, 0x21}, 0x21, 0},
      {"OS/2 hidden", {0x02, 0x01, 0x02}, 0x02, 0},
      {"Unix mode with its file type", {0x00, 0x42, 0x81, 0xED}, 0, 0755},
      {"Unix mode of a directory on a file", {0x00, 0x42, 0x41, 0xED}, 0, 0},
      {"long tag skipped", {0xFF, 0xC0, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x01, 0x01}, 0x01, 0},
      {"tag running past the end", {0x00, 0x01, 0x01, 0x00, 0x42, 0x81}, 0x01, 0},
      {"nothing after the error-recovery record counts", {0x03, 0x80, 0x00, 0x01, 0x01}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult result = ReadHpk(HandMade("data", c.aux));
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.members.size(), 1u);
    EXPECT_EQ(result.members[0].data, Bytes({'d', 'a', 't', 'a'}));
    EXPECT_EQ(result.members[0].attributes, c.attributes);
    EXPECT_EQ(result.members[0].unix_mode, c.unix_mode);
  }
}

TEST(HpkRead, UnicodeNamesBecomeUtf8) {
  // "A", e acute, the euro sign and a surrogate pair, then the closing 0.
  const Bytes name = {0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x00};
  ReadResult result = ReadHpk(HandMade("x", {}, name, true));
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(result.members.size(), 1u);
  EXPECT_EQ(result.members[0].name, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A lone low surrogate is no name.
  result = ReadHpk(HandMade("x", {}, {0x00, 0x41, 0xDE, 0x00, 0x00, 0x00}, true));
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(result.members.empty());
}

// Byte names by the code page of the host that made them.
TEST(HpkRead, ByteNamesByTheirHost) {
  const struct {
    const char* name;
    std::uint8_t host;
    std::string expected;
  } cases[] = {
      {"MS-DOS is CP437", 0, "\u00fc\u0398"},
      {"OS/2 is CP437", 5, "\u00fc\u0398"},
      {"Amiga is ISO-8859-1", 2, "\u0081\u00e9"},
      {"Unix as stored", 1, "\x81\xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult result = ReadHpk(HandMade("x", {}, {0x81, 0xE9, 0}, false, c.host));
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.members.size(), 1u);
    EXPECT_EQ(result.members[0].name, c.expected);
  }
}

TEST(HpkRead, SurvivesMutations) {
  if (!SamplesDir()) GTEST_SKIP() << "samples missing";
  // Fewer rounds on the large samples keep the sanitizer build within
  // its time; the small ones get many.
  const std::pair<const char*, int> runs[] = {
      {"stored_two.hpk", 300},        {"tree_dirs.hpk", 300},  {"template_tree.hpk", 200},
      {"unified.hpk", 200},           {"unix_attrs.hpk", 300}, {"error_recovery.hpk", 300},
      {"comment.hpk", 300},           {"secure.hpk", 300},     {"crypt.hpk", 300},
      {"encrypted_files.hpk", 200},   {"encrypted_archive.hpk", 200},
      {"lza_text_windows.hpk", 200},  {"lza_binary.hpk", 150}, {"lza_big.hpk", 50},
      {"lza_model_edges.hpk", 50},    {"hpack079dos_stored.hpk", 50},
  };
  for (const auto& [name, rounds] : runs) {
    SCOPED_TRACE(name);
    auto archive = Sample(name);
    ASSERT_TRUE(archive);
    auto reader = [](ByteView bytes) {
      ReadResult result = ReadHpk(bytes);
      // A failed read gives one line and nothing else.
      if (!result.ok()) {
        EXPECT_TRUE(result.members.empty());
        EXPECT_EQ(result.error.find('\n'), std::string::npos);
      }
      return result;
    };
    MutateAndRead(*archive, reader, rounds);
  }
}

Member DirMember(std::string name, std::uint32_t dos_time, std::uint32_t mode = 0) {
  Member m;
  m.name = std::move(name);
  m.kind = Kind::kDirectory;
  m.dos_time = dos_time;
  m.unix_mode = mode;
  return m;
}

Member FileMember(std::string name, std::string_view text, std::uint32_t dos_time, std::uint32_t mode = 0) {
  Member m;
  m.name = std::move(name);
  m.data.assign(text.begin(), text.end());
  m.dos_time = dos_time;
  m.unix_mode = mode;
  return m;
}

TEST(HpkWrite, SmallArchiveIsByteExact) {
  // One file "Hi.txt" = "Hi\n" in directory "Sub", both at 1993-05-01 12:00
  // UTC: the stored archive that HPACK 0.79 itself lists and extracts.
  const std::uint32_t t = LocalDosTime(kSampleEpoch);
  WriteResult written = WriteHpk({DirMember("Sub", t), FileMember("Sub/Hi.txt", "Hi\n", t)});
  ASSERT_TRUE(written.ok()) << written.error;
  const Bytes expected = {
      0x48, 0x50, 0x41, 0x4B, 0x48, 0x69, 0x0A, 0x41, 0x2E, 0x00, 0x2B, 0xE2, 0x66, 0x40, 0x10, 0x01, 0x01, 0x00,
      0x2B, 0xE2, 0x66, 0x40, 0x00, 0x03, 0x00, 0x05, 0x53, 0x75, 0x62, 0x00, 0x48, 0x69, 0x2E, 0x74, 0x78, 0x74,
      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x74, 0x3A, 0x60, 0x48, 0x50, 0x41, 0x4B};
  EXPECT_EQ(written.bytes, expected);
}

TEST(HpkWrite, TreeReadsBack) {
  std::mt19937 random(7);
  Bytes noise(300 * 1024);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  auto at = [](int hours) { return LocalDosTime(kSampleEpoch + hours * 3600); };

  Member big = FileMember("Docs/Sub/random.bin", "", at(5), 0600);
  big.data = noise;
  // Members as a converter hands them over: directories before what they
  // hold, "Implicit" only named by its file.
  const std::vector<Member> in = {
      DirMember("Docs", at(1), 0755),
      FileMember("Docs/read me.txt", "blank in the name\r\n", at(2), 0644),
      FileMember("Docs/caf\xC3\xA9 \xE2\x82\xAC.txt", "UTF-8 in the name", at(3)),
      DirMember("Docs/Sub", at(4), 0700),
      big,
      FileMember("Docs/Sub/empty", "", at(6), 0444),
      DirMember("Empty dir", at(7)),
      FileMember("top.txt", "at the top", at(8)),
      FileMember("Implicit/inner.txt", "its directory was never listed", at(9)),
  };
  WriteResult written = WriteHpk(in);
  ASSERT_TRUE(written.ok()) << written.error;
  ReadResult read = ReadHpk(written.bytes);
  ASSERT_TRUE(read.ok()) << read.error;

  // The reader gives the directories first, depth-first, then the files in
  // the order they were written.
  const std::vector<Member> out_order = {in[0], in[3], in[6], DirMember("Implicit", at(9)),
                                         in[1], in[2], in[4], in[5], in[7], in[8]};
  ASSERT_EQ(read.members.size(), out_order.size());
  for (std::size_t i = 0; i < out_order.size(); ++i) {
    const Member& want = out_order[i];
    const Member& got = read.members[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.dos_time, want.dos_time);
    EXPECT_EQ(got.unix_mode, want.unix_mode);
  }
}

TEST(HpkWrite, LongLengthsAndDeepTrees) {
  // A file over 64 KiB needs LONG length fields, and a tree of more than
  // 255 directories a WORD parent index.
  std::vector<Member> in;
  std::string path;
  for (int i = 0; i < 300; ++i) {
    path += (i ? "/d" : "d") + std::to_string(i);
    in.push_back(DirMember(path, 0));
  }
  Member big = FileMember(path + "/big", "", 0, 0644);
  big.data.assign(70000, 'x');
  in.push_back(big);
  WriteResult written = WriteHpk(in);
  ASSERT_TRUE(written.ok()) << written.error;
  ReadResult read = ReadHpk(written.bytes);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.members.size(), 301u);
  EXPECT_EQ(read.members[299].name, path);
  EXPECT_EQ(read.members[300].name, path + "/big");
  EXPECT_EQ(read.members[300].data, big.data);
  EXPECT_EQ(read.members[300].unix_mode, 0644u);
}

TEST(HpkWrite, RefusesWhatTheFormatCannotHold) {
  Member link = FileMember("link", "target", 0);
  link.kind = Kind::kLink;
  const struct {
    const char* name;
    std::vector<Member> members;
  } cases[] = {
      {"no members", {}},
      {"link", {link}},
      {"climbing name", {FileMember("../up", "x", 0)}},
      {"absolute name", {FileMember("/etc/x", "x", 0)}},
      {"empty part", {FileMember("a//b", "x", 0)}},
      {"dot part", {FileMember("./a", "x", 0)}},
      {"backslash", {FileMember("a\\b", "x", 0)}},
      {"control character", {FileMember("a\x01", "x", 0)}},
      {"same file twice", {FileMember("a", "x", 0), FileMember("a", "y", 0)}},
      {"file then directory", {FileMember("a", "x", 0), DirMember("a", 0)}},
      {"file below a file", {FileMember("a", "x", 0), FileMember("a/b", "y", 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult written = WriteHpk(c.members);
    EXPECT_FALSE(written.ok());
    EXPECT_TRUE(written.bytes.empty());
  }
}

// Comments: the sample's archive comment (a packed record of special type
// 2, no member), and comments of every length written and read back, an
// archive's as a comment record, a file's and a directory's as tags.
TEST(HpkComments, ReadAndWrittenBack) {
  const std::uint32_t t = LocalDosTime(kSampleEpoch);
  std::vector<SourceMember> members;
  const struct {
    const char* name;
    std::size_t comment;  // its length: short tag, and long tags of BYTE, WORD and LONG length
  } files[] = {{"Short.txt", 10}, {"Byte.txt", 100}, {"Word.txt", 300}, {"Long.txt", 70000}, {"None.txt", 0}};
  Member dir = DirMember("Sub", t);
  dir.comment = "the directory's comment";
  members.push_back(SourceFromMember(dir));
  for (const auto& f : files) {
    Member m = FileMember(std::string("Sub/") + f.name, std::string(2000, 'x') + f.name, t);
    const Bytes text = RandomBytes(f.comment, static_cast<std::uint32_t>(f.comment));
    m.comment.assign(text.begin(), text.end());
    members.push_back(SourceFromMember(m));
  }
  const std::string archive_comment = "An archive comment\r\nof two lines\r\n";
  Bytes archive;
  ASSERT_TRUE(WriteHpkStreamed(members, archive_comment, OutputToBytes(&archive)).ok());
  ReadResult back = ReadHpk(archive);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.comment, archive_comment);
  ASSERT_EQ(back.members.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].member.name);
    EXPECT_EQ(back.members[i].name, members[i].member.name);
    EXPECT_EQ(back.members[i].comment, members[i].member.comment);
    EXPECT_EQ(back.members[i].data.size(), members[i].size);
  }

  LOAD_SAMPLE(sample, "comment.hpk");
  ReadResult r = ReadHpk(sample);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(Sha256Hex(FromText(r.comment)), "e2df49185d4dd6924949d8074ebd9d471cd3c7e6a328c590038e9b91ed406f89");
  // Rewritten, the comment stays the archive's.
  std::vector<SourceMember> again;
  for (const Member& m : r.members) again.push_back(SourceFromMember(m));
  archive.clear();
  ASSERT_TRUE(WriteHpkStreamed(again, r.comment, OutputToBytes(&archive)).ok());
  ReadResult rewritten = ReadHpk(archive);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error;
  EXPECT_EQ(rewritten.comment, r.comment);
  ASSERT_EQ(rewritten.members.size(), 1u);
  EXPECT_EQ(rewritten.members[0].data, r.members[0].data);
}

// A file comment in a packed long tag (ID 1024, LZA in binary mode): one
// stored file "A" whose auxiliary data is that tag alone. Decoded, and
// damage anywhere in it fails or reads, never more.
TEST(HpkComments, PackedCommentTagsDecode) {
  const std::string comment = "a comment that repeats, a comment that repeats, a comment that repeats";
  const Bytes packed = PackLza(FromText(comment), false);
  ASSERT_LT(packed.size(), 256u);
  Bytes tag = {0xFF, 0xC2, 0x00, static_cast<std::uint8_t>(packed.size()), 0x00,
               static_cast<std::uint8_t>(comment.size())};
  tag.insert(tag.end(), packed.begin(), packed.end());
  Bytes a = {'H', 'P', 'A', 'K', 'a'};
  const std::uint16_t crc = Crc16(FromText("a"));
  a.push_back(static_cast<std::uint8_t>(crc >> 8));
  a.push_back(static_cast<std::uint8_t>(crc));
  a.insert(a.end(), tag.begin(), tag.end());
  const std::size_t block = a.size();
  // archInfo: BYTE dirIndex and auxDataLen, stored, Unix; time; fileLen 1,
  // dataLen 3; the name.
  a.insert(a.end(), {0x10, 0x01, 0x00, static_cast<std::uint8_t>(tag.size()), 0x2B, 0xE2, 0x66, 0x40, 0x00, 0x01,
                     0x00, 0x03, 'A', 0x00});
  const std::uint32_t size = static_cast<std::uint32_t>(a.size() - block);
  a.insert(a.end(), {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(size)});
  const std::uint16_t dir_crc = Crc16(ByteView(a).subspan(block));
  a.push_back(static_cast<std::uint8_t>(dir_crc >> 8));
  a.push_back(static_cast<std::uint8_t>(dir_crc));
  a.insert(a.end(), {0x60, 'H', 'P', 'A', 'K'});
  ReadResult r = ReadHpk(a);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].comment, comment);
  EXPECT_EQ(r.members[0].data, FromText("a"));
  MutateAndRead(a, [](ByteView bytes) { return ReadHpk(bytes); }, 300);
}

// What the streaming reader and writer do beyond the whole forms: in a
// unified archive a later member alone decodes (the ones before it to
// nowhere), a member declaring a huge size from a few bytes fails without
// taking that memory, a sink can stop, and a file that does not give its
// stated size is refused.
TEST(HpkStreams, OrderBoundsStopsAndRefusals) {
  LOAD_SAMPLE(unified, "unified.hpk");
  StreamedRead streamed = ReadHpkStreamed(ReadAtBytes(unified), unified.size());
  ASSERT_TRUE(streamed.ok()) << streamed.error;
  ASSERT_EQ(streamed.members.size(), 5u);
  Bytes part4;
  ASSERT_EQ(streamed.data(3,
                          [&](ByteView piece) {
                            part4.insert(part4.end(), piece.begin(), piece.end());
                            return true;
                          }),
            "");
  EXPECT_EQ(Sha256Hex(part4), "bcad5063938a16ef5374654b104345a5c7b346f39847033f0b2af2d3ebbf3738");
  EXPECT_EQ(streamed.data(4, [](ByteView) { return false; }), "stopped");

  // A packed member of 70,000 bytes whose record then says 3 GiB.
  const std::uint32_t t = LocalDosTime(kSampleEpoch);
  WriteResult written = WriteHpk({FileMember("Big.txt", std::string(70000, 'a'), t)});
  ASSERT_TRUE(written.ok());
  Bytes bomb = written.bytes;
  const std::size_t file_len = LayoutOf(bomb).block + 2 + 4;
  ASSERT_EQ(bomb[file_len + 1], 0x01);
  bomb[file_len] = 0xC0;
  bomb[file_len + 1] = 0;
  FixDirectoryCrc(bomb);
  streamed = ReadHpkStreamed(ReadAtBytes(bomb), bomb.size());
  ASSERT_TRUE(streamed.ok()) << streamed.error;
  EXPECT_EQ(streamed.sizes[0], 0xC0001170u);
  std::uint64_t given = 0;
  EXPECT_EQ(streamed.data(0,
                          [&](ByteView piece) {
                            given += piece.size();
                            return true;
                          }),
            "member Big.txt: packed data ends early");
  EXPECT_LT(given, 64u << 20);

  Bytes out;
  SourceMember grown = SourceFromMember(FileMember("Grown.txt", std::string(1000, 'a'), t));
  grown.size = 999;
  EXPECT_EQ(WriteHpkStreamed({grown}, "", OutputToBytes(&out)).error, "file changed while it was packed: Grown.txt");
}

}  // namespace
}  // namespace codec
