// The static-Huffman LZ encoder: streams of the 8 KiB window decoded by the
// ZOO reader's decoder, those of the wider windows by lhasa, the documented
// example stream, and chunked input giving the same stream as whole input.
#include "archiver/codecs/lh_encoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/lzh.h"
#include "archiver/codecs/zoo_methods.h"

namespace codec {
namespace {

Bytes WordText(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"block", "table", "length", "the", "of", "position", "window", "a",
                                       "code",  "tree",  "symbol", "bit", "run", "pre",     "match",  "zero"};
  return codec::WordText(n, seed, kWords, "\r\n", 9);
}

// A piece of random bytes that comes again exactly distance bytes later,
// with other random bytes between: a match at the window's edge.
Bytes RepeatAt(std::size_t distance, std::uint32_t seed) {
  Bytes out = RandomBytes(distance + 300, seed);
  std::copy(out.begin(), out.begin() + 300, out.begin() + static_cast<long>(distance));
  return out;
}

// Byte b occurs about 1.5^b times: a Huffman tree deeper than 16 levels, so
// that the counts must be halved until the lengths fit.
Bytes Skewed() {
  Bytes out;
  double count = 1;
  for (int b = 0; b < 26; ++b, count *= 1.5)
    for (int i = 0; i < static_cast<int>(count); ++i) out.push_back(static_cast<std::uint8_t>(b * 7));
  std::shuffle(out.begin(), out.end(), std::mt19937(3));
  return out;
}

struct Input {
  const char* name;
  Bytes data;
  bool halves = false;  // packs to less than half
};

std::vector<Input> Inputs() {
  Bytes runs;
  for (int i = 0; i < 40; ++i) runs.insert(runs.end(), static_cast<std::size_t>(i * 37 % 700 + 1), static_cast<std::uint8_t>(i));
  return {
      {"empty", {}},
      {"one byte", FromText("x")},
      {"two bytes", FromText("ab")},
      {"one byte value, 1 MB: matches of 256 only", Bytes(1 << 20, 0x55), true},
      {"runs of 1 to 700 bytes", runs, true},
      {"random", RandomBytes(300000, 1)},
      {"text of 3 MB: many blocks and window slides", WordText(3 << 20, 2), true},
      {"repeat at 8192, the window", RepeatAt(8192, 3)},
      {"repeat at 8193, past the window", RepeatAt(8193, 4)},
      {"repeat at 65536", RepeatAt(65536, 5)},
      {"code lengths up to 16", Skewed()},
  };
}

// An -lh5- stream decoded as the LZH reader decodes a member's data; a
// stream with ZOO's end marker goes to ZOO's decoder, which requires it.
std::string DecodeEightKiB(const Bytes& stream, std::size_t size, bool end_marker, Bytes& back) {
  back.clear();
  if (end_marker) return zoo::DecodeLzh(stream, static_cast<std::uint32_t>(size), back);
  LzhEntry entry;
  std::copy_n("-lh5-", 5, entry.method);
  entry.size = size;
  entry.packed = stream.size();
  entry.has_crc = false;
  return ExtractLzhEntry(ReadAtBytes(stream), entry, [&](ByteView piece) {
    back.insert(back.end(), piece.begin(), piece.end());
    return true;
  });
}

TEST(LhEncoder, EightKiBStreamsDecodeToTheInput) {
  for (const Input& input : Inputs()) {
    SCOPED_TRACE(input.name);
    for (bool end_marker : {false, true}) {
      SCOPED_TRACE(end_marker ? "with ZOO's end marker" : "without end marker");
      const Bytes stream = lh::Encode(input.data, {.dictionary_bits = 13, .end_marker = end_marker});
      Bytes back;
      EXPECT_EQ(DecodeEightKiB(stream, input.data.size(), end_marker, back), "");
      EXPECT_TRUE(back == input.data);
      if (input.halves) {
        EXPECT_LT(stream.size(), input.data.size() / 2);
      }
    }
  }
}

TEST(LhEncoder, TheDocumentedExample) {
  // Literals A and B, a match of 30 at distance 2, a literal LF: four main
  // symbols of 2 bits, one position symbol sent in the one-symbol form.
  std::string text;
  for (int i = 0; i < 16; ++i) text += "AB";
  text += "\n";
  const Bytes stream = lh::Encode(FromText(text), {.dictionary_bits = 13});
  const Bytes expected = {0x00, 0x04, 0x28, 0x49, 0x31, 0xc9, 0xd8, 0x88, 0xd8, 0x80, 0x16, 0xc0};
  EXPECT_EQ(stream, expected);
  // ZOO's form ends with a zero block size instead, then its last byte's
  // padding, and nothing more (ZOO's reader takes more as damage).
  const Bytes zoo = lh::Encode(FromText(text), {.dictionary_bits = 13, .end_marker = true});
  ASSERT_EQ(zoo.size(), 14u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end() - 1, zoo.begin()));
  EXPECT_EQ(zoo[11], 0xc0);
  EXPECT_EQ(zoo[12] | zoo[13], 0);
  Bytes back;
  EXPECT_EQ(zoo::DecodeLzh(zoo, static_cast<std::uint32_t>(text.size()), back), "");
}

TEST(LhEncoder, ChunksOfAnySizeGiveTheStreamOfTheWhole) {
  const Bytes data = WordText(200000, 7);
  for (int bits : {13, 16}) {
    const Bytes whole = lh::Encode(data, {.dictionary_bits = bits});
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100001}}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, chunks of " + std::to_string(chunk));
      Bytes stream;
      std::size_t pieces = 0;
      lh::Encoder encoder({.dictionary_bits = bits}, [&](ByteView piece) {
        stream.insert(stream.end(), piece.begin(), piece.end());
        ++pieces;
      });
      for (std::size_t at = 0; at < data.size(); at += chunk)
        encoder.Write(ByteView(data).subspan(at, std::min(chunk, data.size() - at)));
      encoder.Finish();
      EXPECT_TRUE(stream == whole);
      EXPECT_GT(pieces, 1u);  // handed on block by block, not kept to the end
    }
  }
}

// ---- The wider windows, read by lhasa ----

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lh_encoder_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty() && path_.find("/lh_encoder_test_") != std::string::npos) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool OnPath(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// A one-member level-2 archive around stream, as the header description
// has it, without the writer: the method id is the test's to choose.
Bytes Archive(const char* method, ByteView stream, ByteView original) {
  Bytes out(2, 0);  // the header length, set below
  for (int i = 0; i < 5; ++i) out.push_back(static_cast<std::uint8_t>(method[i]));
  Put32(out, static_cast<std::uint32_t>(stream.size()));
  Put32(out, static_cast<std::uint32_t>(original.size()));
  Put32(out, 1704164645);
  out.insert(out.end(), {0x20, 2});
  Put16(out, Crc16(original));
  out.insert(out.end(), {'U', 5, 0, 0x00, 0, 0, 4, 0, 0x01, 'm', 0, 0});
  if ((out.size() & 0xFF) == 0) out.push_back(0);
  out[0] = static_cast<std::uint8_t>(out.size());
  const std::uint16_t crc = Crc16(out);
  out[27] = static_cast<std::uint8_t>(crc), out[28] = static_cast<std::uint8_t>(crc >> 8);
  out.insert(out.end(), stream.begin(), stream.end());
  out.push_back(0);
  return out;
}

TEST(LhEncoder, WideWindowStreamsReadByLhasa) {
  if (!OnPath("lhasa")) GTEST_SKIP() << "lhasa not installed";
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  struct Method {
    const char* id;
    int bits;
  };
  for (const Method method : {Method{"-lh6-", 15}, Method{"-lh7-", 16}}) {
    for (const Input& input : Inputs()) {
      if (input.data.empty()) continue;  // an empty stream is no member lhasa tests
      SCOPED_TRACE(std::string(method.id) + " " + input.name);
      const Bytes stream = lh::Encode(input.data, {.dictionary_bits = method.bits});
      const std::string archive = scratch.path() + "/m.lzh", out = scratch.path() + "/m.out";
      {
        const Bytes bytes = Archive(method.id, stream, input.data);
        std::FILE* f = std::fopen(archive.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
      }
      const std::string command = "lhasa pq '" + archive + "' m >'" + out + "' 2>/dev/null </dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0);
      auto back = ReadWholeFile(out);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(*back == input.data);
    }
  }
}

}  // namespace
}  // namespace codec
