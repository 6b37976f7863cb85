// The SQZ reader against the samples and damaged copies of them, and the
// writer read back: squeezed where that pays, stored where not.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/sqz.h"
#include "archiver/codecs/crc.h"

namespace codec {
namespace {

constexpr char kLicense[] = "c71d239df91726fc519c6eb72d318ec65820627232b2f796219e87dcf35d0ab4";
constexpr char kBigText[] = "3140ce69b1032a58ebaabafa85e4e52ca03b1d1a30756e64141536e23f49a2cb";
constexpr char kBinMix[] = "e17eb2aecd6dc2df0c7b1617c66ba29c304e3ed2db12cbf839862f740100977b";
constexpr char kSmall1[] = "f29171d094308908a0cccab16790c85eabc9b2992f3c4c7c0c65fa1e89e217fd";
constexpr char kSmall2[] = "9d63d01c92c6745951af31e455dc8324d900b02f0c869f205fa06a01487f06d9";
constexpr char kOneByte[] = "bbeebd879e1dff6918546dc0c179fdde505f2a21591c9a9c96e36b054ec5af83";
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kInner[] = "606bbf675a25e160aa9671b0d68471c9d06f8308f0bf86aff5c711bfbaf38e45";

struct Expected {
  const char* name;
  Kind kind;
  std::size_t size;
  const char* sha256;
  std::uint32_t dos_time;  // 0: made on 1994-06-15 between 12:00 and 12:59
};

struct SampleCase {
  const char* file;
  std::vector<Expected> members;
};

std::optional<Bytes> Sample(const std::string& file) { return ReadSample("SQZ/" + file); }

constexpr Kind F = Kind::kFile;
constexpr Kind D = Kind::kDirectory;

const std::vector<SampleCase>& Samples() {
  static const std::vector<Expected> six = {
      {"BIGTEXT.TXT", F, 204800, kBigText, 0}, {"BINMIX.BIN", F, 102400, kBinMix, 0},
      {"SMALL1.TXT", F, 36, kSmall1, 0},       {"SMALL2.TXT", F, 1500, kSmall2, 0},
      {"ONEBYTE.DAT", F, 1, kOneByte, 0},      {"EMPTY.DAT", F, 0, kEmpty, 0}};
  static const std::vector<SampleCase> cases = {
      {"license_m1.sqz", {{"LICENSE", F, 11357, kLicense, 0x58B0B90D}}},
      {"license_m2.sqz", {{"LICENSE", F, 11357, kLicense, 0x58B0B90D}}},
      {"license_m3.sqz", {{"LICENSE", F, 11357, kLicense, 0x58B0B90D}}},
      {"license_m4.sqz", {{"LICENSE", F, 11357, kLicense, 0x58B0B90D}}},
      {"store.sqz", {{"../LICENSE", F, 11357, kLicense, 0x58B0B90D}}},
      {"sqz1083_m0_stored.sqz", six},
      {"sqz1083_m1.sqz", six},
      {"sqz1083_m2.sqz", six},
      {"sqz1083_m3.sqz", six},
      {"sqz1083_m4.sqz", six},
      {"sqz1083_paths.sqz",
       {{"SMALL1.TXT", F, 36, kSmall1, 0},
        {"SMALL2.TXT", F, 1500, kSmall2, 0},
        {"ONEBYTE.DAT", F, 1, kOneByte, 0},
        {"EMPTY.DAT", F, 0, kEmpty, 0},
        {"SUBDIR/INNER.TXT", F, 3000, kInner, 0},
        {"SUBDIR/DEEPER/DEEP.TXT", F, 1500, kSmall2, 0}}},
      {"sqz1083_dir_blocks.sqz",
       {{"EMPTYDIR", D, 0, kEmpty, 0x1CCF6200},
        {"SUBDIR", D, 0, kEmpty, 0},
        {"SMALL1.TXT", F, 36, kSmall1, 0},
        {"SUBDIR/DEEPER", D, 0, kEmpty, 0},
        {"EMPTY.DAT", F, 0, kEmpty, 0},
        {"SUBDIR/INNER.TXT", F, 3000, kInner, 0},
        {"SUBDIR/DEEPER/DEEP.TXT", F, 1500, kSmall2, 0}}},
      {"sqz1083_comment.sqz", {{"SMALL2.TXT", F, 1500, kSmall2, 0}, {"BINMIX.BIN", F, 102400, kBinMix, 0}}},
  };
  return cases;
}

TEST(SqzRead, SamplesDecodeToTheirContents) {
  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  for (const SampleCase& c : Samples()) {
    SCOPED_TRACE(c.file);
    auto archive = Sample(c.file);
    ASSERT_TRUE(archive);
    ReadResult r = ReadSqz(*archive);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      const Member& m = r.members[i];
      const Expected& e = c.members[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(m.name, e.name);
      EXPECT_EQ(m.kind, e.kind);
      EXPECT_EQ(m.data.size(), e.size);
      EXPECT_EQ(Sha256Hex(m.data), e.sha256);
      EXPECT_EQ(m.attributes, e.kind == D ? 0x10 : 0x20);
      if (e.dos_time != 0) {
        EXPECT_EQ(m.dos_time, e.dos_time);
      } else {
        EXPECT_EQ(m.dos_time >> 16, 0x1CCFu);  // 1994-06-15
        EXPECT_EQ(m.dos_time >> 11 & 0x1F, 12u);
      }
    }
  }
}

// Fields written most significant bit first, as the squeezed data hold them.
class BitOutput {
 public:
  BitOutput& Put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      bytes_.back() |= static_cast<std::uint8_t>((value >> i & 1) << (7 - count_ % 8));
      ++count_;
    }
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int count_ = 0;
};

// An archive of one member with the given method, data and content.
Bytes OneMember(int method, const Bytes& data, const std::string& content) {
  Bytes header = {static_cast<std::uint8_t>(method)};
  Put32(header, static_cast<std::uint32_t>(data.size()));
  Put32(header, static_cast<std::uint32_t>(content.size()));
  Put32(header, 0x1CCF6000);
  header.push_back(0x20);
  Put32(header, Crc32(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  header.push_back('X');
  unsigned sum = 0;
  for (std::uint8_t b : header) sum += b;
  Bytes archive;
  for (std::uint8_t b : {'H', 'L', 'S', 'Q', 'Z', '1', '\0', '\3'}) archive.push_back(b);
  archive.push_back(static_cast<std::uint8_t>(header.size()));
  archive.push_back(static_cast<std::uint8_t>(sum));
  for (std::uint8_t b : header) archive.push_back(b);
  for (std::uint8_t b : data) archive.push_back(b);
  archive.push_back(0);
  return archive;
}

// Streams no encoder of the samples made: codes of one symbol that read no
// bits, a match into the window's initial spaces, a block that follows the
// last item of the one before without alignment, and a code built from a
// constant code-length code.
TEST(SqzRead, ConstantCodesAndBlockBoundaries) {
  const struct {
    const char* name;
    int method;
    Bytes data;
    std::string content;
  } cases[] = {
      {"constant literal", 1,
       BitOutput().Put(20, 14).Put(0, 5).Put(0, 5).Put(0, 9).Put('a', 9).Put(0, 5).Put(0, 5).bytes(),
       std::string(20, 'a')},
      {"match into the initial window", 4,
       BitOutput().Put(3, 14).Put(0, 5).Put(0, 5).Put(0, 9).Put(256, 9).Put(0, 5).Put(0, 5).bytes(),
       std::string(9, ' ')},
      {"two blocks", 2,
       BitOutput()
           .Put(10, 14).Put(0, 5).Put(0, 5).Put(0, 9).Put('x', 9).Put(0, 5).Put(0, 5)
           .Put(10, 14).Put(0, 5).Put(0, 5).Put(0, 9).Put('y', 9).Put(0, 5).Put(0, 5)
           .bytes(),
       std::string(10, 'x') + std::string(10, 'y')},
      {"four symbols of two bits", 3,
       BitOutput()
           .Put(16, 14).Put(0, 5).Put(4, 5).Put(4, 9).Put(0, 5).Put(0, 5)
           .Put(0x1B1B1B1B, 32)
           .bytes(),
       [] {
         std::string s;
         for (int i = 0; i < 4; ++i) s += std::string("\x00\x01\x02\x03", 4);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = ReadSqz(OneMember(c.method, c.data, c.content));
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(std::string(r.members[0].data.begin(), r.members[0].data.end()), c.content);
  }
  // A constant distance symbol beyond the method's range is damage.
  ReadResult r = ReadSqz(OneMember(
      1, BitOutput().Put(3, 14).Put(0, 5).Put(0, 5).Put(0, 9).Put(256, 9).Put(0, 5).Put(16, 5).bytes(),
      std::string(9, ' ')));
  EXPECT_EQ(r.error, "bad SQZ code in X");
  EXPECT_FALSE(r.ok());
}

// Sets the header checksum of the first member to match its header, so that
// damage inside it reaches the checks behind.
Bytes WithFirstSumFixed(Bytes archive) {
  if (archive.size() < 10) return archive;
  std::size_t k = archive[8];
  if (archive.size() < 10 + k) return archive;
  unsigned sum = 0;
  for (std::size_t i = 0; i < k; ++i) sum += archive[10 + i];
  archive[9] = static_cast<std::uint8_t>(sum);
  return archive;
}

TEST(SqzRead, DamageFailsWithOneLine) {
  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  auto m1 = Sample("license_m1.sqz");
  auto m4 = Sample("sqz1083_m4.sqz");
  auto stored = Sample("store.sqz");
  ASSERT_TRUE(m1 && m4 && stored);
  // license_m1.sqz: member header at 8 (K = 25), flags at 10, sizes at 11
  // and 15, CRC-32 at 24, data at 35.
  auto changed = [](Bytes copy, std::size_t offset, std::uint8_t value) {
    copy[offset] = value;
    return copy;
  };
  auto cut = [](const Bytes& from, std::size_t size) { return Bytes(from.begin(), from.begin() + size); };
  std::mt19937 random(11);
  Bytes noise = cut(*m1, 35);
  for (int i = 0; i < 3935; ++i) noise.push_back(static_cast<std::uint8_t>(random()));
  const struct {
    const char* name;
    const char* error;  // a part of the expected error line
    Bytes archive;
  } cases[] = {
      {"cut in the archive header", "not an SQZ archive", cut(*m1, 5)},
      {"cut in a member header", "truncated SQZ member header", cut(*m1, 20)},
      {"cut in the data", "run past the end", cut(*m1, 2000)},
      {"cut in a long member", "run past the end", cut(*m4, 60000)},
      {"wrong magic", "not an SQZ archive", changed(*m1, 5, '2')},
      {"other system", "another system", changed(*m1, 6, 1)},
      {"encrypted", "encrypted", changed(*m1, 7, 0x0B)},
      {"header sum", "header sum error", changed(*m1, 9, 0x80)},
      {"unknown method", "unknown SQZ method 5", WithFirstSumFixed(changed(*m1, 10, 0x05))},
      {"compressed above original", "header corrupted", WithFirstSumFixed(changed(*m1, 14, 0x01))},
      {"stored sizes differ", "differing sizes", WithFirstSumFixed(changed(*stored, 11, 0x00))},
      {"impossible data length", "run past the end", WithFirstSumFixed(changed(changed(*m1, 18, 0x7F), 13, 0x10))},
      {"original size beyond the stream", "bad SQZ block", WithFirstSumFixed(changed(*m1, 17, 0x01))},
      {"CRC-32", "CRC-32 mismatch", WithFirstSumFixed(changed(*m1, 24, 0x00))},
      {"stored byte", "CRC-32 mismatch", changed(*stored, 69, 0x41)},
      {"no items in a block", "bad SQZ block", changed(changed(*m1, 35, 0x00), 36, 0x00)},
      {"code list too full", "bad SQZ code", changed(*m1, 37, 0xFF)},
      {"compressed byte", "in LICENSE", changed(*m1, 1000, static_cast<std::uint8_t>((*m1)[1000] ^ 0x10))},
      {"random data", "SQZ", noise},
      {"truncated directory block", "truncated SQZ block", cut(*Sample("sqz1083_dir_blocks.sqz"), 20)},
      {"password block", "encrypted", [&] {
         Bytes copy = cut(*m1, 8);
         for (std::uint8_t b : {2, 4, 0, 1, 2, 3, 4}) copy.push_back(b);
         return copy;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = ReadSqz(c.archive);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_TRUE(r.members.empty());
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

// The blocks and members up to the end block make up the whole file, and
// each member's data is used up exactly by its size.
TEST(SqzRead, EveryByteIsAccountedFor) {
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  auto error_of = [](ByteView archive) { return ReadSqz(archive).error; };
  for (const char* file : {"SQZ/license_m1.sqz", "SQZ/sqz1083_comment.sqz", "SQZ/sqz1083_dir_blocks.sqz",
                           "SQZ/sqz1083_m4.sqz", "orig/SQZ/SQZDEF.SQZ"}) {
    ExpectEveryByteAccountedFor(file, *ReadWholeFile(*dir + "/" + file), error_of);
  }
  // license_m3.sqz's member (its header from offset 10, its 3932 bytes of
  // data behind it) with a byte more in its data, or its original size one
  // less; the header's sum at offset 9 follows each change.
  const Bytes m3 = *ReadWholeFile(*dir + "/SQZ/license_m3.sqz");
  ASSERT_EQ(ReadSqz(m3).error, "");
  const std::size_t header = 10, length = m3[8];
  Bytes longer = m3;
  longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(header + length + 3932), 0x00);
  longer[header + 1]++;  // the compressed size
  longer[9]++;
  EXPECT_EQ(ReadSqz(longer).error, "1 byte of SQZ data after the member's end in LICENSE");
  Bytes shorter = m3;
  shorter[header + 5]--;  // the original size
  shorter[9]--;
  EXPECT_NE(ReadSqz(shorter).error.find("more than the member's size"), std::string::npos) << ReadSqz(shorter).error;
}

TEST(SqzRead, SurvivesMutations) {
  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  struct Run {
    const char* file;
    int rounds;
  };
  const Run runs[] = {{"license_m1.sqz", 1000},        {"license_m2.sqz", 800},
                      {"license_m3.sqz", 800},         {"license_m4.sqz", 1000},
                      {"store.sqz", 500},              {"sqz1083_dir_blocks.sqz", 2000},
                      {"sqz1083_paths.sqz", 2000},     {"sqz1083_comment.sqz", 150},
                      {"sqz1083_m1.sqz", 40},          {"sqz1083_m4.sqz", 60}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.file);
    auto archive = Sample(run.file);
    ASSERT_TRUE(archive);
    MutateAndRead(*archive, ReadSqz, run.rounds);
    MutateAndRead(
        *archive, [](ByteView mutated) { return ReadSqz(WithFirstSumFixed(Bytes(mutated.begin(), mutated.end()))); },
        run.rounds, 2);
  }
}

Member Entry(std::string name, Kind kind, Bytes data, std::uint32_t time, std::uint8_t attributes) {
  Member m;
  m.name = std::move(name);
  m.kind = kind;
  m.data = std::move(data);
  m.dos_time = time;
  m.attributes = attributes;
  return m;
}

TEST(SqzWrite, ReadsBackWhatWasWritten) {
  const std::vector<Member> members = {
      Entry("README.TXT", F, Bytes{'h', 'i', '\r', '\n'}, 0x1CCF6000, 0x20),
      Entry("EMPTY.DAT", F, {}, 0x1CCF6021, 0x21),
      Entry("RANDOM.BIN", F, RandomBytes(300 * 1024, 5), 0x1CCF6040, 0x20),
      Entry("with blank.txt", F, Bytes{'x'}, 0x1CCF6060, 0x20),
      Entry("gr\xC3\xBC\xC3\x9F.txt", F, Bytes{'y', 'z'}, 0x1CCF6080, 0x22),
      Entry("SUB", D, {}, 0x1CCF60A0, 0x10),
      Entry("SUB/EMPTY", D, {}, 0x1CCF60C0, 0x10),
      Entry("SUB/NOTE.TXT", F, Bytes{'n'}, 0x1CCF60E0, 0x20),
      Entry(".PROFILE", F, Bytes{'p'}, 0x1CCF6100, 0x20),
      Entry("SUB/.HIDDEN", F, Bytes{'h'}, 0x1CCF6120, 0x22),
  };
  WriteResult w = WriteSqz(members);
  ASSERT_TRUE(w.ok()) << w.error;
  ReadResult r = ReadSqz(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(r.members[i].name, members[i].name);
    EXPECT_EQ(r.members[i].kind, members[i].kind);
    EXPECT_EQ(r.members[i].data, members[i].data);
    EXPECT_EQ(r.members[i].dos_time, members[i].dos_time);
    EXPECT_EQ(r.members[i].attributes, members[i].attributes);
  }
}

TEST(SqzWrite, MatchesTheOriginalProgram) {
  // The byte-exact member example, framed by the archive header and trailer.
  WriteResult w = WriteSqz({Entry("A", F, Bytes{'a', '\r', '\n'}, 0x58B18A78, 0x20)});
  ASSERT_TRUE(w.ok());
  const Bytes expected = {'H',  'L',  'S',  'Q',  'Z',  '1',  0x00, 0x03, 0x13, 0xC9, 0x00, 0x03, 0x00,
                          0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x78, 0x8A, 0xB1, 0x58, 0x20, 0x56, 0xEF,
                          0x2F, 0xE3, 0x41, 0x61, 0x0D, 0x0A, 0x03, 0x05, 0x00, 'H',  'L',  'S',  'Q',
                          'Z',  0x00};
  EXPECT_EQ(w.bytes, expected);

  // The licence text of the samples, squeezed: no larger than the original
  // program made it with its best method.
  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  auto stored = Sample("store.sqz");
  auto m4 = Sample("license_m4.sqz");
  ASSERT_TRUE(stored && m4);
  ReadResult r = ReadSqz(*stored);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 1u);
  r.members[0].name = "LICENSE";
  WriteResult squeezed = WriteSqz(r.members);
  ASSERT_TRUE(squeezed.ok()) << squeezed.error;
  EXPECT_LE(squeezed.bytes.size(), m4->size());
  ReadResult again = ReadSqz(squeezed.bytes);
  ASSERT_TRUE(again.ok()) << again.error;
  ASSERT_EQ(again.members.size(), 1u);
  EXPECT_EQ(again.members[0].data, r.members[0].data);

  // And a directory block as SQZ writes it (the first one of
  // sqz1083_dir_blocks.sqz).
  auto dirs = Sample("sqz1083_dir_blocks.sqz");
  ASSERT_TRUE(dirs);
  WriteResult dir = WriteSqz({Entry("EMPTYDIR", D, {}, 0x1CCF6200, 0x10)});
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(Bytes(dir.bytes.begin() + 8, dir.bytes.begin() + 25), Bytes(dirs->begin() + 8, dirs->begin() + 25));
}

// The method byte and the two sizes of each member an archive holds.
struct Written {
  int method;
  std::uint32_t compressed;
  std::uint32_t original;
};

std::vector<Written> MemberHeaders(const Bytes& archive) {
  std::vector<Written> headers;
  std::size_t pos = 8;
  while (pos < archive.size() && archive[pos] != 0) {
    std::uint8_t type = archive[pos++];
    if (type < 19) {
      pos += 2u + *Get16(archive, pos);
      continue;
    }
    ByteView header = ByteView(archive).subspan(pos + 1, type);
    headers.push_back({header[0] & 0x0F, *Get32(header, 1), *Get32(header, 5)});
    pos += 1u + type + headers.back().compressed;
  }
  return headers;
}

// A member is squeezed where that makes it smaller, and stored where it
// does not.
TEST(SqzWrite, SqueezesWhatShrinksAndStoresTheRest) {
  Bytes text;
  for (int i = 0; i < 4000; ++i) {
    for (char c : std::string("line ") + std::to_string(i % 37) + " of the text\r\n") text.push_back(c);
  }
  const std::vector<Member> members = {
      Entry("TEXT.TXT", F, text, 0x1CCF6000, 0x20),
      Entry("RANDOM.BIN", F, RandomBytes(100000, 9), 0x1CCF6000, 0x20),
      Entry("SEVEN.TXT", F, Bytes(7, 'a'), 0x1CCF6000, 0x20),
      Entry("EIGHTY.TXT", F, Bytes(80, 'a'), 0x1CCF6000, 0x20),
      Entry("ONE.DAT", F, Bytes{'1'}, 0x1CCF6000, 0x20),
      Entry("EMPTY.DAT", F, {}, 0x1CCF6000, 0x20),
  };
  WriteResult w = WriteSqz(members);
  ASSERT_TRUE(w.ok()) << w.error;
  std::vector<Written> headers = MemberHeaders(w.bytes);
  ASSERT_EQ(headers.size(), members.size());
  const bool squeezed[] = {true, false, false, true, false, false};
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(headers[i].original, members[i].data.size());
    if (squeezed[i]) {
      EXPECT_GE(headers[i].method, 1);
      EXPECT_LE(headers[i].method, 4);
      EXPECT_LT(headers[i].compressed, headers[i].original);
    } else {
      EXPECT_EQ(headers[i].method, 0);
      EXPECT_EQ(headers[i].compressed, headers[i].original);
    }
  }
  EXPECT_LT(headers[0].compressed, text.size() / 10);
  ReadResult r = ReadSqz(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(r.members[i].data, members[i].data) << members[i].name;
}

// The test tree of the original programs' samples, taken from one of their
// archives by the reader: written here it is no larger than the original
// made it with its best settings (117,627 bytes), with the directories a
// conversion brings along too, and it reads back whole.
TEST(SqzWrite, TheTestTreeComesOutSmallerThanTheOriginalsBest) {
  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  auto original = ReadWholeFile(*SamplesDir() + "/orig/SQZ/SQZM4Q0.SQZ");
  ASSERT_TRUE(original);
  ReadResult tree = ReadSqz(*original);
  ASSERT_TRUE(tree.ok()) << tree.error;
  ASSERT_EQ(tree.members.size(), 7u);
  std::vector<Member> with_directories = {Entry("SUB", D, {}, 0x1CCF6000, 0x10),
                                          Entry("SUB/DEEPER", D, {}, 0x1CCF6000, 0x10)};
  with_directories.insert(with_directories.end(), tree.members.begin(), tree.members.end());
  for (const std::vector<Member>* members : {&tree.members, &with_directories}) {
    SCOPED_TRACE(members->size());
    WriteResult w = WriteSqz(*members);
    ASSERT_TRUE(w.ok()) << w.error;
    EXPECT_LE(w.bytes.size(), 117627u);
    EXPECT_LT(w.bytes.size(), original->size());
    ReadResult r = ReadSqz(w.bytes);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), members->size());
    for (std::size_t i = 0; i < members->size(); ++i) {
      SCOPED_TRACE((*members)[i].name);
      EXPECT_EQ(r.members[i].name, (*members)[i].name);
      EXPECT_EQ(r.members[i].data, (*members)[i].data);
      EXPECT_EQ(r.members[i].dos_time, (*members)[i].dos_time);
    }
  }
}

TEST(SqzWrite, RefusesWhatItCannotHold) {
  const struct {
    const char* name;
    Member member;
  } cases[] = {
      {"link", Entry("LINK", Kind::kLink, Bytes{'t'}, 0, 0)},
      {"empty name", Entry("", F, {}, 0, 0)},
      {"long name", Entry(std::string(238, 'A'), F, {}, 0, 0)},
      {"backslash", Entry("A\\B", F, {}, 0, 0)},
      {"empty directory name", Entry("/", D, {}, 0, 0)},
      // SQZ for DOS leaves such a member out without a word.
      {"two dots", Entry("A.TAR.GZ", F, {}, 0, 0)},
      {"two dots over the path", Entry("V1.0/README.TXT", F, {}, 0, 0)},
      {"dots only", Entry("...", F, {}, 0, 0)},
      {"a directory with two dots", Entry("V1.2.3", D, {}, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult w = WriteSqz({c.member});
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.bytes.empty());
    if (std::string(c.name).find("dots") != std::string::npos) {
      EXPECT_EQ(w.error, "SQZ cannot hold a name with two dots (SQZ for DOS leaves it out): " + c.member.name);
    }
  }
}

// The archive comment: the type-7 block of the samples (its CRC-32 checked,
// its closing 0xFF taken off) and the type-1 block of older versions.
TEST(SqzComments, AreReadAndChecked) {
  const Bytes members_and_end = {0x03, 0x05, 0x00, 'H', 'L', 'S', 'Q', 'Z', 0x00};
  auto type1 = [&](const std::string& text, std::uint32_t crc) {
    Bytes a = {'H', 'L', 'S', 'Q', 'Z', '1', 0x00, 0x03, 0x01};
    Put16(a, static_cast<std::uint16_t>(text.size()));
    Put16(a, static_cast<std::uint16_t>(text.size()));
    a.push_back(0);
    Put32(a, crc);
    a.insert(a.end(), text.begin(), text.end());
    a.insert(a.end(), members_and_end.begin(), members_and_end.end());
    return a;
  };
  const std::string text = "An old comment\r\n";
  ReadResult r = ReadSqz(type1(text, Crc32(FromText(text))));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.comment, text);
  r = ReadSqz(type1(text, Crc32(FromText(text)) ^ 1));
  EXPECT_EQ(r.error, "SQZ CRC-32 mismatch in the comment");

  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  auto commented = Sample("sqz1083_comment.sqz");
  ASSERT_TRUE(commented);
  r = ReadSqz(*commented);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.comment, "konvat2 test archive comment.\nSecond line of the comment.\n");
  ASSERT_EQ(r.members.size(), 2u);
  (*commented)[8 + 3 + 7 + 20] ^= 0x04;  // inside the coded comment
  EXPECT_NE(ReadSqz(*commented).error.find("in the comment"), std::string::npos);
}

// What the streaming reader and writer do beyond the whole forms: a member
// that declares a huge size from a few bytes fails without taking that
// memory or time, a sink can stop the extraction, and a file that does not
// give its stated size, or a comment, is refused in writing.
TEST(SqzStreams, BoundsStopsAndRefusals) {
  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  auto m4 = Sample("license_m4.sqz");
  ASSERT_TRUE(m4);
  Bytes bomb = *m4;
  const std::size_t header = 8;  // the member's type byte
  // Original size 3 GiB: the checksum byte is fixed up to match.
  Bytes huge;
  Put32(huge, 0xC0000000u);
  std::copy(huge.begin(), huge.end(), bomb.begin() + header + 2 + 5);
  unsigned sum = 0;
  for (std::size_t i = 0; i < bomb[header]; ++i) sum += bomb[header + 2 + i];
  bomb[header + 1] = static_cast<std::uint8_t>(sum);
  StreamedRead streamed = ReadSqzStreamed(ReadAtBytes(bomb), bomb.size());
  ASSERT_TRUE(streamed.ok()) << streamed.error;
  ASSERT_EQ(streamed.sizes, std::vector<std::uint64_t>{0xC0000000u});
  std::uint64_t given = 0;
  const std::string error = streamed.data(0, [&](ByteView piece) {
    given += piece.size();
    return true;
  });
  EXPECT_EQ(error, "bad SQZ block in LICENSE");  // the zero bits past the data
  EXPECT_LT(given, 1u << 20);

  streamed = ReadSqzStreamed(ReadAtBytes(*m4), m4->size());
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(streamed.data(0, [](ByteView) { return false; }), "stopped");

  Bytes out;
  SourceMember grown = SourceFromMember(Entry("GROWN.TXT", F, Bytes(1000, 'a'), 0x1CCF6000, 0x20));
  grown.size = 999;
  EXPECT_EQ(WriteSqzStreamed({grown}, "", OutputToBytes(&out)).error, "file changed while it was packed: GROWN.TXT");
  Member with_comment = Entry("A.TXT", F, Bytes{'a'}, 0x1CCF6000, 0x20);
  EXPECT_EQ(WriteSqzStreamed({SourceFromMember(with_comment)}, "hello", OutputToBytes(&out)).error,
            "SQZ cannot hold the archive comment");
  with_comment.comment = "about a";
  EXPECT_EQ(WriteSqzStreamed({SourceFromMember(with_comment)}, "", OutputToBytes(&out)).error,
            "SQZ cannot hold the comment of A.TXT");
}

}  // namespace
}  // namespace codec
