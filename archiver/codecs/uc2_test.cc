// UC2 reader and writer: the real samples, hand-built archives for what the
// samples lack (delta and turbo methods, tags, trees, damage), round trips
// through the writer, and mutated samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/stream.h"
#include "archiver/codecs/uc2.h"

namespace codec {
namespace {

const char kBigText[] = "3140ce69b1032a58ebaabafa85e4e52ca03b1d1a30756e64141536e23f49a2cb";
const char kBinMix[] = "e17eb2aecd6dc2df0c7b1617c66ba29c304e3ed2db12cbf839862f740100977b";
const char kSmall1[] = "f29171d094308908a0cccab16790c85eabc9b2992f3c4c7c0c65fa1e89e217fd";
const char kSmall2[] = "9d63d01c92c6745951af31e455dc8324d900b02f0c869f205fa06a01487f06d9";
const char kOneByte[] = "bbeebd879e1dff6918546dc0c179fdde505f2a21591c9a9c96e36b054ec5af83";
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kRev1[] = "82993a9a68d3cb992687bbfb237af8bde06dbcaa42360cb2784f81152769db04";
const char kRev2[] = "27090891e273fbf453d4e3d66073415a81389f0436913cbbf8a5ce6f0f1a217c";
const char kLicense[] = "c71d239df91726fc519c6eb72d318ec65820627232b2f796219e87dcf35d0ab4";
const char kSupermasterSha[] = "4f2e3fb48a288f66a76b0e26cb2830f3f0297f3686752853de65b82e646e840e";

const Bytes& Supermaster() {
  static const Bytes data = ReadWholeFile(KONVAT2_SOURCE_DIR "/archiver/data/uc2-supermaster.bin").value_or(Bytes{});
  return data;
}

std::optional<Bytes> Sample(const std::string& name) { return ReadSample("UC2/" + name); }

struct Expected {
  std::string name;
  std::size_t size;
  const char* sha;
};

TEST(Uc2Dictionary, DataFileIsTheBuiltInDictionary) {
  ASSERT_EQ(Supermaster().size(), 49152u);
  EXPECT_EQ(Sha256Hex(Supermaster()), kSupermasterSha);
}

TEST(Uc2Read, SamplesDecodeToTheirKnownContents) {
  const std::vector<Expected> six = {{"BIGTEXT.TXT", 204800, kBigText}, {"BINMIX.BIN", 102400, kBinMix},
                                     {"EMPTY.DAT", 0, kEmpty},          {"ONEBYTE.DAT", 1, kOneByte},
                                     {"SMALL1.TXT", 36, kSmall1},       {"SMALL2.TXT", 1500, kSmall2}};
  const std::vector<Expected> license = {{"LICENSE", 11357, kLicense}};
  const struct {
    const char* file;
    std::vector<Expected> members;
  } cases[] = {
      {"fast.uc2", license},
      {"normal.uc2", license},
      {"tight.uc2", license},
      {"stight.uc2", license},
      {"uc2r305_tf.uc2", six},
      {"uc2r305_tn.uc2", six},
      {"uc2r305_tt.uc2", six},
      {"uc2r305_protected.uc2",
       {{"BIGTEXT.TXT", 204800, kBigText}, {"SMALL1.TXT", 36, kSmall1}, {"SMALL2.TXT", 1500, kSmall2}}},
      // Two revisions of REV.TXT: the older one is REV.TXT;1.
      {"uc2r305_revisions.uc2",
       {{"REV.TXT;1", 5000, kRev1}, {"REV.TXT", 5500, kRev2}, {"SMALL1.TXT", 36, kSmall1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto archive = Sample(c.file);
    if (!archive) GTEST_SKIP() << "samples missing";
    const ReadResult r = ReadUc2(*archive, Supermaster());
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      EXPECT_EQ(r.members[i].name, c.members[i].name);
      EXPECT_EQ(r.members[i].kind, Kind::kFile);
      EXPECT_EQ(r.members[i].data.size(), c.members[i].size);
      EXPECT_EQ(Sha256Hex(r.members[i].data), c.members[i].sha) << c.members[i].name;
      EXPECT_EQ(r.members[i].attributes, 0x20);
    }
  }
}

TEST(Uc2Read, SampleTimesAreDosLocalTimes) {
  const auto fast = Sample("fast.uc2");
  const auto revisions = Sample("uc2r305_revisions.uc2");
  if (!fast || !revisions) GTEST_SKIP() << "samples missing";
  const ReadResult f = ReadUc2(*fast, Supermaster());
  ASSERT_TRUE(f.ok()) << f.error;
  EXPECT_EQ(f.members[0].dos_time, 0x58B0B90Du);  // 2024-05-16 23:08:26
  const ReadResult r = ReadUc2(*revisions, Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 3u);
  EXPECT_EQ(r.members[0].dos_time >> 16, 0x1CCFu);                  // 1994-06-15
  EXPECT_EQ(r.members[0].dos_time & 0xFFFF, 12u << 11 | 30u << 5);  // 12:30, the first revision
  EXPECT_EQ(r.members[1].dos_time & 0xFFFF, 12u << 11 | 32u << 5);  // 12:32, the second
}

TEST(Uc2Read, NeedsTheBuiltInDictionary) {
  const auto archive = Sample("tight.uc2");
  if (!archive) GTEST_SKIP() << "samples missing";
  Bytes wrong = Supermaster();
  wrong[100] ^= 1;
  for (const Bytes& dictionary : {Bytes{}, wrong}) {
    const ReadResult r = ReadUc2(*archive, dictionary);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("dictionary"), std::string::npos) << r.error;
  }
}

TEST(Uc2Read, SpareHeaderStandsInForADamagedFirstOne) {
  auto archive = Sample("uc2r305_revisions.uc2");
  if (!archive) GTEST_SKIP() << "samples missing";
  (*archive)[9] ^= 0x40;  // compLen2 no longer matches compLen
  const ReadResult r = ReadUc2(*archive, Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.members.size(), 3u);
}

// The headers, directory, file data, masters, protection records and spare
// header make up the whole file.
TEST(Uc2Read, EveryByteIsAccountedFor) {
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  auto error_of = [](ByteView archive) { return ReadUc2(archive, Supermaster()).error; };
  for (const char* file : {"UC2/normal.uc2", "UC2/uc2r305_protected.uc2", "UC2/uc2r305_revisions.uc2",
                           "UC2/uc2r305_tt.uc2", "orig/UC2/UCTST.UC2"}) {
    ExpectEveryByteAccountedFor(file, *ReadWholeFile(*dir + "/" + file), error_of);
  }
  // What the writer makes, too.
  Member m;
  m.name = "A.TXT";
  m.data = Bytes(3000, 'a');
  const WriteResult written = WriteUc2({m});
  ASSERT_TRUE(written.ok()) << written.error;
  ExpectEveryByteAccountedFor("written", written.bytes, error_of);
}

TEST(Uc2Read, MutatedSamplesFailCleanly) {
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  for (const char* name :
       {"fast.uc2", "stight.uc2", "uc2r305_revisions.uc2", "uc2r305_protected.uc2", "uc2r305_tt.uc2"}) {
    SCOPED_TRACE(name);
    const auto archive = Sample(name);
    ASSERT_TRUE(archive);
    const ReadResult original = ReadUc2(*archive, Supermaster());
    ASSERT_TRUE(original.ok()) << original.error;
    int wrong = 0;
    const int accepted = MutateAndRead(
        *archive,
        [&](ByteView bytes) {
          ReadResult r = ReadUc2(bytes, Supermaster());
          if (!r.ok()) {
            EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
          } else if (r.members.size() != original.members.size() ||
                     !std::equal(r.members.begin(), r.members.end(), original.members.begin(),
                                 [](const Member& a, const Member& b) { return a.name == b.name && a.data == b.data; })) {
            ++wrong;
          }
          return r;
        },
        300);
    if (std::string(name) == "uc2r305_protected.uc2") {
      // Damaged sectors are rebuilt from the parity records, or refused.
      EXPECT_EQ(wrong, 0);
    } else {
      // The checksums catch nearly all damage; the 16-bit XOR lets a few
      // changes through that cancel in pairs.
      EXPECT_LT(accepted, 60);
    }
  }
}

TEST(Uc2Read, ProtectionRecordsRebuildADamagedSector) {
  const auto archive = Sample("uc2r305_protected.uc2");
  if (!archive) GTEST_SKIP() << "samples missing";
  // Two bytes of one sector inside BIGTEXT.TXT's data, and the first
  // header with the block after it: each time one sector to rebuild.
  for (const std::vector<std::size_t>& offsets : {std::vector<std::size_t>{20000, 20101}, {3, 40}}) {
    Bytes damaged = *archive;
    for (std::size_t at : offsets) damaged[at] ^= 0x10;
    const ReadResult r = ReadUc2(damaged, Supermaster());
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), 3u);
    EXPECT_EQ(Sha256Hex(r.members[0].data), kBigText);
  }
  // Below 200 sectors one parity sector covers them all: two bad sectors
  // cannot be rebuilt.
  Bytes damaged = *archive;
  damaged[20000] ^= 0x10;
  damaged[30000] ^= 0x01;
  const ReadResult two = ReadUc2(damaged, Supermaster());
  EXPECT_FALSE(two.ok());
  EXPECT_NE(two.error.find("sectors"), std::string::npos) << two.error;
}

// ---- Hand-built archives ----

// Packs a bit string ("1 0 0110...", blanks ignored) into the format's
// 16-bit little-endian words, top bit first, the last word zero-padded.
Bytes Bits(const std::string& text) {
  std::string bits;
  for (char c : text) {
    if (c == '0' || c == '1') bits += c;
  }
  while (bits.size() % 16) bits += '0';
  Bytes out;
  for (std::size_t i = 0; i < bits.size(); i += 16) {
    const auto word = static_cast<std::uint16_t>(std::stoul(bits.substr(i, 16), nullptr, 2));
    Put16(out, word);
  }
  return out;
}

std::uint16_t Check(ByteView data) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < data.size(); ++i) sum ^= static_cast<std::uint16_t>(i % 2 ? data[i] << 8 : data[i]);
  return sum ^ 0xA55A;
}

Bytes Delta(Bytes data, std::size_t distance) {
  for (std::size_t i = data.size(); i-- > distance;) data[i] = static_cast<std::uint8_t>(data[i] - data[i - distance]);
  return data;
}

// A compressed stream of data, taken from what the writer stores for a
// one-file archive: its master block comes first, the file's block next,
// the directory last.
Bytes Stream(const Bytes& data) {
  static const std::size_t master_end = *Get32(WriteUc2({}).bytes, 17);
  Member file;
  file.name = "F";
  file.data = data;
  const WriteResult w = WriteUc2({file});
  EXPECT_TRUE(w.ok()) << w.error;
  return Bytes(w.bytes.begin() + master_end, w.bytes.begin() + *Get32(w.bytes, 17));
}

// An archive made record by record, for what the samples do not show.
struct Fixture {
  Bytes blocks;  // from offset 29 on
  Bytes cdir;    // the decoded directory, without its end of list
  std::uint16_t version_needed = 200;
  int cdir_check_change = 0;
  bool end_of_list = true;

  std::uint32_t Block(const Bytes& stream) {
    const auto offset = static_cast<std::uint32_t>(29 + blocks.size());
    blocks.insert(blocks.end(), stream.begin(), stream.end());
    return offset;
  }
  void OsMeta(std::uint8_t type, std::uint32_t parent, const char* name11, bool tagged) {
    cdir.push_back(type);
    Put32(cdir, parent);
    cdir.push_back(type == 1 ? 0x10 : 0x20);
    Put16(cdir, 0x6000);  // 12:00
    Put16(cdir, 0x1CCF);  // 1994-06-15
    cdir.insert(cdir.end(), name11, name11 + 11);
    cdir.push_back(0xDE);  // the unset "hidden" byte, as UC2 leaves it
    cdir.push_back(tagged ? 1 : 0);
  }
  void Dir(std::uint32_t parent, const char* name11, std::uint32_t index, const Bytes& tags = {}) {
    OsMeta(1, parent, name11, !tags.empty());
    Put32(cdir, index);
    cdir.insert(cdir.end(), tags.begin(), tags.end());
  }
  // A file record; stored is what its checksum covers (the delta domain for
  // delta methods).
  void File(std::uint32_t parent, const char* name11, std::uint32_t length, const Bytes& stored, std::uint16_t method,
            std::uint32_t prefix, const Bytes& stream, const Bytes& tags = {}) {
    OsMeta(2, parent, name11, !tags.empty());
    Put32(cdir, length);
    Put16(cdir, Check(stored));
    Compress(static_cast<std::uint32_t>(stream.size()), method, prefix);
    Put32(cdir, 1);
    Put32(cdir, Block(stream));
    cdir.insert(cdir.end(), tags.begin(), tags.end());
  }
  void Master(std::uint32_t index, std::uint16_t length, std::uint16_t method, std::uint32_t prefix,
              const Bytes& stream) {
    cdir.push_back(3);
    Put32(cdir, index);
    Put32(cdir, 0);
    Put32(cdir, 0);
    Put32(cdir, 1);
    Put16(cdir, length);
    Put16(cdir, 0xDEDE);
    Compress(static_cast<std::uint32_t>(stream.size()), method, prefix);
    Put32(cdir, 1);
    Put32(cdir, Block(stream));
  }
  void Compress(std::uint32_t length, std::uint16_t method, std::uint32_t prefix) {
    Put32(cdir, length);
    Put16(cdir, method);
    Put32(cdir, prefix);
  }
  Bytes Build() const {
    Bytes list = cdir;
    if (end_of_list) {
      list.push_back(4);
      list.insert(list.end(), 21, 0);
    }
    Bytes out(13, 0);
    Put32(out, 1);
    Put32(out, static_cast<std::uint32_t>(29 + blocks.size()));
    Put16(out, static_cast<std::uint16_t>(Check(list) + cdir_check_change));
    out.push_back(0);
    Put16(out, 203);
    Put16(out, version_needed);
    out.push_back(0);
    out.insert(out.end(), blocks.begin(), blocks.end());
    Put32(out, 0);
    Put16(out, 4);
    Put32(out, 1);
    const Bytes stream = Stream(list);
    out.insert(out.end(), stream.begin(), stream.end());
    const auto comp_len = static_cast<std::uint32_t>(out.size() - 13);
    Bytes head;
    Put32(head, 0x1A324355);
    Put32(head, comp_len);
    Put32(head, comp_len + 0x01B2C3D4);
    head.push_back(0);
    std::copy(head.begin(), head.end(), out.begin());
    out.insert(out.end(), head.begin(), head.end());
    return out;
  }
};

Bytes Tag(const char* name, const Bytes& data, bool more) {
  Bytes tag(16, 0);
  std::copy(name, name + std::strlen(name), tag.begin());
  Put32(tag, static_cast<std::uint32_t>(data.size()));
  tag.push_back(more ? 1 : 0);
  tag.insert(tag.end(), data.begin(), data.end());
  return tag;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Uc2Read, TreeRevisionsAndTags) {
  Fixture f;
  const Bytes ea = Tag("AIP:OS/2 2.x EA", Bytes(40, 7), true);
  const Bytes label = Tag("AIP:Comment", Text("x"), false);
  Bytes tags = ea;
  tags.insert(tags.end(), label.begin(), label.end());
  // The subdirectory's record comes before its parent's: parents resolve
  // after the whole list is read.
  f.Dir(1, "SUB        ", 2);
  f.Dir(0, "DOCS       ", 1, tags);
  // Three revisions of DOCS/SUB/NOTE.TXT, oldest first: the last is the
  // current one, the others count back from it.
  const Bytes old_text = Text("old"), middle_text = Text("middle"), new_text = Text("new text");
  f.File(2, "NOTE    TXT", 3, old_text, 4, 1, Stream(old_text));
  f.File(0, "NOTE    TXT", 3, old_text, 4, 1, Stream(old_text), tags);
  f.File(2, "NOTE    TXT", 6, middle_text, 4, 1, Stream(middle_text));
  f.File(2, "NOTE    TXT", 8, new_text, 4, 1, Stream(new_text));
  const ReadResult r = ReadUc2(f.Build(), Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 6u);
  EXPECT_EQ(r.members[0].name, "DOCS/SUB");
  EXPECT_EQ(r.members[0].kind, Kind::kDirectory);
  EXPECT_EQ(r.members[0].attributes, 0x10);
  EXPECT_EQ(r.members[0].dos_time, 0x1CCF6000u);
  EXPECT_EQ(r.members[1].name, "DOCS");
  EXPECT_EQ(r.members[2].name, "DOCS/SUB/NOTE.TXT;2");
  EXPECT_EQ(r.members[2].data, old_text);
  EXPECT_EQ(r.members[3].name, "NOTE.TXT");
  EXPECT_EQ(r.members[3].data, old_text);
  EXPECT_EQ(r.members[4].name, "DOCS/SUB/NOTE.TXT;1");
  EXPECT_EQ(r.members[4].data, middle_text);
  EXPECT_EQ(r.members[5].name, "DOCS/SUB/NOTE.TXT");
  EXPECT_EQ(r.members[5].data, new_text);
  // The comment tag is the member's comment, a directory's too; the other
  // tags are passed over.
  for (std::size_t i = 0; i < r.members.size(); ++i) {
    EXPECT_EQ(r.members[i].comment, i == 1 || i == 3 ? "x" : "") << r.members[i].name;
  }
}

// UC2 shows the root's U$~COMM.TXT as the archive's comment: its current
// version is the comment and no member; older versions, and the name in a
// directory, are files like any other.
TEST(Uc2Read, TheRootsCommentFileIsTheArchiveComment) {
  const Bytes old_comment = Text("first words"), comment = Text("Our files\r\n\x1A kept as stored");
  Fixture f;
  f.Dir(0, "SUB        ", 1);
  f.File(0, "U$~COMM TXT", 11, old_comment, 4, 1, Stream(old_comment));
  f.File(1, "U$~COMM TXT", 3, Text("sub"), 4, 1, Stream(Text("sub")));
  f.File(0, "README     ", 2, Text("Hi"), 4, 1, Stream(Text("Hi")));
  f.File(0, "U$~COMM TXT", static_cast<std::uint32_t>(comment.size()), comment, 4, 1, Stream(comment));
  const ReadResult r = ReadUc2(f.Build(), Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.comment, std::string(comment.begin(), comment.end()));
  std::vector<std::string> names;
  for (const Member& m : r.members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"SUB", "U$~COMM.TXT;1", "SUB/U$~COMM.TXT", "README"}));
  EXPECT_EQ(r.members[1].data, old_comment);

  // A damaged comment fails the archive, as a damaged file would.
  Fixture bad;
  bad.File(0, "U$~COMM TXT", 2, Text("Ho"), 4, 1, Stream(Text("Hi")));
  const ReadResult broken = ReadUc2(bad.Build(), Supermaster());
  EXPECT_FALSE(broken.ok());
  EXPECT_NE(broken.error.find("U$~COMM.TXT: checksum mismatch"), std::string::npos) << broken.error;
}

TEST(Uc2Read, DeltaMethodsAndMasters) {
  Bytes x(3000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::uint8_t>(i * i / 7);
  for (const std::uint16_t method : {24, 30, 33, 37, 40, 47}) {
    SCOPED_TRACE(method);
    const std::size_t d = method < 30 ? 1 : method < 40 ? method - 29u : method - 39u;
    const Bytes y = Delta(x, d);
    Fixture f;
    f.File(0, "WAVE    RAW", 3000, y, method, 1, Stream(y));
    const ReadResult r = ReadUc2(f.Build(), Supermaster());
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].data, x);
  }

  // A file of method 30 lying wholly inside its master: the master primes
  // the window in the delta domain. The master itself is stored with a
  // delta method and the unset prefix that means the supermaster.
  Bytes m(16);
  for (int i = 0; i < 16; ++i) m[i] = static_cast<std::uint8_t>(10 * (i + 1));
  const Bytes m_delta = Delta(m, 1);
  Fixture f;
  f.Master(2, 16, 30, 0xDEDEDEDE, Stream(m_delta));
  // block, default lengths, distance 16 (symbol 271, extra 0000), length 16
  // (symbol 10, extra 1), end of block, end of stream.
  const Bytes inside = Bits("1 0 001111 0000 10011 1 1111110111 101000000001 0000 0");
  f.File(0, "INSIDE     ", 16, Bytes(16, 10), 30, 2, inside);
  const ReadResult r = ReadUc2(f.Build(), Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].data, m);
}

TEST(Uc2Read, TurboMethod) {
  // One chunk: eight literal bytes, then three predicted ones.
  Bytes stream;
  Put16(stream, 10);
  const Bytes chunk = {0x00, 'A', 'B', 'C', 'A', 'B', 'C', 'A', 'B', 0xE0};
  stream.insert(stream.end(), chunk.begin(), chunk.end());
  Put16(stream, 0);
  const Bytes expected = Text("ABCABCABCAB");
  Fixture f;
  f.File(0, "TURBO      ", 11, expected, 80, 1, stream);
  const ReadResult r = ReadUc2(f.Build(), Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].data, expected);
}

TEST(Uc2Read, DamagedRecordsFailWithOneLine) {
  const Bytes hi = Text("Hi");
  const Bytes hi_stream = Stream(hi);
  const struct {
    const char* name;
    const char* says;
    std::function<void(Fixture&)> build;
  } cases[] = {
      {"unknown record type", "unknown record type", [](Fixture& f) { f.cdir.push_back(7); }},
      {"no end of list", "no end of list",
       [&](Fixture& f) {
         f.File(0, "HI         ", 2, hi, 4, 1, hi_stream);
         f.end_of_list = false;
       }},
      {"directory checksum", "checksum mismatch",
       [&](Fixture& f) {
         f.File(0, "HI         ", 2, hi, 4, 1, hi_stream);
         f.cdir_check_change = 1;
       }},
      {"missing parent", "missing parent", [&](Fixture& f) { f.File(5, "HI         ", 2, hi, 4, 1, hi_stream); }},
      {"directory loop", "loop",
       [](Fixture& f) {
         f.Dir(2, "A          ", 1);
         f.Dir(1, "B          ", 2);
       }},
      {"tree too deep", "too deep",
       [](Fixture& f) {
         for (std::uint32_t k = 1; k <= 400; ++k) f.Dir(k - 1, "ABCDEFGHIJK", k);
       }},
      {"directory numbered 0", "directory number", [](Fixture& f) { f.Dir(0, "A          ", 0); }},
      {"huge tag", "bad tag",
       [](Fixture& f) {
         Bytes tag = Tag("AIP:Comment", {}, false);
         tag[16] = 0x41, tag[17] = 0x42, tag[18] = 0x0F;  // 1 000 001 and more
         f.Dir(0, "A          ", 1, tag);
       }},
      {"tag past the end", "bad tag",
       [](Fixture& f) {
         Bytes tag = Tag("AIP:Comment", {}, false);
         tag[16] = 200;
         f.Dir(0, "A          ", 1, tag);
       }},
      {"missing master", "missing master", [&](Fixture& f) { f.File(0, "HI         ", 2, hi, 4, 3, hi_stream); }},
      {"masters chained too deep", "too deep",
       [&](Fixture& f) {
         for (std::uint32_t k = 2; k <= 18; ++k) f.Master(k, 2, 4, k == 18 ? 1 : k + 1, hi_stream);
         f.File(0, "HI         ", 2, hi, 4, 2, hi_stream);
       }},
      {"master loop", "loop",
       [&](Fixture& f) {
         f.Master(2, 2, 4, 3, hi_stream);
         f.Master(3, 2, 4, 2, hi_stream);
         f.File(0, "HI         ", 2, hi, 4, 2, hi_stream);
       }},
      {"file checksum", "HI: checksum mismatch",
       [&](Fixture& f) { f.File(0, "HI         ", 2, Text("Ho"), 4, 1, hi_stream); }},
      {"method 0", "unknown method", [&](Fixture& f) { f.File(0, "HI         ", 2, hi, 0, 1, hi_stream); }},
      {"delta distance 9", "unsupported method",
       [&](Fixture& f) { f.File(0, "HI         ", 2, hi, 38, 1, hi_stream); }},
      {"other volume", "volume",
       [&](Fixture& f) {
         f.File(0, "HI         ", 2, hi, 4, 1, hi_stream);
         f.cdir[f.cdir.size() - 8] = 2;
       }},
      {"data past the end", "past the end",
       [&](Fixture& f) {
         f.File(0, "HI         ", 2, hi, 4, 1, hi_stream);
         f.cdir[f.cdir.size() - 3] = 0x7F;
       }},
      {"stream shorter than the length", "ends before",
       [&](Fixture& f) { f.File(0, "HI         ", 3, hi, 4, 1, hi_stream); }},
      // A distance of 4 096 reaches before the 512 bytes of "no master".
      {"match before the history", "before the start",
       [](Fixture& f) {
         f.File(0, "HI         ", 3, Bytes(3, 0), 4, 1,
                Bits("1 0 1111101001 000000000000 0000 1111110111 101000000001 0000 0"));
       }},
      {"turbo output too long", "longer",
       [](Fixture& f) {
         const Bytes stream = {2, 0, 0x00, 'A', 0, 0};
         f.File(0, "HI         ", 0, {}, 80, 1, stream);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.build(f);
    const ReadResult r = ReadUc2(f.Build(), Supermaster());
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

TEST(Uc2Read, LaterVersionsSayWhyTheyFail) {
  const Bytes hi = Text("Hi");
  Fixture f;
  f.version_needed = 250;
  f.File(0, "HI         ", 2, hi, 4, 1, Stream(hi));
  const ReadResult fine = ReadUc2(f.Build(), Supermaster());
  EXPECT_TRUE(fine.ok()) << fine.error;  // the checksums decide
  f.cdir_check_change = 1;
  const ReadResult r = ReadUc2(f.Build(), Supermaster());
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("needs UC2 2.50"), std::string::npos) << r.error;
}

// ---- Writing ----

Member File(const std::string& name, Bytes data, std::uint32_t dos_time = 0x1CCF6000, std::uint8_t attributes = 0x20) {
  Member m;
  m.name = name;
  m.data = std::move(data);
  m.dos_time = dos_time;
  m.attributes = attributes;
  return m;
}

Member Dir(const std::string& name) {
  Member m;
  m.name = name;
  m.kind = Kind::kDirectory;
  m.dos_time = 0x1CCF6200;
  m.attributes = 0x10;
  return m;
}

// Names come back byte for byte, their case too: a conversion checks that
// every file is found again under its own name.
TEST(Uc2Write, ReadsBackAsTheTreeGiven) {
  std::mt19937 random(7);
  Bytes noise(300 * 1024);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of a text that repeats\r\n";
  const std::vector<Member> in = {
      Dir("docs"),
      File("docs/readme.txt", Text(text), 0x1CCF6123, 0x21),
      Dir("docs/sub"),
      File("docs/sub/deep.bin", Bytes(70000, 0xAA)),
      File("EMPTY.DAT", {}),
      File("random.bin", noise),
      File("caf\xC3\xA9.txt", Text("utf-8")),
      File("Makefile", Text("all:\n")),
      File("implicit/x.txt", Text("its directory was not given")),
  };
  const WriteResult w = WriteUc2(in);
  ASSERT_TRUE(w.ok()) << w.error;
  const ReadResult r = ReadUc2(w.bytes, Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  // Directories first, each before its contents, then the files in order.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"docs", 0},          {"docs/sub", 0},          {"implicit", 0},
      {"docs/readme.txt", 1}, {"docs/sub/deep.bin", 3}, {"EMPTY.DAT", 4},
      {"random.bin", 5},    {"caf\xC3\xA9.txt", 6},   {"Makefile", 7},
      {"implicit/x.txt", 8}};
  ASSERT_EQ(r.members.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    const Member& got = r.members[i];
    const Member& want = in[expected[i].second];
    EXPECT_EQ(got.name, expected[i].first);
    if (i < 3) {
      EXPECT_EQ(got.kind, Kind::kDirectory);
      EXPECT_EQ(got.attributes, 0x10);
      continue;
    }
    EXPECT_EQ(got.kind, Kind::kFile);
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.dos_time, want.dos_time);
    EXPECT_EQ(got.attributes, want.attributes);
  }
  EXPECT_EQ(r.members[0].dos_time, 0x1CCF6200u);
}

TEST(Uc2Write, CodesFitTheData) {
  // The default codes spend 10 bits on every byte above 127; codes built
  // for random bytes keep them near 8.
  std::mt19937 random(11);
  Bytes noise(100 * 1024);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  const WriteResult w = WriteUc2({File("NOISE", noise)});
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_LT(w.bytes.size(), noise.size() + noise.size() / 100);

  // The members of a sample made by the DOS program in its fast mode, written
  // again: they read back the same, and take not much more room than there.
  const auto archive = Sample("uc2r305_tf.uc2");
  if (!archive) GTEST_SKIP() << "samples missing";
  const ReadResult original = ReadUc2(*archive, Supermaster());
  ASSERT_TRUE(original.ok()) << original.error;
  const WriteResult again = WriteUc2(original.members);
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_LT(again.bytes.size(), archive->size() + archive->size() / 10);
  const ReadResult back = ReadUc2(again.bytes, Supermaster());
  ASSERT_TRUE(back.ok()) << back.error;
  ASSERT_EQ(back.members.size(), original.members.size());
  for (std::size_t i = 0; i < back.members.size(); ++i) {
    EXPECT_EQ(back.members[i].name, original.members[i].name);
    EXPECT_EQ(back.members[i].data, original.members[i].data);
    EXPECT_EQ(back.members[i].dos_time, original.members[i].dos_time);
  }
}

TEST(Uc2Write, TheOrigTreeAsSmallAsUcNormal) {
  // The tree that UC r3.05 packed with -TN into 117876 bytes, as the HPK
  // reader gives it from the same tree's HPK archive.
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  const auto hpk = ReadWholeFile(*dir + "/orig/HPK/HPKTREE.HPK");
  ASSERT_TRUE(hpk);
  const ReadResult tree = ReadHpk(*hpk);
  ASSERT_TRUE(tree.ok()) << tree.error;
  const WriteResult w = WriteUc2(tree.members);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_LE(w.bytes.size(), 117876u);
  const ReadResult back = ReadUc2(w.bytes, Supermaster());
  ASSERT_TRUE(back.ok()) << back.error;
  ASSERT_EQ(back.members.size(), tree.members.size());
  for (std::size_t i = 0; i < tree.members.size(); ++i) {
    SCOPED_TRACE(tree.members[i].name);
    EXPECT_EQ(back.members[i].name, tree.members[i].name);
    EXPECT_TRUE(back.members[i].data == tree.members[i].data);
  }
}

TEST(Uc2Write, StreamsUseTheDefaultCodes) {
  // "Hi" as one default-code block: the worked example's six bytes.
  const WriteResult w = WriteUc2({File("HI", Text("Hi"))});
  ASSERT_TRUE(w.ok()) << w.error;
  const Bytes hi = {0x6A, 0xA2, 0x7A, 0x7F, 0x00, 0x01};
  EXPECT_NE(std::search(w.bytes.begin(), w.bytes.end(), hi.begin(), hi.end()), w.bytes.end());
  // An empty file is the end-of-stream bit alone.
  const std::size_t master_end = *Get32(WriteUc2({}).bytes, 17);
  const WriteResult empty = WriteUc2({File("E", {})});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*Get32(empty.bytes, 17), master_end + 2);
}

TEST(Uc2Write, ArchiveForm) {
  const WriteResult w = WriteUc2({File("A", Text("a")), File("B", Text("b")), File("C", Text("c"))});
  ASSERT_TRUE(w.ok()) << w.error;
  const Bytes& b = w.bytes;
  ASSERT_GT(b.size(), 42u);
  EXPECT_EQ(*Get32(b, 0), 0x1A324355u);
  EXPECT_EQ(*Get32(b, 4), b.size() - 26);
  EXPECT_EQ(*Get32(b, 8), *Get32(b, 4) + 0x01B2C3D4u);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 13, b.end() - 13));  // the spare header
  EXPECT_EQ(*Get16(b, 26), 200);                                     // version needed
  // The files go through the one master, which is coded against the
  // built-in dictionary: without it nothing reads.
  const ReadResult r = ReadUc2(b, {});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("dictionary"), std::string::npos) << r.error;
}

// A name the 8.3 field cannot hold as it is would come back as another
// name: it is refused, not changed.
TEST(Uc2Write, RefusesWhatUc2CannotHold) {
  Member link;
  link.name = "link";
  link.kind = Kind::kLink;
  link.data = Text("target");
  const struct {
    const char* name;
    std::vector<Member> members;
    const char* error;
  } kCases[] = {
      {"a link", {link}, "link: UC2 cannot hold links"},
      {"no name", {File("", Text("x"))}, "a member without a name"},
      {"a blank", {File("my file.txt", Text("x"))}, "UC2 cannot hold my file.txt: a character DOS names cannot hold"},
      {"a long name", {File("verylongname.html", Text("x"))}, "UC2 cannot hold verylongname.html: not a DOS 8.3 name"},
      {"two dots", {File("a.tar.gz", Text("x"))}, "UC2 cannot hold a.tar.gz: a character DOS names cannot hold"},
      {"an older version", {File("REV.TXT;1", Text("x"))},
       "UC2 cannot hold REV.TXT;1: a ';', which DOS names cannot hold"},
      {"a device", {File("nul.txt", Text("x"))}, "UC2 cannot hold nul.txt: a DOS device name"},
      {"UC2's own", {File("U$~LOCK", Text("x"))}, "UC2 cannot hold U$~LOCK: a name UC2 keeps for itself"},
      {"names apart by case only", {File("a.txt", Text("x")), File("A.TXT", Text("y"))},
       "UC2 cannot hold A.TXT: another name differs from it only in case"},
      {"a long directory", {File("directory/x", Text("x"))}, "UC2 cannot hold directory: not a DOS 8.3 name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const WriteResult w = WriteUc2(c.members);
    EXPECT_EQ(w.error, c.error);
    EXPECT_TRUE(w.bytes.empty());
  }
}

// The archive comment goes in as the root's U$~COMM.TXT and comes out as
// the comment again; a file comment has nowhere to go and is refused.
TEST(Uc2Write, CommentsTravelOrAreRefused) {
  const std::vector<Member> files = {Dir("DOCS"), File("DOCS/A.TXT", Text("alpha")), File("B", Text("beta"))};
  std::vector<SourceMember> sources;
  for (const Member& m : files) sources.push_back(SourceFromMember(m));
  const std::string comment = "Two files.\r\nBoth kept.\x1A";
  Bytes bytes;
  const StreamedWrite w = WriteUc2Streamed(sources, comment, OutputToBytes(&bytes));
  ASSERT_TRUE(w.ok()) << w.error;
  const ReadResult r = ReadUc2(bytes, Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.comment, comment);
  ASSERT_EQ(r.members.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(r.members[i].name, files[i].name);
    EXPECT_EQ(r.members[i].data, files[i].data);
  }

  for (std::size_t with : {1u, 0u}) {
    std::vector<SourceMember> commented = sources;
    commented[with].member.comment = "a note";
    bytes.clear();
    const StreamedWrite refused = WriteUc2Streamed(commented, "", OutputToBytes(&bytes));
    EXPECT_EQ(refused.error, "UC2 cannot hold the comment of " + files[with].name);
  }
}

// Data that fills the writer's and the reader's buffers many times over:
// the archive does not depend on the pieces the data comes in, the reader
// gives it back in pieces no larger than its window, and neither needs a
// buffer the size of a member.
TEST(Uc2Stream, LargeMembersGoThroughInBoundedPieces) {
  std::mt19937 random(11);
  Bytes data;
  std::string line;
  while (data.size() < (std::size_t{6} << 20)) {
    if (random() % 8 == 0) {
      for (int k = 0; k < 3000; ++k) data.push_back(static_cast<std::uint8_t>(random()));
    } else {
      line = "record " + std::to_string(random() % 500) + " holds " + std::to_string(random() % 90) + "\r\n";
      for (int k = 0; k < 40; ++k) data.insert(data.end(), line.begin(), line.end());
    }
  }
  const std::vector<Member> members = {File("BIG.DAT", data), File("SMALL", Text("tail"))};
  const WriteResult whole = WriteUc2(members);
  ASSERT_TRUE(whole.ok()) << whole.error;

  // The same members pulled a few odd bytes at a time.
  std::vector<SourceMember> sources;
  for (const Member& m : members) {
    SourceMember s = SourceFromMember(m);
    const std::function<Pull()> open = s.open;
    s.open = [open]() -> Pull {
      Pull pull = open();
      return [pull](std::uint8_t* to, std::size_t n) { return pull(to, std::min<std::size_t>(n, 4099)); };
    };
    sources.push_back(std::move(s));
  }
  Bytes streamed;
  const StreamedWrite w = WriteUc2Streamed(sources, "", OutputToBytes(&streamed));
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_TRUE(streamed == whole.bytes);

  std::size_t largest_read = 0;
  const ReadAt bytes = ReadAtBytes(streamed);
  const ReadAt read = [&](std::uint64_t offset, std::uint8_t* to, std::size_t n) {
    largest_read = std::max(largest_read, n);
    return bytes(offset, to, n);
  };
  const StreamedRead r = ReadUc2Streamed(read, streamed.size(), Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.sizes, (std::vector<std::uint64_t>{data.size(), 4}));
  Bytes back;
  std::size_t largest_piece = 0;
  EXPECT_EQ(r.data(0, [&](ByteView piece) {
    largest_piece = std::max(largest_piece, piece.size());
    back.insert(back.end(), piece.begin(), piece.end());
    return true;
  }), "");
  EXPECT_TRUE(back == data);
  EXPECT_LE(largest_piece, std::size_t{320} << 10);
  EXPECT_LE(largest_read, std::size_t{64} << 10);
  // A sink that refuses stops the member.
  EXPECT_EQ(r.data(1, [](ByteView) { return false; }), "stopped");
}

// A size read from the archive is only a number: a record that declares
// 3 GiB over a stream of two bytes lists as 3 GiB and fails as soon as the
// stream ends.
TEST(Uc2Stream, ADeclaredSizeIsNoAllocation) {
  const Bytes hi = Text("Hi");
  Fixture f;
  f.File(0, "HUGE       ", 0xC0000000u, hi, 4, 1, Stream(hi));
  const Bytes archive = f.Build();
  const StreamedRead r = ReadUc2Streamed(ReadAtBytes(archive), archive.size(), Supermaster());
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.sizes, std::vector<std::uint64_t>{0xC0000000u});
  Bytes given;
  const std::string error = r.data(0, [&](ByteView piece) {
    given.insert(given.end(), piece.begin(), piece.end());
    return true;
  });
  EXPECT_NE(error.find("ends before the stored length"), std::string::npos) << error;
  EXPECT_LE(given.size(), hi.size());
}

// A source that is not the size it said, or an output that fails, ends the
// archive with a line rather than a wrong record.
TEST(Uc2Write, SourcesAndOutputsThatFail) {
  SourceMember short_source = SourceFromMember(File("SHORT", Text("five!")));
  short_source.size = 10;
  Bytes bytes;
  StreamedWrite w = WriteUc2Streamed({short_source}, "", OutputToBytes(&bytes));
  EXPECT_EQ(w.error, "SHORT: the data is not the size given");
  SourceMember long_source = SourceFromMember(File("LONG", Text("five!")));
  long_source.size = 3;
  w = WriteUc2Streamed({long_source}, "", OutputToBytes(&bytes));
  EXPECT_EQ(w.error, "LONG: the data is not the size given");

  Output full = OutputToBytes(&bytes);
  full.append = [](ByteView) { return false; };
  w = WriteUc2Streamed({SourceFromMember(File("A", Text("a")))}, "", full);
  EXPECT_EQ(w.error, "cannot write the archive");
}

}  // namespace
}  // namespace codec
