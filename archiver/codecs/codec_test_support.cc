// Shared support of the format tests.
#include "archiver/codecs/codec_test_support.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archiver/codecs/coverage.h"

namespace codec {

// Gives the format tests their inputs and the checks they run over a reader. Sample files come
// through SamplesDir and ReadWholeFile, each answering with an empty optional on failure, which
// ReadSample passes on. The made-up inputs depend on nothing but their arguments, so a failure
// repeats on the next run. MutateAndRead and ExpectEveryByteAccountedFor take the reader as a
// callback and hand it copies, leaving the caller's archive untouched.
std::optional<std::string> SamplesDir() {
  struct stat info;
  std::string dir = KONVAT2_SAMPLES_DIR;
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return dir;
}

std::optional<Bytes> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function. An empty file gives an empty vector, not an empty optional.
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<Bytes> ReadSample(const std::string& path) {
  const auto dir = SamplesDir();
  if (!dir) return std::nullopt;
  return ReadWholeFile(*dir + "/" + path);
}

Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes FromHex(std::string_view hex) {
  Bytes out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : hex) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      continue;
    }
    // Two digits make a byte, the high one first: "4a" gives 4 << 4 | 10 = 0x4A. A skipped
    // character leaves a pending digit in place, so "4 a" gives the same byte, and a lone digit at
    // the end is dropped.
    value = value << 4 | digit;
    if (++nibbles == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  // The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes with any
  // library; each draw yields one byte, its low eight bits.
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

Bytes WordText(std::size_t n, std::uint32_t seed, std::span<const char* const> words, std::string_view line_end,
               unsigned line_every) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < n) {
    // words must not be empty and line_every must not be 0, since both serve as divisors. A plain
    // remainder gives the same text everywhere, while the standard distributions may differ
    // between libraries.
    text += words[random() % words.size()];
    if (random() % line_every == 0) {
      text += line_end;
    } else {
      text += ' ';
    }
  }
  // The loop stops at n characters or a little past them, so the last word or line end may be cut
  // here.
  text.resize(n);
  return FromText(text);
}

namespace {

constexpr std::array<std::uint32_t, 64> kRounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, as a shift by 32 is undefined; the calls below use 2 to 25.
std::uint32_t Rotate(std::uint32_t x, int n) { return x >> n | x << (32 - n); }

}  // namespace

std::string Sha256Hex(ByteView data) {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Bytes message(data.begin(), data.end());
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // Padding fills the message to whole 64-byte blocks: 0x80, zeros up to 56 bytes past a block
  // boundary, then the bit count in eight bytes, high byte first. Three bytes of data end as one
  // block (3 + 1 + 52 + 8 = 64), while 56 bytes need two, as the 0x80 leaves too little room for
  // the count.
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* p = &message[block + i * 4];
      // The cast matters for the top byte: shifted by 24 as a promoted int, a value of 0x80 or
      // more would reach the sign bit.
      w[i] = static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto v = h;
    for (int i = 0; i < 64; ++i) {
      std::uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
      std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      std::uint32_t t1 = v[7] + s1 + ch + kRounds[i] + w[i];
      std::uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
      std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      std::uint32_t t2 = s0 + maj;
      // The whole right side is worked out before the assignment, so each entry takes its
      // neighbour's value from before this round.
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::string hex;
  char digits[9];
  for (std::uint32_t word : h) {
    std::snprintf(digits, sizeof digits, "%08x", word);
    hex += digits;
  }
  return hex;
}

int MutateAndRead(ByteView archive, const std::function<ReadResult(ByteView)>& reader, int rounds,
                  std::uint32_t seed) {
  std::mt19937 random(seed);
  int accepted = 0;
  const std::size_t size = archive.size();
  for (int round = 0; round < rounds; ++round) {
    Bytes copy(archive.begin(), archive.end());
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
    switch (round % 5) {
      case 0:  // one bit
        if (size) copy[below(size)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      case 1:  // a few bits
        for (int i = 0; i < 8 && size; ++i) copy[below(size)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      case 2:  // cut short
        // The new length runs from 0 to size, so a copy may also stay whole and then counts as
        // accepted if the archive is valid.
        copy.resize(below(size + 1));
        break;
      case 3: {  // a random tail behind a kept head
        copy.resize(below(size + 1));
        std::size_t tail = below(4096) + 1;
        for (std::size_t i = 0; i < tail; ++i) copy.push_back(static_cast<std::uint8_t>(random()));
        break;
      }
      default: {  // a run of random bytes somewhere inside
        if (!size) break;
        std::size_t at = below(size), run = below(64) + 1;
        for (std::size_t i = at; i < size && i < at + run; ++i) copy[i] = static_cast<std::uint8_t>(random());
        break;
      }
    }
    if (reader(copy).ok()) ++accepted;
  }
  return accepted;
}

void ExpectEveryByteAccountedFor(const std::string& name, ByteView archive,
                                 const std::function<std::string(ByteView)>& error_of, bool end_marked) {
  SCOPED_TRACE(name);
  const Bytes whole(archive.begin(), archive.end());
  auto with = [&](ByteView front, ByteView back) {
    Bytes out(front.begin(), front.end());
    out.insert(out.end(), whole.begin(), whole.end());
    out.insert(out.end(), back.begin(), back.end());
    return out;
  };
  // The count goes in front of this: for an archive of 5,000 bytes the full line is "1,024 bytes
  // at offset 5,000 are not part of the archive".
  const std::string at_end = " at offset " + GroupedNumber(whole.size()) + " are not part of the archive";
  EXPECT_EQ(error_of(whole), "") << "the archive itself";
  // 1,023 is the longest run below kPaddingLimit, and the loop further down tries one byte more,
  // so both sides of the limit are checked.
  EXPECT_EQ(error_of(with({}, Bytes(1023, 0x1A))), "") << "1,023 bytes of 0x1A padding";
  EXPECT_EQ(error_of(with({}, Bytes(1023, 0x00))), "") << "1,023 bytes of 0x00 padding";
  for (std::uint8_t pad : {0x1A, 0x00}) {
    const std::string error = error_of(with({}, Bytes(1024, pad)));
    if (end_marked) {
      EXPECT_EQ(error, "1,024 bytes" + at_end) << "1,024 bytes of " << int{pad};
    } else {
      EXPECT_NE(error, "") << "1,024 bytes of " << int{pad};
    }
  }
  const Bytes junk = {'J', 'U', 'N', 'K', '\n'};
  EXPECT_NE(error_of(with({}, junk)), "") << "junk after the archive";
  EXPECT_NE(error_of(with(Bytes{'X'}, {})), "") << "a byte in front";
  if (end_marked) {
    EXPECT_NE(error_of(with({}, whole)), "") << "two archives in one file";
  }
}

}  // namespace codec
