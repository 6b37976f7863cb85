// The HP encoder read back by the HYP reader, and the HYP writer's choice
// between HP and stored members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/hyp_pack.h"

namespace codec {
namespace {

std::uint32_t Checksum(ByteView data) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : data) {
    sum += b;
    sum = sum << 1 | sum >> 31;
  }
  return sum;
}

// One HP member around a stream, so that the reader decodes it.
Bytes HpArchive(ByteView stream, std::size_t original) {
  Bytes archive = {0x1A, 'H', 'P', 0x25};
  Put32(archive, static_cast<std::uint32_t>(stream.size()));
  Put32(archive, static_cast<std::uint32_t>(original));
  Put32(archive, 0x1CCF6000);
  Put32(archive, Checksum(stream));
  archive.push_back(0x20);
  archive.push_back(1);
  archive.push_back('X');
  archive.insert(archive.end(), stream.begin(), stream.end());
  return archive;
}

// The member decoded from its stream, or the reader's error.
std::string Decoded(ByteView stream, ByteView original, Bytes& out) {
  ReadResult r = ReadHyp(HpArchive(stream, original.size()));
  if (!r.ok()) return r.error;
  if (r.members.size() != 1) return "not one member";
  out = std::move(r.members[0].data);
  return "";
}

// Words from a small vocabulary in CRLF lines: text that fills several
// token tables and reaches long phrases.
Bytes Text(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"archive", "member", "header", "the", "of", "a", "token", "table",
                                       "block", "phrase", "value", "list", "tree", "symbol", "and", "to"};
  return WordText(size, seed, kWords, "\r\n", 9);
}

// Small values, runs and repeats mixed: literals through all three classes,
// and references of every kind.
Bytes Mixed(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data;
  while (data.size() < size) {
    switch (random() % 4) {
      case 0:
        data.insert(data.end(), random() % 300, static_cast<std::uint8_t>(random()));
        break;
      case 1:
        for (int i = random() % 200; i > 0; --i) data.push_back(static_cast<std::uint8_t>(random() % 7));
        break;
      case 2:
        if (data.size() > 1000) {
          std::size_t from = data.size() - 1 - random() % 1000;
          std::size_t n = random() % 500;
          for (std::size_t i = 0; i < n; ++i) data.push_back(data[from + i]);
        }
        break;
      default:
        for (int i = random() % 100; i > 0; --i) data.push_back(static_cast<std::uint8_t>(random()));
    }
  }
  data.resize(size);
  return data;
}

// Every pair of bytes once (a de Bruijn sequence): no phrase ever comes
// again, so each byte is a token of its own.
Bytes EveryPairOnce() {
  Bytes out;
  int a[3] = {0, 0, 0};
  std::function<void(int, int)> extend = [&](int t, int p) {
    if (t > 2) {
      if (2 % p == 0) {
        for (int j = 1; j <= p; ++j) out.push_back(static_cast<std::uint8_t>(a[j]));
      }
      return;
    }
    a[t] = a[t - p];
    extend(t + 1, p);
    for (int j = a[t - p] + 1; j < 256; ++j) {
      a[t] = j;
      extend(t + 1, t);
    }
  };
  extend(1, 1);
  return out;
}

TEST(HpEncoder, TableLimits) {
  // One byte a token: 7936 bytes fill the first table (end 8191); the
  // compaction keeps the last 1350, and 6586 more fill the second one.
  const Bytes pairs = EveryPairOnce();
  ASSERT_EQ(pairs.size(), 65536u);
  const struct {
    std::size_t size;
    int first_end;
  } cases[] = {{7935, 8190}, {7936, 8191}, {7937, 8191}, {14522, 8191}, {14523, 8191}, {65536, 8191}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const ByteView data = ByteView(pairs).first(c.size);
    Bytes stream = PackHp(data);
    EXPECT_EQ((stream[0] | stream[1] << 8) & 0x1FFF, c.first_end);
    Bytes back;
    ASSERT_EQ(Decoded(stream, data, back), "");
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin(), data.end()));
  }
}

TEST(HpEncoder, RoundTrips) {
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", Bytes{}},
      {"one byte", Bytes{'x'}},
      {"two bytes", Bytes{'x', 'y'}},
      {"a pair repeated", Bytes{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', '\r', '\n'}},
      {"every byte value", [] {
         Bytes b;
         for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
         return b;
       }()},
      {"zeros, phrases up to the longest", Bytes(3 << 20, 0)},
      {"one value then another", [] {
         Bytes b(100000, 'a');
         b.insert(b.end(), 100000, 'b');
         return b;
       }()},
      {"a short cycle", [] {
         Bytes b;
         for (int i = 0; i < 300000; ++i) b.push_back(static_cast<std::uint8_t>("abc"[i % 3]));
         return b;
       }()},
      {"random", RandomBytes(40000, 1)},
      {"random, several tables", RandomBytes(3 << 20, 2)},
      {"text, several tables", Text(3 << 20, 3)},
      {"mixed", Mixed(1 << 20, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = PackHp(c.data);
    Bytes back;
    ASSERT_EQ(Decoded(stream, c.data, back), "");
    EXPECT_TRUE(back == c.data);
  }
}

TEST(HpEncoder, ChunksOfAnySizeGiveTheSameStream) {
  const Bytes data = Mixed(300000, 5);
  const Bytes whole = PackHp(data);
  for (std::size_t chunk : {1u, 7u, 2047u, 2048u, 70000u}) {
    SCOPED_TRACE(chunk);
    Bytes stream;
    std::size_t pieces = 0;
    HpEncoder encoder([&](ByteView piece) {
      stream.insert(stream.end(), piece.begin(), piece.end());
      ++pieces;
    });
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      encoder.Write(ByteView(data).subspan(at, std::min(chunk, data.size() - at)));
    }
    encoder.Finish();
    EXPECT_TRUE(stream == whole);
    EXPECT_GT(pieces, 1u);  // handed on as it goes, not at the end alone
  }
}

TEST(HpEncoder, CompressesWhatRepeats) {
  EXPECT_LT(PackHp(Bytes(1 << 20, 0)).size(), 3000u);
  EXPECT_LT(PackHp(Text(200000, 6)).size(), 200000u * 2 / 5);
}

// The tree that the original programs packed, as the HPK reader gives it.
std::optional<std::vector<Member>> OrigTree() {
  auto dir = SamplesDir();
  if (!dir) return std::nullopt;
  auto archive = ReadWholeFile(*dir + "/orig/HPK/HPKTREE.HPK");
  if (!archive) return std::nullopt;
  ReadResult r = ReadHpk(*archive);
  if (!r.ok()) return std::nullopt;
  return r.members;
}

TEST(HypWriteHp, TheOrigTreeAsSmallAsHypersOwn) {
  auto tree = OrigTree();
  if (!tree) GTEST_SKIP() << "no samples folder";
  WriteResult w = WriteHyp(*tree);
  ASSERT_TRUE(w.ok()) << w.error;
  ReadResult r = ReadHyp(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  std::vector<Member> files;
  for (const Member& m : *tree) {
    if (m.kind == Kind::kFile) files.push_back(m);
  }
  ASSERT_EQ(r.members.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_EQ(r.members[i].name, files[i].name);
    EXPECT_TRUE(r.members[i].data == files[i].data);
  }
  // What Hyper 2.6 made of the same tree.
  EXPECT_LE(w.bytes.size(), 115203u);
}

// The method byte of each member of a HYP archive, in order.
std::string Methods(ByteView archive) {
  std::string methods;
  for (std::size_t pos = 0; pos + 22 <= archive.size();) {
    methods += static_cast<char>(archive[pos + 1]);
    pos += 22 + archive[pos + 21] + *Get32(archive, pos + 4);
  }
  return methods;
}

TEST(HypWriteHp, StoresWhereHpDoesNotPay) {
  auto file = [](std::string name, Bytes data) {
    Member m;
    m.name = std::move(name);
    m.data = std::move(data);
    m.dos_time = 0x1CCF6000;
    return m;
  };
  const std::vector<Member> members = {file("EMPTY.DAT", {}), file("ONE.DAT", {'x'}),
                                       file("RANDOM.BIN", RandomBytes(5000, 7)), file("TEXT.TXT", Text(5000, 8))};
  WriteResult w = WriteHyp(members);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_EQ(Methods(w.bytes), "SSSH");
  ReadResult r = ReadHyp(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_TRUE(r.members[i].data == members[i].data);
}

}  // namespace
}  // namespace codec
