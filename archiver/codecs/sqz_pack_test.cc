// The SQZ squeezer: every stream it makes is read back by the project's own
// reader, for inputs that reach the method's limits, whole and in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/sqz_pack.h"

namespace codec {
namespace {

// An archive of one member holding stream as squeezed with method.
Bytes Archive(int method, const Bytes& stream, const Bytes& original) {
  Bytes header = {static_cast<std::uint8_t>(method)};
  Put32(header, static_cast<std::uint32_t>(stream.size()));
  Put32(header, static_cast<std::uint32_t>(original.size()));
  Put32(header, 0x1CCF6000);
  header.push_back(0x20);
  Put32(header, Crc32(original));
  header.push_back('X');
  unsigned sum = 0;
  for (std::uint8_t b : header) sum += b;
  Bytes archive = {'H', 'L', 'S', 'Q', 'Z', '1', 0x00, 0x03};
  archive.push_back(static_cast<std::uint8_t>(header.size()));
  archive.push_back(static_cast<std::uint8_t>(sum));
  archive.insert(archive.end(), header.begin(), header.end());
  archive.insert(archive.end(), stream.begin(), stream.end());
  archive.push_back(0);
  return archive;
}

// Reads stream back as a member of method: empty when it gives original,
// else what went wrong. (The reader takes no member that grew, so the
// inputs are ones that shrink; shorter ones are stored by the writer.)
std::string ReadBack(int method, const Bytes& stream, const Bytes& original) {
  if (stream.size() > original.size()) return "the stream is longer than the data";
  ReadResult r = ReadSqz(Archive(method, stream, original));
  if (!r.ok()) return r.error;
  if (r.members.size() != 1) return "not one member";
  if (r.members[0].data != original) return "other data";
  return "";
}

Bytes Random(std::size_t size, std::uint32_t seed, unsigned values = 256) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(random() % values);
  return data;
}

// Made-up words with spaces and line ends: text with short matches.
Bytes Words(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 500; ++i) {
    std::string w;
    for (int k = 0, n = 2 + static_cast<int>(random() % 7); k < n; ++k) w.push_back(static_cast<char>('a' + random() % 26));
    words.push_back(w);
  }
  Bytes data;
  while (data.size() < size) {
    const std::string& w = words[std::min(random() % 500, random() % 500)];
    data.insert(data.end(), w.begin(), w.end());
    data.push_back(random() % 10 == 0 ? '\n' : ' ');
  }
  data.resize(size);
  return data;
}

Bytes Repeated(const Bytes& unit, std::size_t size) {
  Bytes data;
  while (data.size() < size) data.insert(data.end(), unit.begin(), unit.end());
  data.resize(size);
  return data;
}

struct Input {
  const char* name;
  Bytes data;
};

const std::vector<Input>& Inputs() {
  static const std::vector<Input> inputs = [] {
    Bytes mixed = Words(1 << 20, 1);
    Bytes noise = Random(1 << 19, 2);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    Bytes zeros(1 << 20, 0);
    mixed.insert(mixed.end(), zeros.begin(), zeros.end());
    Bytes more = Words(1 << 20, 3);
    mixed.insert(mixed.end(), more.begin(), more.end());

    // A random 32 KiB repeated: the matches lie exactly the window's length
    // back, and the buffer moves on many times under them.
    Bytes window = Repeated(Random(32768, 4), 200000);
    // The same bytes 32769 back, out of reach: nothing may match that far
    // (fewer byte values, so that the stream is still shorter than the data).
    Bytes beyond = Repeated(Random(32769, 5, 200), 150000);

    Bytes every_byte;
    for (int round = 0; round < 40; ++round) {
      for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<std::uint8_t>((b * 97 + round) & 0xFF));
    }

    return std::vector<Input>{
        {"empty", {}},
        {"thirty equal bytes", Bytes(30, 'a')},
        {"a short line", [] {
           Bytes line = Repeated({'a', 'b', 'c', ' '}, 36);
           line.push_back('\r');
           line.push_back('\n');
           return line;
         }()},
        {"spaces from the initial window", Bytes(600, ' ')},
        {"zeros from the initial window", Bytes(2000, 0)},
        {"a run past the longest match", Bytes(100000, 'z')},
        {"period three", Repeated({'a', 'b', 'c'}, 70000)},
        {"words", Words(300000, 6)},
        {"skewed random bytes, one item each", Random(120000, 7, 200)},
        {"every byte value", every_byte},
        {"matches a window back", window},
        {"repeats out of reach", beyond},
        {"several MB mixed", mixed},
    };
  }();
  return inputs;
}

TEST(SqzSqueeze, EveryMethodReadsBack) {
  for (const Input& input : Inputs()) {
    SCOPED_TRACE(input.name);
    for (int method = 1; method <= 4; ++method) {
      SCOPED_TRACE(method);
      Bytes stream = SqzSqueeze(input.data, method);
      EXPECT_EQ(ReadBack(method, stream, input.data), "");
      if (input.data.empty()) {
        EXPECT_TRUE(stream.empty());
      }
    }
  }
}

// What compresses well does: a sanity bound on the streams, not a target.
TEST(SqzSqueeze, RepetitiveDataShrinks) {
  const struct {
    const char* name;
    Bytes data;
    std::size_t at_most;
  } cases[] = {
      {"a run", Bytes(100000, 'z'), 600},
      {"period three", Repeated({'a', 'b', 'c'}, 70000), 400},
      {"a window's worth repeated", Repeated(Random(32768, 4), 200000), 35000},
      {"words", Words(300000, 6), 300000 / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int method = 1; method <= 4; ++method) {
      SCOPED_TRACE(method);
      EXPECT_LE(SqzSqueeze(c.data, method).size(), c.at_most);
    }
  }
}

// Pieces of any size give the same streams as the whole, and a long input's
// stream comes out while the data still come in.
TEST(SqzSqueeze, PiecesMakeTheSameStreams) {
  const Bytes& data = Inputs().back().data;
  const Bytes whole = SqzSqueeze(data, 4);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100003}}) {
    SCOPED_TRACE(piece);
    Bytes stream;
    SqzSqueezer squeezer({4}, [&](int method, ByteView bytes) {
      EXPECT_EQ(method, 4);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    });
    // One byte at a time through several MB takes long under the sanitizers;
    // the first 200 KB of them show it.
    const std::size_t end = piece == 1 ? 200000 : data.size();
    for (std::size_t at = 0; at < end; at += piece) {
      squeezer.Add(ByteView(data).subspan(at, std::min(piece, end - at)));
    }
    if (end == data.size()) {
      EXPECT_GT(stream.size(), 0u) << "nothing came out before the end";
    }
    squeezer.Finish();
    if (end == data.size()) {
      EXPECT_EQ(stream, whole);
    } else {
      EXPECT_EQ(stream, SqzSqueeze(ByteView(data).first(end), 4));
    }
  }
}

// All four methods at once: each stream reads back with its own method,
// and the streams differ where the methods code differently.
TEST(SqzSqueeze, SeveralMethodsAtOnce) {
  for (const Input& input : Inputs()) {
    SCOPED_TRACE(input.name);
    std::vector<Bytes> streams(5);
    SqzSqueezer squeezer({4, 2, 3, 1}, [&](int method, ByteView bytes) {
      streams[static_cast<std::size_t>(method)].insert(streams[static_cast<std::size_t>(method)].end(), bytes.begin(),
                                                       bytes.end());
    });
    squeezer.Add(input.data);
    squeezer.Finish();
    for (int method = 1; method <= 4; ++method) {
      SCOPED_TRACE(method);
      EXPECT_EQ(ReadBack(method, streams[static_cast<std::size_t>(method)], input.data), "");
    }
  }
}

// Frequencies along the Fibonacci numbers make the deepest codes there are;
// the lengths must still stop at 16 and fill the code space exactly, the
// more frequent symbol never getting the longer code.
TEST(SqzSqueeze, CodeLengthsStopAtSixteen) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> freq;
  } cases[] = {
      {"Fibonacci, 25 symbols", [] {
         std::vector<std::uint32_t> f = {1, 1};
         while (f.size() < 25) f.push_back(f[f.size() - 1] + f[f.size() - 2]);
         return f;
       }()},
      {"Fibonacci among 511, spread out", [] {
         std::vector<std::uint32_t> f(511, 0);
         std::uint32_t a = 1, b = 1;
         for (int s = 0; s < 30; ++s, std::swap(a, b), b += a) f[static_cast<std::size_t>(s * 17)] = a;
         return f;
       }()},
      {"powers of two", [] {
         std::vector<std::uint32_t> f;
         for (int s = 0; s < 20; ++s) f.push_back(1u << s);
         return f;
       }()},
      {"all equal", std::vector<std::uint32_t>(511, 7)},
      {"two symbols", {0, 5, 0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.freq.size());
    std::vector<std::uint8_t> lengths(c.freq.size());
    int used = SqzCodeLengths(c.freq.data(), n, lengths.data());
    std::uint64_t space = 0;
    int deepest = 0;
    for (int s = 0; s < n; ++s) {
      EXPECT_EQ(lengths[s] != 0, c.freq[s] != 0) << s;
      EXPECT_LE(lengths[s], 16) << s;
      if (lengths[s] != 0) space += std::uint64_t{1} << (16 - lengths[s]);
      deepest = std::max<int>(deepest, lengths[s]);
      for (int t = 0; t < n; ++t) {
        if (c.freq[t] > c.freq[s] && c.freq[s] != 0) {
          EXPECT_LE(lengths[t], lengths[s]) << t << " over " << s;
        }
      }
    }
    EXPECT_EQ(space, 65536u);
    EXPECT_EQ(used, std::count_if(c.freq.begin(), c.freq.end(), [](std::uint32_t f) { return f != 0; }));
    if (std::string(c.name).starts_with("Fibonacci")) {
      EXPECT_EQ(deepest, 16);
    }
  }
  // One symbol is sent as a constant: no length at all.
  const std::uint32_t one[] = {0, 0, 4};
  std::uint8_t lengths[3] = {9, 9, 9};
  EXPECT_EQ(SqzCodeLengths(one, 3, lengths), 1);
  EXPECT_EQ(lengths[2], 0);
}

}  // namespace
}  // namespace codec
