// The HYP reader against the samples and damaged copies of them, and the
// stored writer read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/hyp.h"
#include "archiver/codecs/stream.h"

namespace codec {
namespace {

// Tests the HYP reader and writer through whole archives in memory. Sample files are decoded and
// compared by SHA-256, and the small builders (BitOutput, HpMember, WithChecksumsFixed) make
// archives with chosen content or chosen damage. The checksum guards a member's data as stored in
// the archive, so a test aimed at the HP decoder has to set a matching checksum first, or the
// reader stops before decoding. Writer tests read their output back, compare it byte for byte, or
// expect an error together with no bytes. Tests that need the samples folder skip themselves when
// it is absent; the others need no files.
constexpr char kLicense[] = "c71d239df91726fc519c6eb72d318ec65820627232b2f796219e87dcf35d0ab4";
constexpr char kBigText[] = "3140ce69b1032a58ebaabafa85e4e52ca03b1d1a30756e64141536e23f49a2cb";
constexpr char kBinMix[] = "e17eb2aecd6dc2df0c7b1617c66ba29c304e3ed2db12cbf839862f740100977b";
constexpr char kSmall1[] = "f29171d094308908a0cccab16790c85eabc9b2992f3c4c7c0c65fa1e89e217fd";
constexpr char kSmall2[] = "9d63d01c92c6745951af31e455dc8324d900b02f0c869f205fa06a01487f06d9";
constexpr char kOneByte[] = "bbeebd879e1dff6918546dc0c179fdde505f2a21591c9a9c96e36b054ec5af83";
constexpr char kRandom[] = "ea7c85f08026fc0a1b793a0bcd27890fe46bc01124790de9b72c52375c771353";
constexpr char kInner[] = "606bbf675a25e160aa9671b0d68471c9d06f8308f0bf86aff5c711bfbaf38e45";

// What one member must decode to. A dos_time of 0 selects the looser check, of the date and hour
// only, instead of an exact match.
struct Expected {
  const char* name;
  std::size_t size;
  const char* sha256;
  std::uint32_t dos_time;  // 0: made on 1994-06-15 between 12:00 and 12:59
};

// Members stand in archive order, since the test compares them with the reader's list by index.
struct SampleCase {
  const char* file;
  std::vector<Expected> members;
};

std::optional<Bytes> Sample(const std::string& file) { return ReadSample("HYP/" + file); }

const std::vector<SampleCase>& Samples() {
  // SMALL2.TXT and SUBDIR/DEEPER/DEEP.TXT share one hash because their contents are the same; only
  // the path differs. Paths are expected with forward slashes.
  static const std::vector<SampleCase> cases = {
      {"license.hyp", {{"LICENSE", 11357, kLicense, 0x58B0B90D}}},
      {"stored.hyp",
       {{"A", 3, "8e4621379786ef42a4fec155cd525c291dd7db3c1fde3478522f4f61c03fd1bd", 0x58B18A78},
        {"B", 14, "9879d73fcad64c62d67f3ab7b27ef3a94cab482c4b8a1c4120de6d94a59a49a6", 0x58B18A96},
        {"C", 4, "77a1e8e39473ba9a556d10263cdcebaf239004aa2d1fa35246044470267be541", 0x58B18AB5}}},
      {"hyper26_big.hyp",
       {{"BIGTEXT.TXT", 204800, kBigText, 0},
        {"BINMIX.BIN", 102400, kBinMix, 0},
        {"SMALL1.TXT", 36, kSmall1, 0},
        {"SMALL2.TXT", 1500, kSmall2, 0},
        {"ONEBYTE.DAT", 1, kOneByte, 0}}},
      {"hyper26_stored_first.hyp",
       {{"RANDOM.BIN", 8192, kRandom, 0}, {"SMALL1.TXT", 36, kSmall1, 0}}},
      {"hyper26_paths.hyp",
       {{"SMALL2.TXT", 1500, kSmall2, 0},
        {"SUBDIR/DEEPER/DEEP.TXT", 1500, kSmall2, 0},
        {"SUBDIR/INNER.TXT", 3000, kInner, 0}}},
  };
  return cases;
}

TEST(HypRead, SamplesDecodeToTheirContents) {
  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  for (const SampleCase& c : Samples()) {
    SCOPED_TRACE(c.file);
    auto archive = Sample(c.file);
    ASSERT_TRUE(archive);
    ReadResult r = ReadHyp(*archive);
    ASSERT_TRUE(r.ok()) << r.error;
    // This must be an ASSERT: the loop below indexes r.members by the expected count.
    ASSERT_EQ(r.members.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      const Member& m = r.members[i];
      const Expected& e = c.members[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(m.name, e.name);
      EXPECT_EQ(m.kind, Kind::kFile);
      EXPECT_EQ(m.data.size(), e.size);
      EXPECT_EQ(Sha256Hex(m.data), e.sha256);
      EXPECT_EQ(m.attributes, 0x20);
      if (e.dos_time != 0) {
        EXPECT_EQ(m.dos_time, e.dos_time);
      } else {
        // The high half of a DOS time is the date: (1994 - 1980) << 9 | 6 << 5 | 15 = 0x1CCF.
        EXPECT_EQ(m.dos_time >> 16, 0x1CCFu);  // 1994-06-15
        // The hour sits in bits 11 to 15 of the low half; minutes and seconds are left unchecked.
        EXPECT_EQ(m.dos_time >> 11 & 0x1F, 12u);
      }
    }
  }
}

// The HYP checksum, taken over the member's data as stored in the archive, compressed or not. Each
// byte is added and the sum is then rotated left by one bit, so the order of the bytes matters.
// For 'a', CR, LF: 97 becomes 194, 194 + 13 = 207 becomes 414, 414 + 10 = 424 becomes 848, or
// 0x350. Empty data give 0.
std::uint32_t Checksum(ByteView data) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : data) {
    sum += b;
    // A rotation, not a shift: the top bit comes back at the bottom, so early bytes of long data
    // are not lost.
    sum = sum << 1 | sum >> 31;
  }
  return sum;
}

// Fields written least significant bit first, as HP data hold them.
class BitOutput {
 public:
  // Returns *this so that a stream can be written as one chain. Put(256, 13).Code("1000").Put('a',
  // 8) makes 25 bits and the bytes 00 21 C2 00: bit 8 comes from 256, bit 13 from the code, and
  // 'a' starts at bit 17.
  BitOutput& Put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) Bit(value >> i & 1);
    return *this;
  }
  // Bits in reading order, as a string of 0 and 1.
  BitOutput& Code(const char* bits) {
    for (; *bits; ++bits) Bit(*bits == '1');
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  void Bit(bool b) {
    // A new byte is begun only when a bit needs it, and starts as zero, so the unused high bits of
    // the last byte stay 0.
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(1 << count_ % 8);
    ++count_;
  }
  Bytes bytes_;
  int count_ = 0;
};

// An archive of one HP member with the given data and original size.
Bytes HpMember(const Bytes& data, std::uint32_t original) {
  // The fixed header is 22 bytes: marker, two method letters and 0x25, then at 4 the compressed
  // size, at 8 the original size, at 12 the time, at 16 the checksum, at 20 the attributes and at
  // 21 the name length. With the one-letter name the data start at offset 23.
  Bytes archive = {0x1A, 'H', 'P', 0x25};
  Put32(archive, static_cast<std::uint32_t>(data.size()));
  Put32(archive, original);
  Put32(archive, 0x1CCF6000);
  // Computed from the data given, so even a malformed stream gets past the checksum and is judged
  // by the decoder.
  Put32(archive, Checksum(data));
  archive.push_back(0x20);
  archive.push_back(1);
  archive.push_back('X');
  for (std::uint8_t b : data) archive.push_back(b);
  return archive;
}

TEST(HypRead, SmallCompressedMembers) {
  // In a fresh block of end 256 (C = 14) the code of CLASS 0 is 1000, and
  // a literal from it takes 8 bits.
  const struct {
    const char* name;
    Bytes data;
    std::uint32_t original;
    std::string content;
  } cases[] = {
      // The worked example: one block of seven tokens.
      {"worked example", {0x06, 0x21, 0xC2, 0xCE, 0x2F, 0x63, 0x10, 0xC2, 0x3F, 0x00}, 14, "aaaaaaaaaaaa\r\n"},
      // A block after one that did not fill the table starts afresh.
      {"two fresh blocks",
       BitOutput().Put(256, 13).Code("1000").Put('a', 8).Put(256, 13).Code("1000").Put('b', 8).Put(255, 13).bytes(),
       2, "ab"},
      // Decoding stops at the original size, before the second block.
      {"stop at the original size", BitOutput().Put(256, 13).Code("1000").Put('a', 8).bytes(), 1, "a"},
  };
  // Each case must match in full: the decoder has to stop exactly at the original size, whether or
  // not a block end of 255 follows the last token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = ReadHyp(HpMember(c.data, c.original));
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(std::string(r.members[0].data.begin(), r.members[0].data.end()), c.content);
  }
}

void PutChecksum(Bytes& archive, std::size_t header, std::uint32_t sum) {
  // The checksum is little-endian at offset 16 of the header; the caller must make sure that the
  // header lies wholly inside the archive.
  for (int i = 0; i < 4; ++i) archive[header + 16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

// Sets every member's checksum to match its (possibly damaged) data, so that
// damage reaches the HP decoder instead of stopping at the checksum.
Bytes WithChecksumsFixed(ByteView archive) {
  Bytes copy(archive.begin(), archive.end());
  std::size_t pos = 0;
  // Walks from header to header as the sizes lead. pos never passes the end, so the subtraction
  // cannot wrap, and 22 bytes left means that the fixed fields can be read. Only the marker byte
  // is tested, so a member with a damaged method is still given a matching checksum.
  while (copy.size() - pos >= 22 && copy[pos] == 0x1A) {
    std::uint32_t compressed = *Get32(copy, pos + 4);
    std::size_t data = pos + 22 + copy[pos + 21];
    // Compares by subtraction, after making sure that data is in range. Where a damaged size or
    // name length points past the end, the walk stops, and this member and whatever follows keep
    // their old checksums.
    if (data > copy.size() || copy.size() - data < compressed) break;
    PutChecksum(copy, pos, Checksum(ByteView(copy).subspan(data, compressed)));
    pos = data + compressed;
  }
  return copy;
}

TEST(HypRead, DamageFailsWithOneLine) {
  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  auto stored = Sample("stored.hyp");
  auto big = Sample("hyper26_big.hyp");
  ASSERT_TRUE(stored && big);
  // Offsets in stored.hyp: A's header at 0, data at 23; B's header at 26,
  // its data at 49; C's header at 59.
  struct Case {
    const char* name;
    const char* error;  // a part of the expected error line
    Bytes archive;
  };
  // Works on a fresh copy, so the cases don't add up. The offset is not checked and must lie
  // inside stored.hyp.
  auto changed = [&](std::size_t offset, std::uint8_t value) {
    Bytes copy = *stored;
    copy[offset] = value;
    return copy;
  };
  // Keeps the first size bytes; size must not exceed the length of from.
  auto cut = [&](const Bytes& from, std::size_t size) { return Bytes(from.begin(), from.begin() + size); };
  // The sizes are little-endian, so one changed byte can move them far. Offset 7 is the top byte
  // of A's compressed size: 3 becomes 0x7F000003. Offset 34 + 1 is the second byte of B's original
  // size: 14 becomes 0x100E, or 4110. With byte 50 set to 0x20, its five low bits, which are the
  // upper bits of the 13-bit block end, are zero, so the end falls below 256.
  std::vector<Case> cases = {
      {"cut inside a header", "truncated HYP member header", cut(*stored, 10)},
      {"cut inside a name", "truncated HYP member name", cut(*stored, 22)},
      {"cut inside the data", "run past the end", cut(*stored, 24)},
      {"cut inside compressed data", "run past the end", cut(*stored, 55)},
      {"cut big member", "run past the end", cut(*big, 30000)},
      {"compressed stream cut short", "HP data cut short", WithChecksumsFixed([&] {
         // Keeps 5 of B's 10 data bytes and declares just 5, so that sizes and checksum agree and
         // the shortage is met only inside the decoder.
         Bytes copy = cut(*stored, 49 + 5);
         copy[26 + 4] = 5;
         return copy;
       }())},
      {"flipped stored byte", "checksum mismatch", changed(23, 'b')},
      {"line break in a damaged member's name", "checksum mismatch", [&] {
         // A's name is the single byte at 22. The flipped data byte then forces an error on this
         // member, which must still be one line.
         Bytes copy = changed(22, '\n');
         copy[23] = 'b';
         return copy;
       }()},
      {"flipped compressed byte", "checksum mismatch", changed(52, 0x00)},
      {"no marker", "no HYP member header", changed(26, 0x1B)},
      {"unknown method", "unknown HYP method", changed(27, 'X')},
      {"impossible compressed size", "run past the end", changed(7, 0x7F)},
      {"stored sizes differ", "differing sizes", changed(8, 2)},
      {"original size beyond the stream", "end before the original size", WithChecksumsFixed(changed(34 + 1, 0x10))},
      {"block end below the first position", "bad HP block end", WithChecksumsFixed(changed(50, 0x20))},
      {"end marker at once", "end before the original size", WithChecksumsFixed([&] {
         // The first 13 bits become 0x00FF = 255, the same value that closes the stream in "two
         // fresh blocks", here before any output.
         Bytes copy = changed(49, 0xFF);
         copy[50] = 0x00;
         return copy;
       }())},
  };
  // Random bytes behind a valid HP header, the checksum set to match.
  std::mt19937 random(7);
  for (int i = 0; i < 4; ++i) {
    // Keeps A whole and B's header and name, so the random bytes take the place of B's data.
    Bytes copy = cut(*stored, 49);
    for (int k = 0; k < 2000; ++k) copy.push_back(static_cast<std::uint8_t>(random()));
    copy[26 + 4] = 0xD0;  // compressed size 2000
    copy[26 + 5] = 0x07;
    // Byte 9 is already 0, as B's original size is 14, so bytes 8 and 10 are enough to make
    // 0x00100000.
    copy[26 + 8] = 0x00;  // original size 1 MiB
    copy[26 + 10] = 0x10;
    // Where the decoder gives up depends on the random bytes, so only "HP" is asked for in the
    // message.
    cases.push_back({"random data", "HP", WithChecksumsFixed(copy)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = ReadHyp(c.archive);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    // Error texts are meant to be shown as one line, even when the archive itself holds line
    // breaks.
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

// A HYP archive has no end marker: its members make up the whole file, and
// an HP member's data is used up exactly by its original size.
TEST(HypRead, EveryByteIsAccountedFor) {
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  // Reduces a read to its error text, which is empty on success.
  auto error_of = [](ByteView archive) { return ReadHyp(archive).error; };
  for (const char* file : {"HYP/license.hyp", "HYP/stored.hyp", "HYP/hyper26_big.hyp", "HYP/hyper26_paths.hyp",
                           "orig/HYP/HYPTREE.HYP"}) {
    ExpectEveryByteAccountedFor(file, *ReadWholeFile(*dir + "/" + file), error_of, false);
  }
  const Bytes license = *ReadWholeFile(*dir + "/HYP/license.hyp");
  ASSERT_EQ(ReadHyp(license).error, "");
  // The original size (offset 8) set to 0, or one byte less, or one more.
  for (std::uint32_t original : {0u, 11356u}) {
    Bytes changed = license;
    for (int i = 0; i < 4; ++i) changed[8 + i] = static_cast<std::uint8_t>(original >> (8 * i));
    const ReadResult r = ReadHyp(changed);
    // Which message comes depends on the token at the cut: one that ends just at the declared size
    // leaves data over, while a pair that runs across it gives too much. rfind with position 0
    // tests for a prefix.
    EXPECT_EQ(r.error.rfind("HP data goes on past the original size", 0) == 0 ||
                  r.error.rfind("HP data gives more than the original size", 0) == 0,
              true)
        << original << ": " << r.error;
    EXPECT_TRUE(r.members.empty());
  }
  Bytes longer = license;
  // 11357 is 0x2C5D and 11358 is 0x2C5E, so the low byte alone has to change.
  longer[8 + 0] = static_cast<std::uint8_t>(11358 & 0xFF);
  EXPECT_NE(ReadHyp(longer).error.find("end before the original size"), std::string::npos) << ReadHyp(longer).error;
}

TEST(HypRead, SurvivesMutations) {
  if (!SamplesDir()) GTEST_SKIP() << "no samples folder";
  struct Run {
    const char* file;
    int rounds;
  };
  // Rounds go from 6000 for stored.hyp, with 21 bytes of contents, down to 100 for
  // hyper26_big.hyp, with about 300 KB.
  const Run runs[] = {{"stored.hyp", 6000}, {"license.hyp", 1500}, {"hyper26_paths.hyp", 1500},
                      {"hyper26_stored_first.hyp", 500}, {"hyper26_big.hyp", 100}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.file);
    auto archive = Sample(run.file);
    ASSERT_TRUE(archive);
    // Here damage to a member's data mostly ends at the checksum, so this pass works chiefly on
    // the header handling.
    MutateAndRead(*archive, ReadHyp, run.rounds);
    // And again with the checksums repaired, to reach the HP decoder.
    MutateAndRead(
        *archive, [](ByteView mutated) { return ReadHyp(WithChecksumsFixed(mutated)); }, run.rounds, 2);
  }
}

// The default time is 12:00:00 on 1994-06-15 (0x6000 >> 11 = 12), and the default attributes 0x20
// are those that the samples carry. The kind is left as Member sets it.
Member File(std::string name, Bytes data, std::uint32_t time = 0x1CCF6000, std::uint8_t attributes = 0x20) {
  Member m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.dos_time = time;
  m.attributes = attributes;
  return m;
}

TEST(HypWrite, ReadsBackWhatWasWritten) {
  std::vector<Member> members = {
      File("README.TXT", Bytes{'h', 'i', '\r', '\n'}),
      File("EMPTY.DAT", {}, 0x1CCF6021, 0x21),
      File("RANDOM.BIN", RandomBytes(300 * 1024, 3)),
      File("a blank.txt", Bytes{'x'}),
      File("gr\xC3\xBC\xC3\x9F.txt", Bytes{'y', 'z'}),
      File("SUB/DEEPER/NOTE.TXT", Bytes{'n'}),
  };
  Member dir;
  dir.name = "SUB";
  dir.kind = Kind::kDirectory;
  std::vector<Member> given = members;
  // Goes in just before SUB/DEEPER/NOTE.TXT. A directory with files below it gets no member of its
  // own, as its name lives on in their paths, so what is read back must equal members and not
  // given.
  given.insert(given.begin() + 5, dir);
  WriteResult w = WriteHyp(given);
  ASSERT_TRUE(w.ok()) << w.error;
  ReadResult r = ReadHyp(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(r.members[i].name, members[i].name);
    EXPECT_EQ(r.members[i].kind, Kind::kFile);
    EXPECT_EQ(r.members[i].data, members[i].data);
    EXPECT_EQ(r.members[i].dos_time, members[i].dos_time);
    EXPECT_EQ(r.members[i].attributes, members[i].attributes);
  }
}

TEST(HypWrite, MatchesTheByteExactExample) {
  WriteResult w = WriteHyp({File("A", Bytes{'a', '\r', '\n'}, 0x58B18A78)});
  ASSERT_TRUE(w.ok());
  // In order: marker, "ST" for stored, 0x25, both sizes 3, the time 0x58B18A78 with its low byte
  // first, the checksum 0x350, attributes 0x20, name length 1, 'A', and the three data bytes as
  // they are.
  const Bytes expected = {0x1A, 0x53, 0x54, 0x25, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x78,
                          0x8A, 0xB1, 0x58, 0x50, 0x03, 0x00, 0x00, 0x20, 0x01, 0x41, 0x61, 0x0D, 0x0A};
  EXPECT_EQ(w.bytes, expected);
}

TEST(HypWrite, RefusesWhatItCannotHold) {
  Member empty_dir;
  empty_dir.name = "EMPTY";
  empty_dir.kind = Kind::kDirectory;
  Member link = File("LINK", Bytes{'t'});
  link.kind = Kind::kLink;
  // The link follows a good file, so a refusal must also take back what came before it. The name
  // of 256 letters is one more than the header's single length byte can express.
  const struct {
    const char* name;
    std::vector<Member> members;
  } cases[] = {
      {"link after a file", {File("A", Bytes{'a'}), link}},
      {"empty name", {File("", {})}},
      {"long name", {File(std::string(256, 'A'), {})}},
      {"backslash", {File("A\\B", {})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult w = WriteHyp(c.members);
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.bytes.empty());
  }
}

TEST(HypWrite, RefusesNamesHyperCannotRead) {
  // Hyper fails on the whole archive at one name that is not 8.3, so the
  // writer refuses it, in any part of the path, with one line naming it.
  const struct {
    const char* name;
    const char* error;  // empty: accepted
  } cases[] = {
      {"ABCDEFGH.TXT", ""},
      {"lower.txt", ""},
      {"A B.C", ""},
      {"NOEXT", ""},
      {"SUB/DEEPER/DEEP.BIN", ""},
      {"ABCDEFGHI.TXT", "HYP cannot hold ABCDEFGHI.TXT: not a DOS 8.3 name"},
      {"X.TEXT", "HYP cannot hold X.TEXT: not a DOS 8.3 name"},
      {"one.byte.file", "HYP cannot hold one.byte.file: not a DOS 8.3 name"},
      {".PROFILE", "not a DOS 8.3 name"},
      {"TRAILING.", "not a DOS 8.3 name"},
      {"LONGDIRNAME/A.TXT", "HYP cannot hold LONGDIRNAME/A.TXT: not a DOS 8.3 name"},
      {"SUB//A.TXT", "not a DOS 8.3 name"},
      {"A+B.TXT", "a character DOS names cannot hold"},
      {"WHAT?.TXT", "a character DOS names cannot hold"},
      {"SUB/con.txt", "a DOS device name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good member comes first, so that refusing the second shows that no half-made archive is
    // handed out.
    WriteResult w = WriteHyp({File("GOOD.TXT", Bytes{'g'}), File(c.name, Bytes{'t'})});
    if (*c.error == 0) {
      EXPECT_TRUE(w.ok()) << w.error;
      continue;
    }
    EXPECT_NE(w.error.find(c.error), std::string::npos) << w.error;
    EXPECT_EQ(w.error.find('\n'), std::string::npos);
    EXPECT_TRUE(w.bytes.empty());
  }
}

// ---- Streaming and comments ----

SourceMember InSteps(const Member& m, std::size_t step) {
  // Gives the same member, but with at most step bytes for each pull, to show that the writer
  // copes with short reads.
  SourceMember source = SourceFromMember(m);
  // The old open is copied before it is replaced; calling source.open from inside the new one
  // would make it call itself. The lambdas capture by value because they outlive this function.
  auto whole = source.open;
  source.open = [whole, step]() -> Pull {
    Pull pull = whole();
    return [pull, step](std::uint8_t* to, std::size_t n) { return pull(to, std::min(n, step)); };
  };
  return source;
}

Bytes LongText(std::size_t n) {
  // So few words repeat constantly, which lets HP shrink the text; the tests that expect an 'H'
  // member rely on that.
  static const char* const kWords[] = {"hyper", "member", "token", "the", "of", "block", "table", "a", "pair"};
  return WordText(n, 3, kWords, "\r\n", 11);
}

// A member much longer than the decoder's ring of output: the tokens kept
// from the first tables stand for output long gone from the ring and are
// rebuilt from the token table.
TEST(HypStream, LongMemberComesOutAPieceAtATime) {
  const Member text = File("LONG.TXT", LongText(5u << 20));
  const WriteResult w = WriteHyp({text, File("NOISE.BIN", RandomBytes(100000, 4))});
  ASSERT_TRUE(w.ok()) << w.error;
  const StreamedRead r = ReadHypStreamed(ReadAtBytes(w.bytes), w.bytes.size());
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.sizes[0], text.data.size());
  Bytes back;
  std::size_t largest = 0;
  // data() decodes one member and hands it to the callback piece by piece, returning an empty
  // string on success. The callback returns true to go on.
  EXPECT_EQ(r.data(0, [&](ByteView piece) {
    back.insert(back.end(), piece.begin(), piece.end());
    largest = std::max(largest, piece.size());
    return true;
  }), "");
  EXPECT_TRUE(back == text.data);
  // With pieces of at most 1 MiB, the 5 MiB member has to arrive in five or more.
  EXPECT_LE(largest, 1u << 20);
  // A callback that returns false ends the read, and that is reported as an error of its own.
  EXPECT_EQ(r.data(1, [](ByteView) { return false; }), "stopped");
}

TEST(HypStream, PiecesOfAnySizeGiveTheSameArchive) {
  // Text that HP packs, noise that is stored after all, an empty file.
  const std::vector<Member> members = {File("TEXT.TXT", LongText(200000)), File("NOISE.BIN", RandomBytes(70000, 5)),
                                       File("EMPTY", {})};
  const WriteResult whole = WriteHyp(members);
  ASSERT_TRUE(whole.ok()) << whole.error;
  // Makes sure that the first member really was packed; were it stored, the comparison below would
  // say nothing about the HP encoder.
  EXPECT_EQ(whole.bytes[1], 'H');
  // Even the largest step is below the 70000 bytes of noise, so both filled members need several
  // pulls at every step.
  for (std::size_t step : {1u, 977u, 65536u}) {
    SCOPED_TRACE(step);
    std::vector<SourceMember> sources;
    for (const Member& m : members) sources.push_back(InSteps(m, step));
    Bytes bytes;
    EXPECT_EQ(WriteHypStreamed(sources, "", OutputToBytes(&bytes)).error, "");
    EXPECT_EQ(bytes, whole.bytes);
  }
}

TEST(HypStream, WhatTheWriterRefuses) {
  Member commented = File("A.TXT", FromText("a"));
  commented.comment = "note";
  Member dir;
  dir.name = "SUB";
  dir.kind = Kind::kDirectory;
  dir.comment = "note";
  SourceMember shrunk = SourceFromMember(File("TEXT.TXT", LongText(100000)));
  // The source now promises 10 bytes more than it will give, as when a file is shortened between
  // listing and reading.
  shrunk.size += 10;
  const struct {
    const char* why;
    SourceMember member;
    std::string archive_comment;
    const char* error;
  } cases[] = {
      {"file comment", SourceFromMember(commented), "", "HYP cannot hold the comment of A.TXT"},
      {"directory comment", SourceFromMember(dir), "", "HYP cannot hold the comment of SUB"},
      {"archive comment", SourceFromMember(File("A.TXT", FromText("a"))), "note", "HYP cannot hold the archive comment"},
      {"file that shrank", shrunk, "", "file changed while being packed: TEXT.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes bytes;
    // The whole message is compared here, not just a part of it.
    EXPECT_EQ(WriteHypStreamed({c.member}, c.archive_comment, OutputToBytes(&bytes)).error, c.error);
  }
}

// A header that declares nearly 4 GiB over a small member's data fails on
// the data, without giving out more than it holds.
TEST(HypStream, DeclaredSizeIsNoPromise) {
  Bytes archive = WriteHyp({File("TEXT.TXT", LongText(20000))}).bytes;
  ASSERT_EQ(archive[1], 'H');
  // Sets the original size to 0xFFFFFF00. The checksum covers only the compressed data, so it
  // still matches and the member gets as far as the decoder.
  archive[8] = 0x00, archive[9] = 0xFF, archive[10] = 0xFF, archive[11] = 0xFF;
  const StreamedRead r = ReadHypStreamed(ReadAtBytes(archive), archive.size());
  // Listing succeeds, as the false size shows only once the data are decoded.
  ASSERT_TRUE(r.ok()) << r.error;
  std::uint64_t given = 0;
  EXPECT_EQ(r.data(0, [&given](ByteView piece) {
    given += piece.size();
    return true;
  }), "HP data end before the original size");
  EXPECT_LE(given, 20000u);
}

}  // namespace
}  // namespace codec
