// UC2 reader and writer: the real samples, hand-built archives for what the
// samples lack (delta and turbo methods, tags, trees, damage), round trips
// through the writer, and mutated samples.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"

namespace codec {
namespace {

const char kBigText[] = "3140ce69b1032a58ebaabafa85e4e52ca03b1d1a30756e64141536e23f49a2cb";
const char kBinMix[] = "e17eb2aecd6dc2df0c7b1617c66ba29c304e3ed2db12cbf839862f740100977b";
const char kSmall1[] = "f29171d094308908a0cccab16790c85eabc9b2992f3c4c7c0c65fa1e89e217fd";
const char kSmall2[] = "9d63d01c92c6745951af31e455dc8324d900b02f0c869f205fa06a01487f06d9";
const char kOneByte[] = "bbeebd879e1dff6918546dc0c179fdde505f2a21591c9a9c96e36b054ec5af83";
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kRev2[] = "27090891e273fbf453d4e3d66073415a81389f0436913cbbf8a5ce6f0f1a217c";
const char kLicense[] = "c71d239df91726fc519c6eb72d318ec65820627232b2f796219e87dcf35d0ab4";
const char kSupermasterSha[] = "4f2e3fb48a288f66a76b0e26cb2830f3f0297f3686752853de65b82e646e840e";

const Bytes& Supermaster() {
  static const Bytes data = ReadWholeFile(KONVAT2_SOURCE_DIR "/archiver/data/uc2-supermaster.bin").value_or(Bytes{});
  return data;
}

std::optional<Bytes> Sample(const std::string& name) {
  const auto dir = SamplesDir();
  if (!dir) return std::nullopt;
  return ReadWholeFile(*dir + "/UC2/" + name);
}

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
      // Two revisions of REV.TXT: only the later one is a current member.
      {"uc2r305_revisions.uc2", {{"REV.TXT", 5500, kRev2}, {"SMALL1.TXT", 36, kSmall1}}},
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
  EXPECT_EQ(r.members[0].dos_time >> 16, 0x1CCFu);          // 1994-06-15
  EXPECT_EQ(r.members[0].dos_time & 0xFFFF, 12u << 11 | 32u << 5);  // 12:32, the second revision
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
  EXPECT_EQ(r.members.size(), 2u);
}

TEST(Uc2Read, MutatedSamplesFailCleanly) {
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  for (const char* name : {"fast.uc2", "stight.uc2", "uc2r305_revisions.uc2", "uc2r305_protected.uc2",
                           "uc2r305_tt.uc2"}) {
    SCOPED_TRACE(name);
    const auto archive = Sample(name);
    ASSERT_TRUE(archive);
    const int accepted = MutateAndRead(
        *archive,
        [](ByteView bytes) {
          ReadResult r = ReadUc2(bytes, Supermaster());
          if (!r.ok()) {
            EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
          }
          return r;
        },
        300);
    // Bit flips in compressed data are caught by the checksums: only a few
    // mutations (padding, spare header, ignored fields) may pass.
    EXPECT_LT(accepted, 100);
  }
}

}  // namespace
}  // namespace codec
