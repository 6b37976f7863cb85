// LZA' encoder read back by the HPK reader: inputs of every shape in both
// variants, chunked input, and the writer's choice of packed or stored
// members on the orig test tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/hpk_pack.h"

namespace codec {
namespace {

void PutBe16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void PutBe32(Bytes& out, std::uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xFFFF);
}
std::uint32_t Be16(const Bytes& in, std::size_t at) { return static_cast<std::uint32_t>(in[at] << 8 | in[at + 1]); }

// An archive of one packed member "f" at the root holding stream, so that
// the reader decodes exactly what the encoder made.
Bytes ArchiveOf(const Bytes& stream, std::uint32_t file_len, bool text) {
  Bytes a = {'H', 'P', 'A', 'K'};
  a.insert(a.end(), stream.begin(), stream.end());
  const std::size_t block = a.size();
  // LONG lengths, method 1, host Unix.
  PutBe16(a, 0x8000 | 0x4000 | (text ? 0x0200 : 0) | 0x0040 | 1);
  PutBe32(a, 0);
  PutBe32(a, file_len);
  PutBe32(a, static_cast<std::uint32_t>(stream.size()));
  a.insert(a.end(), {'f', 0});
  const std::uint32_t dir_info_size = static_cast<std::uint32_t>(a.size() - block);
  PutBe16(a, 0);
  PutBe16(a, 1);
  PutBe32(a, dir_info_size);
  PutBe16(a, Crc16(ByteView(a).subspan(block)));
  a.insert(a.end(), {0x60, 'H', 'P', 'A', 'K'});
  return a;
}

// Decodes stream with the reader; the error, or empty when it gave data back.
std::string ReadBack(const Bytes& stream, const Bytes& data, bool text) {
  ReadResult read = ReadHpk(ArchiveOf(stream, static_cast<std::uint32_t>(data.size()), text));
  if (!read.ok()) return read.error;
  if (read.members.size() != 1) return "not one member";
  if (read.members[0].data != data) return "decoded to other bytes";
  return "";
}

// Pseudo-English with CR LF line ends: many contexts, many short matches.
Bytes Text(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"the", "of", "archive", "and", "member", "window", "a", "to", "is",
                                       "offset", "in", "length", "model", "that", "code", "bytes", "it",
                                       "for", "Table", "with", "as", "was", "on", "be", "Order", "frequency"};
  return WordText(n, seed, kWords, ".\r\n", 11);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

TEST(LzaPack, ReadsBackInBothVariants) {
  const Bytes noise = RandomBytes(40000, 3);
  // file_len + 4 at 8192 and 16384 is where the window code, and with it the
  // size of the high-position table, changes; each input there ends with
  // its first 100 bytes again, a match as far back as the member allows,
  // which takes the table's top symbols.
  auto reaching = [&](std::size_t size) {
    Bytes b = Slice(noise, 0, size);
    std::copy(b.begin(), b.begin() + 100, b.end() - 100);
    return b;
  };
  // Every length the length table holds, and a match for each at a new
  // distance, so that every high and low position symbol turns up.
  Bytes lengths;
  for (std::uint32_t n = 1; n <= 70; ++n) {
    const Bytes head = Slice(noise, n * 300, 80);
    lengths.insert(lengths.end(), head.begin(), head.end());
    lengths.insert(lengths.end(), head.begin(), head.begin() + n);
  }
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"three bytes", {0, 0xFF, 0}},
      {"zeros", Bytes(200000, 0)},
      {"one byte repeated", Bytes(5000, 0x20)},
      {"period 7", [] {
         Bytes b(100000);
         for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>("abcdefg"[i % 7]);
         return b;
       }()},
      {"noise", Slice(noise, 0, 30000)},
      {"text", Text(60000, 1)},
      {"every length", lengths},
      {"window code 2 at its limit", reaching(8188)},
      {"window code 1 at its start", reaching(8189)},
      {"window code 1 at its limit", reaching(16380)},
      {"window code 0 at its start", reaching(16381)},
      {"window code 0, full reach", Concat({Slice(noise, 0, 32767), Slice(noise, 0, 2000)})},
      {"window code 0, one byte past its reach", Concat({Slice(noise, 0, 32768), Slice(noise, 0, 2000)})},
      {"text then noise then text", Concat({Text(50000, 2), Slice(noise, 0, 20000), Text(50000, 2)})},
  };
  for (const auto& c : cases) {
    for (bool text : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (text ? ", text" : ", binary"));
      const Bytes packed = PackLza(c.data, text);
      // The four check bytes of an empty member pack into two, fewer than a
      // reader starts from; the writer stores such members.
      if (c.data.empty() && packed.size() < 3) continue;
      EXPECT_EQ(ReadBack(packed, c.data, text), "");
    }
  }
}

TEST(LzaPack, LargeInputsWrapTheWindowAndRecycleTheModel) {
  // Several megabytes: the window wraps many times, the buffer slides, the
  // literal model's node pool is recycled and every table is halved again
  // and again.
  Bytes big;
  for (std::uint32_t seed = 0; big.size() < (5u << 20); ++seed) {
    const Bytes part = seed % 3 == 2 ? RandomBytes(70000, seed) : Text(300000, seed);
    big.insert(big.end(), part.begin(), part.end());
  }
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    const Bytes packed = PackLza(big, text);
    EXPECT_LT(packed.size(), big.size() / 2);
    EXPECT_EQ(ReadBack(packed, big, text), "");
  }
}

TEST(LzaPack, ChunksOfAnySizeMakeTheSameStream) {
  const Bytes data = Concat({Text(90000, 5), RandomBytes(9000, 5), Bytes(3000, 7), Text(40000, 6)});
  const Bytes whole = PackLza(data, false);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, std::size_t{70001}}) {
    SCOPED_TRACE(chunk);
    Bytes out;
    std::size_t pieces = 0;
    LzaEncoder encoder(static_cast<std::uint32_t>(data.size()), false, [&](ByteView piece) {
      out.insert(out.end(), piece.begin(), piece.end());
      ++pieces;
    });
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      ASSERT_TRUE(encoder.Write(ByteView(data).subspan(at, std::min(chunk, data.size() - at))));
    }
    ASSERT_TRUE(encoder.Finish());
    EXPECT_EQ(out, whole);
    // The output comes while the input does, not all at the end.
    EXPECT_GT(pieces, 1u);
  }
}

TEST(LzaPack, InputMustMatchTheAnnouncedLength) {
  const Bytes data = Text(1000, 9);
  Bytes out;
  {
    LzaEncoder encoder(999, false, [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    EXPECT_FALSE(encoder.Write(data));
    EXPECT_TRUE(encoder.Write(ByteView(data).first(999)));
    EXPECT_FALSE(encoder.Write(ByteView(data).first(1)));
    EXPECT_TRUE(encoder.Finish());
    EXPECT_FALSE(encoder.Finish());
  }
  EXPECT_EQ(ReadBack(out, Slice(data, 0, 999), false), "");
  out.clear();
  LzaEncoder early(1000, false, [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  EXPECT_TRUE(early.Write(ByteView(data).first(10)));
  EXPECT_FALSE(early.Finish());
  EXPECT_TRUE(out.empty());
}

// The method bits and the text flag of each file record of an archive with
// files at its root and no tags, from its directory block.
std::vector<std::uint32_t> FileArchInfos(const Bytes& archive, std::size_t files) {
  const std::size_t end = archive.size() - 5;
  const std::size_t size = static_cast<std::size_t>(Be16(archive, end - 6)) << 16 | Be16(archive, end - 4);
  std::size_t at = end - 10 - size;
  std::vector<std::uint32_t> infos;
  for (std::size_t i = 0; i < files; ++i) {
    const std::uint32_t info = Be16(archive, at);
    infos.push_back(info & 0x03C0);
    at += 2 + 4 + ((info & 0x8000) ? 4 : 2) + ((info & 0x4000) ? 4 : 2);
  }
  return infos;
}

Member FileOf(std::string name, Bytes data) {
  Member m;
  m.name = std::move(name);
  m.data = std::move(data);
  return m;
}

TEST(HpkWrite, PacksWhereItPays) {
  const std::vector<Member> in = {
      FileOf("text", Text(20000, 4)),
      FileOf("binary", Concat({RandomBytes(100, 8), Bytes(5000, 0), RandomBytes(100, 9), Bytes(5000, 1)})),
      FileOf("noise", RandomBytes(5000, 10)),
      FileOf("short", {'a', 'b'}),
      FileOf("empty", {}),
  };
  WriteResult written = WriteHpk(in);
  ASSERT_TRUE(written.ok()) << written.error;
  // Text packed as text, the rest packed as binary or stored.
  const std::vector<std::uint32_t> expected = {0x0240, 0x0040, 0, 0, 0};
  EXPECT_EQ(FileArchInfos(written.bytes, in.size()), expected);
  ReadResult read = ReadHpk(written.bytes);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.members.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(in[i].name);
    EXPECT_EQ(read.members[i].name, in[i].name);
    EXPECT_EQ(read.members[i].data, in[i].data);
  }
}

TEST(HpkWrite, OrigTreeIsNoLargerThanHpackMadeIt) {
  // The tree as HPACK 0.79 packed it, unpacked by our own reader.
  auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  auto original = ReadWholeFile(*dir + "/orig/HPK/HPKTREE.HPK");
  if (!original) GTEST_SKIP() << "samples missing: orig/HPK/HPKTREE.HPK";
  ReadResult tree = ReadHpk(*original);
  ASSERT_TRUE(tree.ok()) << tree.error;
  WriteResult written = WriteHpk(tree.members);
  ASSERT_TRUE(written.ok()) << written.error;
  EXPECT_LE(written.bytes.size(), 117167u);
  ReadResult read = ReadHpk(written.bytes);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.members.size(), tree.members.size());
  for (std::size_t i = 0; i < tree.members.size(); ++i) {
    SCOPED_TRACE(tree.members[i].name);
    EXPECT_EQ(read.members[i].name, tree.members[i].name);
    EXPECT_EQ(read.members[i].kind, tree.members[i].kind);
    EXPECT_EQ(read.members[i].data, tree.members[i].data);
    EXPECT_EQ(read.members[i].dos_time, tree.members[i].dos_time);
  }
}

}  // namespace
}  // namespace codec
