// Tests of the ARC and PAK reader and writers: the samples, hand-made
// archives, round trips, the Debian readers on written archives, damage.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/arc_methods.h"
#include "archiver/codecs/arc_pak.h"
#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/crc.h"

namespace codec {
namespace {

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// English-like words with CRLF line ends, from a fixed seed.
Bytes Text(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"the", "archive", "member", "header", "packed", "original",
                                       "size", "of", "a", "file", "is", "and", "crunched", "table",
                                       "code", "width", "stored", "name", "directory", "old"};
  return WordText(size, seed, kWords, "\r\n", 12);
}

// Text, then bytes of a small alphabet, then text again: a full LZW table
// of the first part is of no use for the rest, so a CLEAR pays.
Bytes Mixed() {
  Bytes data = Text(100000, 31);
  std::mt19937 random(32);
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<std::uint8_t>('a' + random() % 16));
  const Bytes more = Text(100000, 33);
  data.insert(data.end(), more.begin(), more.end());
  return data;
}

Member File(const std::string& name, Bytes data, std::uint32_t dos_time = 0x1CCF6000) {
  Member m;
  m.name = name;
  m.data = std::move(data);
  m.dos_time = dos_time;
  return m;
}

Member Dir(const std::string& name) {
  Member m;
  m.name = name;
  m.kind = Kind::kDirectory;
  return m;
}

// The method bytes of the member headers of an archive, in order, and their
// packed sizes.
std::vector<int> Methods(const Bytes& archive, std::vector<std::uint32_t>* packed = nullptr) {
  std::vector<int> methods;
  std::size_t pos = 0;
  while (pos + 29 <= archive.size() && archive[pos] == 0x1A && archive[pos + 1] != 0) {
    methods.push_back(archive[pos + 1]);
    if (packed) packed->push_back(*Get32(archive, pos + 15));
    pos += (archive[pos + 1] == 1 ? 25 : 29) + *Get32(archive, pos + 15);
  }
  return methods;
}

// One member header and its packed data; original is left out for method 1.
Bytes Header(int method, std::string_view name, ByteView packed, std::uint32_t original, std::uint16_t crc) {
  Bytes out = {0x1A, static_cast<std::uint8_t>(method)};
  for (std::size_t i = 0; i < 13; ++i) out.push_back(i < name.size() ? name[i] : 0);
  Put32(out, static_cast<std::uint32_t>(packed.size()));
  Put16(out, 0x1CCF);
  Put16(out, 0x6000);
  Put16(out, crc);
  if (method != 1) Put32(out, original);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

Bytes Stored(std::string_view name, std::string_view text) {
  const Bytes data = ToBytes(text);
  return Header(2, name, data, static_cast<std::uint32_t>(data.size()), Crc16(data));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kEnd = {0x1A, 0x00};

std::string Names(const ReadResult& r) {
  std::string names;
  for (const Member& m : r.members) names += (names.empty() ? "" : " ") + m.name;
  return names;
}

// ---------------------------------------------------------------------------
// The samples

struct SampleMember {
  const char* name;
  std::size_t size;
  const char* sha_head;  // the first and last hex digits of the SHA-256
  const char* sha_tail;
};

struct Sample {
  const char* file;
  std::vector<SampleMember> members;
};

TEST(ArcPakSamples, DecodeToTheReferenceContent) {
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  const SampleMember license = {"LICENSE", 11357, "c71d239d", "0ab4"};
  const std::vector<Sample> samples = {
      {"ARC/cpm.arc", {{"DDTZ.COM", 9984, "fc2769fe", "d2c9"}, {"READ.COM", 128, "25784f64", "7e79"}}},
      {"ARC/crunch.arc", {license}},
      {"ARC/squashed.arc", {license}},
      {"ARC/store.arc", {license}},
      {"ARC/t.arc", {{"t.txt", 2, "73475cb4", "8049"}, {"t2.txt", 2, "73475cb4", "8049"}}},
      {"PAK/license.pak", {license}},
      {"PAK/license_crunched.pak", {license}},
      {"PAK/license_crushed.pak", {license}},
      {"PAK/license_squashed.pak", {license}},
  };
  std::string license_sha;
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.file);
    const auto bytes = ReadWholeFile(*dir + "/" + s.file);
    ASSERT_TRUE(bytes);
    const ReadResult r = ReadArcPak(*bytes);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.members.size(), s.members.size());
    for (std::size_t i = 0; i < s.members.size(); ++i) {
      const Member& m = r.members[i];
      const std::string sha = Sha256Hex(m.data);
      EXPECT_EQ(m.name, s.members[i].name);
      EXPECT_EQ(m.kind, Kind::kFile);
      EXPECT_EQ(m.data.size(), s.members[i].size);
      EXPECT_EQ(sha.substr(0, 8), s.members[i].sha_head);
      EXPECT_EQ(sha.substr(60), s.members[i].sha_tail);
      // Every license member is the same text, not only alike at the ends.
      if (m.name == "LICENSE") {
        if (license_sha.empty()) license_sha = sha;
        EXPECT_EQ(sha, license_sha);
      }
    }
  }
  // t.arc's times as its headers hold them, date in the high half.
  const ReadResult t = ReadArcPak(*ReadWholeFile(*dir + "/ARC/t.arc"));
  ASSERT_EQ(t.members.size(), 2u);
  EXPECT_EQ(t.members[0].dos_time, 0x42567612u);
  EXPECT_EQ(std::string(t.members[0].data.begin(), t.members[0].data.end()), "42");
}

// A trailer with an archive comment, the path SUB\DEEP\ for member 1,
// a comment of member 1: the comments come out as stored, the path is kept.
TEST(ArcPakSamples, PakTrailerRecordsGiveThePath) {
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  Bytes pak = *ReadWholeFile(*dir + "/PAK/license_crunched.pak");
  pak.resize(pak.size() - 10);  // keep the members and 1A 00
  auto record = [&](int type, int number, std::string_view text) {
    pak.push_back(0xFE);
    pak.push_back(static_cast<std::uint8_t>(type));
    Put16(pak, static_cast<std::uint16_t>(number));
    Put32(pak, static_cast<std::uint32_t>(text.size()));
    pak.insert(pak.end(), text.begin(), text.end());
  };
  record(1, 0, "archive comment");
  record(2, 1, "SUB\\DEEP\\");
  record(1, 1, "member comment");
  pak.push_back(0xFE);
  pak.push_back(0x00);
  const ReadResult r = ReadArcPak(pak);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(Names(r), "SUB/DEEP/LICENSE");
  EXPECT_EQ(r.comment, "archive comment");
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].comment, "member comment");

  // A record cut off by the end of the file keeps what was read.
  pak.resize(pak.size() - 10);
  const ReadResult cut = ReadArcPak(pak);
  EXPECT_EQ(cut.error, "truncated PAK trailer");
  EXPECT_EQ(Names(cut), "SUB/DEEP/LICENSE");
}

// ---------------------------------------------------------------------------
// Hand-made archives

struct HandMade {
  const char* what;
  Bytes archive;
  std::string names;           // the members passed on
  std::string error;           // a part of the error, "" none
  std::string first_data = "";  // the first member's content, when checked
};

Bytes PakPath(int number, std::string_view path) {
  Bytes out = {0xFE, 0x02};
  Put16(out, static_cast<std::uint16_t>(number));
  Put32(out, static_cast<std::uint32_t>(path.size()));
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

TEST(ArcPakRead, HandMadeArchives) {
  const Bytes run = {0x41, 0x90, 0x05, 0x90, 0x00, 0x42, 0x42};
  const Bytes run_out = ToBytes("AAAAA\x90" "BB");
  Bytes damaged_crc = Stored("A.TXT", "hello");
  damaged_crc.back() ^= 1;
  Bytes wide = Header(8, "W.TXT", Bytes{0x0D, 0x41, 0x00}, 1, Crc16(ToBytes("A")));
  const Bytes end_pak = {0xFE, 0x00};
  Bytes cut_off = Stored("A.TXT", "abcdef");
  cut_off.resize(cut_off.size() - 2);
  const std::vector<HandMade> cases = {
      {"method 1 has the short header", Cat({Header(1, "OLD.TXT", ToBytes("old"), 0, Crc16(ToBytes("old"))),
                                             Stored("NEW.TXT", "new"), kEnd}),
       "OLD.TXT NEW.TXT", "", "old"},
      {"RLE90 runs and a literal 90", Cat({Header(3, "R.BIN", run, 8, Crc16(run_out)), kEnd}), "R.BIN", "",
       std::string(run_out.begin(), run_out.end())},
      {"RLE90 repeat without a byte", Cat({Header(3, "R.BIN", Bytes{0x90, 0x05}, 4, 0), kEnd}), "",
       "run without a byte"},
      {"more output than the original size", Cat({Header(3, "R.BIN", run, 7, Crc16(run_out)), kEnd}), "",
       "more data than the original size"},
      {"CRC error drops the member, the next is read",
       Cat({damaged_crc, Stored("B.TXT", "b"), kEnd}), "B.TXT", "A.TXT: CRC error"},
      {"unknown method is skipped", Cat({Header(12, "X.DAT", ToBytes("xyz"), 3, 0), Stored("B.TXT", "b"), kEnd}),
       "B.TXT", "unsupported method 12"},
      {"crunch width other than 12", Cat({wide, kEnd}), "", "unsupported crunch width 13"},
      {"method 2 sizes disagree", Cat({Header(2, "S.TXT", ToBytes("abc"), 4, Crc16(ToBytes("abc"))), kEnd}), "",
       "size mismatch"},
      {"no end marker is no damage", Stored("A.TXT", "a"), "A.TXT", ""},
      {"transfer padding after the end marker", Cat({Stored("A.TXT", "a"), kEnd, Bytes(40, 0x1A)}), "A.TXT", ""},
      {"stale bytes after the end marker", Cat({Stored("A.TXT", "a"), kEnd, ToBytes("stale")}), "A.TXT",
       "5 bytes at offset 32 are not part of the archive"},
      {"self-extractor jump in front is not part of the archive",
       Cat({Bytes{0xEB, 0x10, 0x90}, Stored("A.TXT", "a"), kEnd}), "A.TXT",
       "3 bytes at offset 0 are not part of the archive"},
      {"PKPAK comment block after the end marker",
       Cat({Stored("A.TXT", "a"), kEnd, Bytes(32, ' '), Bytes(32, ' '), Bytes{0x50, 0x4B, 0xAA, 0x55, 64, 0, 0, 0}}),
       "A.TXT", ""},
      {"bytes left in an ARC 6 subdirectory",
       Cat({Header(30, "SUB", Cat({Stored("IN.TXT", "in"), Bytes{0x1A, 0x1F, 'x'}}), 34, 0), kEnd}),
       "SUB SUB/IN.TXT", "1 byte at offset 62 is not part of the archive"},
      {"stray bytes between members", Cat({Stored("A.TXT", "a"), Bytes{1, 2, 3}, Stored("B.TXT", "b"), kEnd}),
       "A.TXT B.TXT", "3 stray bytes at offset 30"},
      {"header cut off", Cat({Stored("A.TXT", "a"), Bytes{0x1A, 0x02, 'B'}}), "A.TXT", "truncated member header"},
      {"data cut off", cut_off, "", "member cut off"},
      {"control byte in a name", Cat({Stored("A\x01.TXT", "a"), Stored("B.TXT", "b"), kEnd}), "B.TXT",
       "control byte"},
      {"name of 13 bytes without end", Cat({Stored("ABCDEFGHIJKLM", "a"), kEnd}), "ABCDEFGHIJKL", "without end"},
      {"climbing and absolute names come back as stored",
       Cat({Stored("..\\UP.TXT", "a"), Stored("DOWN.TXT", "b"), Stored("ABS.TXT", "c"), kEnd,
            PakPath(2, "..\\..\\"), PakPath(3, "\\ROOT"), end_pak}),
       "../UP.TXT ../../DOWN.TXT /ROOT/ABS.TXT", ""},
      {"path records count members that were not passed on",
       Cat({damaged_crc, Stored("B.TXT", "b"), kEnd, PakPath(2, "DIR\\"), end_pak}), "DIR/B.TXT", "CRC error"},
      {"Spark archives are refused", Cat({Bytes{0x1A, 0x82}, Bytes(40, 0)}), "", "Spark"},
      {"squeezed without nodes is empty", Cat({Header(4, "E.TXT", Bytes{0, 0}, 0, 0), kEnd}), "E.TXT", "", ""},
      {"squeezed without nodes, but with data", Cat({Header(4, "E.TXT", Bytes{0, 0, 1}, 0, 0), kEnd}), "",
       "1 byte of packed data after the end code"},
      {"crushed data after the end code",
       Cat({Header(10, "C.TXT", Bytes{0x01, 0x00}, 0, Crc16(Bytes{})), kEnd}), "", "1 byte of packed data after the end code"},
      {"squeezed node count out of range", Cat({Header(4, "E.TXT", Bytes{0x01, 0x01}, 0, 0), kEnd}), "",
       "squeeze node count"},
      {"crushed without end code", Cat({Header(10, "C.TXT", Bytes{0x82}, 1, Crc16(ToBytes("A"))), kEnd}), "",
       "without end code"},
      {"empty input", Bytes{}, "", "empty archive"},
  };
  for (const HandMade& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadResult r = ReadArcPak(c.archive);
    EXPECT_EQ(Names(r), c.names);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
    } else {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
    if (!c.first_data.empty() || c.names == "E.TXT") {
      ASSERT_FALSE(r.members.empty());
      EXPECT_EQ(std::string(r.members[0].data.begin(), r.members[0].data.end()), c.first_data);
    }
  }
}

// Every byte of an ARC or PAK file belongs to a member, an end marker or a
// PAK record: a second archive, junk or a cut-short member sequence fails.
TEST(ArcPakSamples, EveryByteIsAccountedFor) {
  const auto dir = SamplesDir();
  if (!dir) GTEST_SKIP() << "samples missing";
  auto error_of = [](ByteView archive) { return ReadArcPak(archive).error; };
  for (const char* file : {"ARC/store.arc", "ARC/cpm.arc", "PAK/license.pak", "PAK/license_crunched.pak"}) {
    ExpectEveryByteAccountedFor(file, *ReadWholeFile(*dir + "/" + file), error_of);
  }
  // READ.COM's method byte set to 0 turns its header into an end marker:
  // READ.COM and what follows are not part of the archive.
  Bytes cpm = *ReadWholeFile(*dir + "/ARC/cpm.arc");
  ASSERT_EQ(cpm[9377], 0x1A);
  cpm[9378] = 0;
  const ReadResult r = ReadArcPak(cpm);
  EXPECT_EQ(Names(r), "DDTZ.COM");
  EXPECT_EQ(r.error, GroupedNumber(cpm.size() - 9379) + " bytes at offset 9,379 are not part of the archive");
}

// ARC 6 subdirectory items hold a member sequence of their own.
TEST(ArcPakRead, ArcSixSubdirectories) {
  const Bytes inner = Cat({Stored("IN.TXT", "inside"), Bytes{0x1A, 0x1F}});
  const Bytes info = Header(20, "INFO", Bytes{6, 0, 0, 'a', 'b', 'c'}, 6, 0);
  const Bytes archive = Cat({info, Header(30, "SUB", inner, static_cast<std::uint32_t>(inner.size()), 0),
                             Stored("TOP.TXT", "top"), kEnd});
  const ReadResult r = ReadArcPak(archive);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(Names(r), "SUB SUB/IN.TXT TOP.TXT");
  ASSERT_EQ(r.members.size(), 3u);
  EXPECT_EQ(r.members[0].kind, Kind::kDirectory);

  // Beside ARC 6 items, method 10 is not PAK's crushed.
  const Bytes trimmed = Cat({info, Header(10, "T.TXT", Bytes{0, 0}, 1, 0), kEnd});
  EXPECT_NE(ReadArcPak(trimmed).error.find("trimmed"), std::string::npos);
}

// A test encoder for methods 5 to 7 that places each string in the slot
// where the hashing of ARC 4 puts it, so that the tables fill.
Bytes CrunchOld(ByteView data, bool new_hash) {
  constexpr std::uint16_t kNone = 0xFFFF;
  std::vector<std::uint8_t> used(4096, 0), byte(4096, 0);
  std::vector<std::uint16_t> pred(4096, kNone), link(4096, 0);
  auto hash = [&](std::uint16_t p, std::uint8_t c) -> std::uint32_t {
    const std::uint32_t sum = (static_cast<std::uint32_t>(p) + c) & 0xFFFF;
    if (new_hash) return sum * 15073 & 0xFFF;
    const std::uint32_t k = sum | 0x800;
    return (k * k >> 6) & 0xFFF;
  };
  auto insert = [&](std::uint16_t p, std::uint8_t c) {
    std::uint32_t slot = hash(p, c);
    if (used[slot]) {
      while (link[slot] != 0) slot = link[slot];
      std::uint32_t t = (slot + 101) & 0xFFF;
      while (used[t]) t = (t + 1) & 0xFFF;
      link[slot] = static_cast<std::uint16_t>(t);
      slot = t;
    }
    used[slot] = 1;
    pred[slot] = p;
    byte[slot] = c;
  };
  auto find = [&](std::uint16_t p, std::uint8_t c) -> int {
    std::uint32_t slot = hash(p, c);
    for (;;) {
      if (!used[slot]) return -1;
      if (pred[slot] == p && byte[slot] == c) return static_cast<int>(slot);
      if (link[slot] == 0) return -1;
      slot = link[slot];
    }
  };
  for (int c = 0; c < 256; ++c) insert(kNone, static_cast<std::uint8_t>(c));
  std::vector<std::uint16_t> codes;
  int free_slots = 3840;
  std::uint16_t cur = static_cast<std::uint16_t>(find(kNone, data[0]));
  for (std::size_t i = 1; i < data.size(); ++i) {
    const int next = find(cur, data[i]);
    if (next >= 0) {
      cur = static_cast<std::uint16_t>(next);
      continue;
    }
    codes.push_back(cur);
    if (free_slots > 0) {
      insert(cur, data[i]);
      --free_slots;
    }
    cur = static_cast<std::uint16_t>(find(kNone, data[i]));
  }
  codes.push_back(cur);
  Bytes out;
  for (std::size_t i = 0; i < codes.size(); i += 2) {
    const std::uint16_t a = codes[i];
    const std::uint16_t b = i + 1 < codes.size() ? codes[i + 1] : 0;
    out.push_back(static_cast<std::uint8_t>(a >> 4));
    out.push_back(static_cast<std::uint8_t>((a & 0xF) << 4 | b >> 8));
    if (i + 1 < codes.size()) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

TEST(ArcPakRead, OldCrunchedMethods) {
  // The hash example: byte 0 sits in slot 0x800 and byte 1 in slot 0.
  Bytes out;
  EXPECT_EQ(arc::Unpack(5, Bytes{0x80, 0x00, 0x00}, 2, out), "");
  EXPECT_EQ(out, (Bytes{0x00, 0x01}));

  // Long enough for the 4096-slot table to fill, with runs for RLE90.
  Bytes data = Text(400000, 7);
  const Bytes noise = RandomBytes(60000, 8);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), 3000, 'z');
  const Bytes mixed = Text(200000, 9);
  data.insert(data.end(), mixed.begin(), mixed.end());
  for (int method : {5, 6, 7}) {
    SCOPED_TRACE(method);
    const Bytes packed = CrunchOld(method == 5 ? ByteView(data) : ByteView(arc::PackRle90(data)), method == 7);
    const Bytes archive = Cat({Header(method, "BIG.TXT", packed, static_cast<std::uint32_t>(data.size()), Crc16(data)), kEnd});
    const ReadResult r = ReadArcPak(archive);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_TRUE(r.members[0].data == data);
  }
  // The hashes differ, so a method 7 stream does not decode as method 6.
  const std::string error = arc::Unpack(6, CrunchOld(arc::PackRle90(data), true), data.size(), out);
  EXPECT_FALSE(error.empty() && out == data);
}

// A test encoder for method 10: it runs the reader's state (usage counts,
// the ring of 500 flags, the literal-flag mode, the widths, the recycling of
// entries in a full table) and sends the longest known string each step.
Bytes Crush(ByteView data) {
  constexpr int kTable = 8192;
  std::vector<int> prefix(kTable, 0), suffix(kTable, 0), usage(kTable, 0);
  std::vector<int> child(kTable * 256, 0);  // (code, byte) -> entry + 1
  std::vector<bool> ring(500, false);
  int ring_pos = 0, strings = 0, count = 257, width = 1, bump = 2, scan = 257, prev = -1;
  bool literal_flags = true;
  Bytes out;
  std::uint64_t acc = 0;
  int acc_bits = 0;
  auto put = [&](std::uint32_t value, int bits) {
    acc |= static_cast<std::uint64_t>(value) << acc_bits;
    for (acc_bits += bits; acc_bits >= 8; acc_bits -= 8, acc >>= 8) out.push_back(static_cast<std::uint8_t>(acc));
  };
  auto send = [&](int x) {
    if (literal_flags && x < 256) {
      put(0, 1);
      put(x, 8);
    } else if (literal_flags) {
      put(1, 1);
      put(x - 256, width);
    } else {
      put(x < 256 ? x ^ 0xFF : x, width);
    }
  };
  for (std::size_t i = 0; i < data.size();) {
    int x = data[i];
    std::size_t length = 1;
    while (i + length < data.size() && child[x * 256 + data[i + length]] != 0) {
      x = child[x * 256 + data[i + length]] - 1;
      ++length;
    }
    send(x);
    for (int c = x; c >= 257; c = prefix[c]) usage[c] = 4;
    if (ring[ring_pos]) --strings;
    ring[ring_pos] = x >= 257;
    if (ring[ring_pos]) ++strings;
    ring_pos = (ring_pos + 1) % 500;
    if ((strings < 375) != literal_flags) {
      literal_flags = !literal_flags;
      bump = (1 << width) - (literal_flags ? 0 : 256);
    }
    if (prev >= 0) {
      int entry;
      if (count < kTable) {
        entry = count++;
      } else {
        int j = scan, best = -1, best_usage = 1 << 30;
        do {
          if (++j == kTable) j = 257;
          if (usage[j] < best_usage) {
            best = j;
            best_usage = usage[j];
          }
          if (usage[j] > 0) --usage[j];
        } while (usage[j] != 0 && j != scan);
        scan = j;
        entry = best;
        int& old = child[prefix[entry] * 256 + suffix[entry]];
        if (old == entry + 1) old = 0;
      }
      prefix[entry] = prev;
      suffix[entry] = data[i];
      usage[entry] = 2;
      child[prev * 256 + data[i]] = entry + 1;
    }
    prev = x;
    if (count - 257 >= bump && width < 13) {
      ++width;
      bump = (1 << width) - (literal_flags ? 0 : 256);
    }
    i += length;
  }
  send(256);
  if (acc_bits > 0) out.push_back(static_cast<std::uint8_t>(acc));
  return out;
}

// Text, random bytes (literals turn the flag mode back on) and text again,
// long enough for the 8192 entries to be recycled many times.
TEST(ArcPakRead, CrushedWithAFullTable) {
  Bytes data = Mixed();
  const Bytes noise = RandomBytes(30000, 41);
  data.insert(data.end(), noise.begin(), noise.end());
  const Bytes text = Text(150000, 42);
  data.insert(data.end(), text.begin(), text.end());
  const Bytes packed = Crush(arc::PackRle90(data));
  Bytes out;
  EXPECT_EQ(arc::Unpack(10, packed, data.size(), out), "");
  EXPECT_TRUE(out == data);
}

// ---------------------------------------------------------------------------
// The encoders

TEST(ArcPakWrite, LzwMatchesTheBitExampleAndDecodesAtEveryWidthChange) {
  EXPECT_EQ(arc::PackLzw(ToBytes("abab"), 13, false), (Bytes{0x61, 0xC4, 0x04, 0x04}));
  // Random bytes give about one code each: lengths around the width
  // changes after 256, 768, 1792 and 3840 codes, and a table that fills.
  for (std::size_t size : {1, 2, 255, 256, 257, 258, 767, 768, 769, 770, 1791, 1792, 1793, 1794, 3839, 3840, 3841,
                           3842, 4094, 4095, 4096, 8190, 8191, 8192, 9000, 20000, 50000}) {
    const Bytes data = RandomBytes(size, static_cast<std::uint32_t>(size));
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (restart ? " with CLEAR" : ""));
      Bytes out;
      EXPECT_EQ(arc::Unpack(9, arc::PackLzw(data, 13, restart), size, out), "");
      EXPECT_TRUE(out == data);
      Bytes crunched = {0x0C};
      const Bytes lzw = arc::PackLzw(arc::PackRle90(data), 12, restart);
      crunched.insert(crunched.end(), lzw.begin(), lzw.end());
      EXPECT_EQ(arc::Unpack(8, crunched, size, out), "");
      EXPECT_TRUE(out == data);
    }
  }
  // A CLEAR pads its group: codes after it are read from the next group.
  const Bytes text = Text(100000, 21);
  Bytes out;
  EXPECT_EQ(arc::Unpack(9, arc::PackLzw(text, 13, true), text.size(), out), "");
  EXPECT_TRUE(out == text);
}

TEST(ArcPakWrite, RleKeepsRunsOfEveryLength) {
  Bytes data;
  for (int length : {1, 2, 3, 4, 254, 255, 256, 257, 510, 511, 600}) {
    data.insert(data.end(), length, static_cast<std::uint8_t>(length));
    data.insert(data.end(), length % 7 + 1, 0x90);
  }
  EXPECT_EQ(arc::PackRle90(ToBytes("AAAAA\x90" "BB")), (Bytes{0x41, 0x90, 0x05, 0x90, 0x00, 0x42, 0x42}));
  Bytes out;
  EXPECT_EQ(arc::Unpack(3, arc::PackRle90(data), data.size(), out), "");
  EXPECT_TRUE(out == data);
}

// ---------------------------------------------------------------------------
// The writers through the reader

struct NameCase {
  std::vector<std::string> given;
  std::string stored;  // as read back, blank-separated
};

// Names come back byte for byte as they went in: a conversion checks that
// every file is found again under its own name.
TEST(ArcPakWrite, NamesAreKeptAsGiven) {
  const std::vector<NameCase> cases = {
      {{"text.txt"}, "text.txt"},
      {{"a blank.txt"}, "a blank.txt"},
      {{"Gr\xC3\xBC\xC3\x9F" "e.txt"}, "Gr\xC3\xBC\xC3\x9F" "e.txt"},
      {{".profile", "LongName.txt", "longname.txt"}, ".profile LongName.txt longname.txt"},
      {{"a/x.txt", "b/x.txt"}, "a/x.txt b/x.txt"},
      {{"long directory one/f", "long directory two/f"}, "long directory one/f long directory two/f"},
      {{"./a//b/./c.txt"}, "a/b/c.txt"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.given[0]);
    std::vector<Member> members;
    for (const std::string& name : c.given) members.push_back(File(name, ToBytes("x")));
    const WriteResult w = WritePak(members);
    ASSERT_EQ(w.error, "");
    const ReadResult r = ReadArcPak(w.bytes);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(Names(r), c.stored);
  }
}

// Neither format has directory entries; an empty directory holds no file
// and is left out rather than failing the whole archive.
TEST(ArcPakWrite, EmptyDirectoriesAreLeftOut) {
  for (bool pak : {false, true}) {
    SCOPED_TRACE(pak ? "PAK" : "ARC");
    std::vector<Member> members = {Dir("empty"), File("a", ToBytes("a"))};
    if (pak) members = {Dir("sub"), Dir("sub/empty"), File("sub/a", ToBytes("a"))};
    const WriteResult w = pak ? WritePak(members) : WriteArc(members);
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(Names(ReadArcPak(w.bytes)), pak ? "sub/a" : "a");
  }
}

TEST(ArcPakWrite, RefusesWhatTheFormatsCannotHold) {
  Member link = File("l", ToBytes("target"));
  link.kind = Kind::kLink;
  struct Refusal {
    const char* what;
    bool pak;
    std::vector<Member> members;
    const char* error;
  };
  const std::vector<Refusal> cases = {
      {"ARC directory member", false, {Dir("sub"), File("sub/a", ToBytes("a"))}, "ARC cannot hold directories: sub"},
      {"ARC file in a subdirectory", false, {File("a", ToBytes("a")), File("sub/b", ToBytes("b"))},
       "ARC cannot hold subdirectories: sub/b"},
      {"ARC link", false, {link}, "ARC cannot hold links: l"},
      {"PAK link", true, {link}, "PAK cannot hold links: l"},
      {"PAK member without a name", true, {File("/", ToBytes("a"))}, "PAK member without a name"},
      {"a name longer than the field", false, {File("thirteen.char", ToBytes("a"))},
       "ARC cannot hold a name with longer than 12 bytes: thirteen.char"},
      {"a backslash", true, {File("a\\b", ToBytes("a"))}, "PAK cannot hold a name with a backslash: a\\b"},
      {"an older version of a file", false, {File("REV.TXT;1", ToBytes("a"))},
       "ARC cannot hold a name with a ';': REV.TXT;1"},
      {"a versioned directory", true, {File("DIR;2/A", ToBytes("a"))}, "PAK cannot hold a name with a ';': DIR;2/A"},
      {"a control byte", true, {File("d\tx/f", ToBytes("a"))}, "PAK cannot hold a name with a control character: d\tx/f"},
      {"one name twice", true, {File("a", ToBytes("a")), File("./a", ToBytes("b"))}, "PAK member named twice: ./a"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const WriteResult w = c.pak ? WritePak(c.members) : WriteArc(c.members);
    EXPECT_EQ(w.error, c.error);
    EXPECT_TRUE(w.bytes.empty());
  }
}

// A tree with compressible texts, an empty file, 300 KiB of random bytes, a
// name with blanks and one in UTF-8, and (for PAK) subdirectories holding a
// name that is also used at the top.
struct Tree {
  std::vector<Member> members;
  std::vector<std::string> stored;  // the names the reader gives back, files only
};

Tree MakeTree(bool pak) {
  Tree t;
  auto add = [&](Member m, const std::string& stored) {
    t.members.push_back(std::move(m));
    t.stored.push_back(stored);
  };
  add(File("readme.txt", Text(50000, 1)), "readme.txt");
  add(File("notes.txt", Text(120000, 2), 0x3A2B4C5D), "notes.txt");
  add(File("empty.dat", {}), "empty.dat");
  add(File("random.bin", RandomBytes(300 * 1024, 3)), "random.bin");
  add(File("a blank.txt", Text(300, 4)), "a blank.txt");
  add(File("Gr\xC3\xBC\xC3\x9F" "e.txt", ToBytes("42")), "Gr\xC3\xBC\xC3\x9F" "e.txt");
  add(File("mixed.bin", Mixed()), "mixed.bin");
  if (pak) {
    t.members.push_back(Dir("sub"));
    add(File("sub/x.txt", Text(9000, 5)), "sub/x.txt");
    t.members.push_back(Dir("sub/deeper"));
    // A name of its own: nomarch and unar put every member in one folder.
    add(File("sub/deeper/deep.txt", Text(700, 6)), "sub/deeper/deep.txt");
  }
  return t;
}

void ExpectTreeReadBack(const Tree& tree, const Bytes& archive) {
  const ReadResult r = ReadArcPak(archive);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.members.size(), tree.stored.size());
  std::size_t i = 0;
  for (const Member& given : tree.members) {
    if (given.kind != Kind::kFile) continue;
    SCOPED_TRACE(given.name);
    EXPECT_EQ(r.members[i].name, tree.stored[i]);
    EXPECT_TRUE(r.members[i].data == given.data);
    EXPECT_EQ(r.members[i].dos_time, given.dos_time);
    ++i;
  }
}

TEST(ArcPakWrite, TreesRoundTripThroughTheReader) {
  for (bool pak : {false, true}) {
    SCOPED_TRACE(pak ? "PAK" : "ARC");
    const Tree tree = MakeTree(pak);
    const WriteResult w = pak ? WritePak(tree.members) : WriteArc(tree.members);
    ASSERT_EQ(w.error, "");
    ExpectTreeReadBack(tree, w.bytes);
    // Crunched where smaller, else stored (the empty and the random file).
    std::vector<int> methods = {8, 8, 2, 2, 8, 2, 8};
    if (pak) methods.insert(methods.end(), {8, 8});
    std::vector<std::uint32_t> packed;
    EXPECT_EQ(Methods(w.bytes, &packed), methods);
    // Of the streams with and without CLEAR the smaller is kept.
    const Bytes mixed_rle = arc::PackRle90(Mixed());
    const std::size_t kept = 1 + arc::PackLzw(mixed_rle, 12, true).size();
    EXPECT_LT(kept, 1 + arc::PackLzw(mixed_rle, 12, false).size());
    EXPECT_EQ(packed.at(6), kept);
    const Bytes tail(w.bytes.end() - 2, w.bytes.end());
    EXPECT_EQ(tail, pak ? (Bytes{0xFE, 0x00}) : kEnd);
  }
  // An unknown time is stored as 1980-01-01, the earliest DOS time.
  const WriteResult w = WritePak({File("a", ToBytes("a"), 0)});
  EXPECT_EQ(ReadArcPak(w.bytes).members.at(0).dos_time, 0x00210000u);
  // The smallest trailer, byte for byte as in every PAK sample.
  const Bytes end(w.bytes.end() - 12, w.bytes.end());
  EXPECT_EQ(end, (Bytes{0x1A, 0x00, 0xFE, 0x02, 0x01, 0, 0, 0, 0, 0, 0xFE, 0x00}));
  EXPECT_EQ(WriteArc({}).bytes, kEnd);
}

// ---------------------------------------------------------------------------
// Streams: pieces in and out, sources read again, comments

// A source that gives its data in pieces of 1 to 997 bytes, never what was
// asked for, and counts how often it is opened.
SourceMember Dribbling(const Member& member, int* opens) {
  SourceMember source = SourceFromMember(member);
  auto data = std::make_shared<const Bytes>(member.data);
  source.open = [data, opens]() -> Pull {
    ++*opens;
    auto at = std::make_shared<std::size_t>(0);
    auto step = std::make_shared<std::size_t>(0);
    return [data, at, step](std::uint8_t* to, std::size_t n) {
      const std::size_t piece = 1 + (*step)++ * 7919 % 997;
      const std::size_t got = std::min({n, piece, data->size() - *at});
      std::copy_n(data->begin() + static_cast<long>(*at), got, to);
      *at += got;
      return got;
    };
  };
  return source;
}

// Whatever the pieces, each member is the smaller of the two LZW streams of
// the whole file, or the file stored, and the file is read a second time
// only where the stream written first lost or nothing crunched paid.
TEST(ArcPakStream, WritersPickTheSmallerStreamWhateverThePieces) {
  struct Case {
    const char* what;
    Bytes data;
    int opens;  // how often the writer reads the file
  };
  Bytes runs;
  for (int i = 0; i < 1000; ++i) runs.insert(runs.end(), 1 + i * 37 % 300, static_cast<std::uint8_t>(i % 7 == 0 ? 0x90 : i));
  const std::vector<Case> cases = {
      {"a CLEAR pays", Mixed(), 1},
      {"the full table pays", Text(400000, 21), 2},
      {"the table never fills", Text(3000, 22), 1},
      {"runs across pieces", runs, 1},
      {"random bytes are stored", RandomBytes(70000, 23), 2},
      {"an empty file", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int opens = 0;
    Bytes archive;
    const StreamedWrite w =
        WritePakStreamed({Dribbling(File("F.DAT", c.data), &opens)}, "", OutputToBytes(&archive));
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(opens, c.opens);
    const Bytes rle = arc::PackRle90(c.data);
    const Bytes kept = arc::PackLzw(rle, 12, false), restarted = arc::PackLzw(rle, 12, true);
    Bytes expected = {12};
    const Bytes& smaller = restarted.size() < kept.size() ? restarted : kept;
    expected.insert(expected.end(), smaller.begin(), smaller.end());
    if (expected.size() >= c.data.size()) expected = c.data;
    ASSERT_GE(archive.size(), 29 + expected.size());
    EXPECT_EQ(archive[1], expected == c.data ? 2 : 8);
    EXPECT_TRUE(Bytes(archive.begin() + 29, archive.begin() + 29 + static_cast<long>(expected.size())) == expected);
    // The header patched behind the data.
    EXPECT_EQ(*Get32(archive, 15), expected.size());
    EXPECT_EQ(*Get16(archive, 23), Crc16(c.data));
    EXPECT_EQ(*Get32(archive, 25), c.data.size());
    EXPECT_TRUE(WritePak({File("F.DAT", c.data)}).bytes == archive);
  }
}

// A source of data whose size says declared and whose first byte is
// flipped from the second open on: a file that changed while it was packed.
SourceMember Changing(const Bytes& data, std::uint64_t declared, bool changes_when_read_again) {
  SourceMember source = SourceFromMember(File("SUB/GROWS.TXT", data));
  source.size = declared;
  auto bytes = std::make_shared<const Bytes>(data);
  auto opens = std::make_shared<int>(0);
  source.open = [bytes, opens, changes_when_read_again]() -> Pull {
    const bool flip = ++*opens >= 2 && changes_when_read_again;
    auto at = std::make_shared<std::size_t>(0);
    return [bytes, at, flip](std::uint8_t* to, std::size_t n) {
      const std::size_t got = std::min(n, bytes->size() - *at);
      std::copy_n(bytes->begin() + static_cast<long>(*at), got, to);
      if (flip && *at == 0 && got > 0) to[0] ^= 1;
      *at += got;
      return got;
    };
  };
  return source;
}

// A file that is not what its size said, or not the same when read again,
// fails the pack instead of leaving a header that lies.
TEST(ArcPakStream, AFileThatChangesFailsThePack) {
  const Bytes text = Text(100000, 24), full = Text(400000, 21), random = RandomBytes(50000, 25);
  struct Case {
    const char* what;
    SourceMember source;
  };
  const std::vector<Case> cases = {
      {"more than its size", Changing(text, text.size() - 1, false)},
      {"less than its size", Changing(text, text.size() + 1, false)},
      {"other bytes when read again to be crunched", Changing(full, full.size(), true)},
      {"more than its size, stored", Changing(random, random.size() - 1, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes archive;
    EXPECT_EQ(WritePakStreamed({c.source}, "", OutputToBytes(&archive)).error,
              "SUB/GROWS.TXT changed while it was packed");
  }
}

// PAK keeps the archive comment and each file's comment in remark records,
// bytes as given; ARC has no place for either, and neither format for a
// directory's.
TEST(ArcPakStream, CommentsTravelInPakRemarks) {
  Member top = File("A.TXT", ToBytes("a"));
  top.comment = "first file\r\nsecond line";
  Member plain = File("SUB/B.TXT", ToBytes("b"));
  Member deep = File("SUB/C.TXT", ToBytes("c"));
  deep.comment = std::string("\x01\xFF", 2);
  std::vector<SourceMember> sources;
  for (const Member& m : {top, plain, deep}) sources.push_back(SourceFromMember(m));
  Bytes pak;
  ASSERT_EQ(WritePakStreamed(sources, "about the archive", OutputToBytes(&pak)).error, "");
  // The archive's remark first, then each member's path and its remark.
  const Bytes trailer = Cat({kEnd, Bytes{0xFE, 0x01, 0, 0, 17, 0, 0, 0}, ToBytes("about the archive"),
                             PakPath(1, ""), Bytes{0xFE, 0x01, 1, 0, 23, 0, 0, 0}, ToBytes(top.comment),
                             PakPath(2, "SUB\\"), PakPath(3, "SUB\\"), Bytes{0xFE, 0x01, 3, 0, 2, 0, 0, 0, 0x01, 0xFF},
                             Bytes{0xFE, 0x00}});
  ASSERT_GT(pak.size(), trailer.size());
  EXPECT_TRUE(Bytes(pak.end() - static_cast<long>(trailer.size()), pak.end()) == trailer);

  const StreamedRead r = ReadArcPakStreamed(ReadAtBytes(pak), pak.size());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.comment, "about the archive");
  ASSERT_EQ(r.members.size(), 3u);
  EXPECT_EQ(r.members[0].comment, top.comment);
  EXPECT_EQ(r.members[1].comment, "");
  EXPECT_EQ(r.members[2].name, "SUB/C.TXT");
  EXPECT_EQ(r.members[2].comment, deep.comment);

  struct Refusal {
    const char* what;
    bool pak;
    std::vector<Member> members;
    std::string archive_comment;
    const char* error;
  };
  Member dir = Dir("SUB");
  dir.comment = "a folder";
  const std::vector<Refusal> refusals = {
      {"ARC archive comment", false, {File("A.TXT", ToBytes("a"))}, "x", "ARC cannot hold the archive comment"},
      {"ARC file comment", false, {top}, "", "ARC cannot hold the comment of A.TXT"},
      {"PAK directory comment", true, {dir, plain}, "", "PAK cannot hold the comment of SUB"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.what);
    std::vector<SourceMember> given;
    for (const Member& m : c.members) given.push_back(SourceFromMember(m));
    Bytes out;
    const StreamedWrite w = c.pak ? WritePakStreamed(given, c.archive_comment, OutputToBytes(&out))
                                  : WriteArcStreamed(given, c.archive_comment, OutputToBytes(&out));
    EXPECT_EQ(w.error, c.error);
    EXPECT_TRUE(out.empty());
  }

  // A remark too long for any PAK is damage, not an allocation.
  Bytes huge = Cat({Stored("A.TXT", "a"), kEnd, Bytes{0xFE, 0x01, 0, 0, 0x01, 0x00, 0x00, 0x01}});
  huge.resize(huge.size() + 0x1000001, 'x');
  huge.insert(huge.end(), {0xFE, 0x00});
  EXPECT_EQ(ReadArcPak(huge).error, "PAK record of 16,777,217 bytes at offset 32 is too long");
}

// The reader gives a member in pieces of at most 64 KiB as it decodes, stops
// when the sink says so, and tells a failing read from damage.
TEST(ArcPakStream, ReaderGivesPiecesStopsAndNoticesFailingReads) {
  const Bytes text = Text(300000, 26);
  const WriteResult w = WritePak({File("T.TXT", text), File("R.BIN", RandomBytes(200000, 27))});
  ASSERT_EQ(w.error, "");
  ASSERT_EQ(Methods(w.bytes), (std::vector<int>{8, 2}));
  const StreamedRead r = ReadArcPakStreamed(ReadAtBytes(w.bytes), w.bytes.size());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.sizes, (std::vector<std::uint64_t>{text.size(), 200000}));
  for (std::size_t i = 0; i < 2; ++i) {
    Bytes got;
    std::size_t largest = 0;
    EXPECT_EQ(r.data(i, [&](ByteView piece) {
      largest = std::max(largest, piece.size());
      got.insert(got.end(), piece.begin(), piece.end());
      return true;
    }), "");
    EXPECT_EQ(got.size(), r.sizes[i]);
    EXPECT_LE(largest, 64u * 1024);
  }
  int pieces = 0;
  EXPECT_EQ(r.data(0, [&](ByteView) { return ++pieces < 2; }), "stopped");
  EXPECT_EQ(pieces, 2);

  // Reads that fail inside the first member's data, which the walk over
  // the headers never touches.
  std::vector<std::uint32_t> packed;
  Methods(w.bytes, &packed);
  const std::uint64_t cut = 29 + 1000, second = 29 + packed[0];
  const ReadAt whole = ReadAtBytes(w.bytes);
  const ReadAt failing = [&](std::uint64_t at, std::uint8_t* to, std::size_t n) -> std::size_t {
    if (at >= cut && at < second) return 0;
    if (at < cut && at + n > cut) return whole(at, to, static_cast<std::size_t>(cut - at));
    return whole(at, to, n);
  };
  const StreamedRead f = ReadArcPakStreamed(failing, w.bytes.size());
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.data(0, [](ByteView) { return true; }), "cannot read the packed data");
}

// ---------------------------------------------------------------------------
// The Debian readers on written archives

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/arc_pak_test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    // Only the folder made above, never anything computed from elsewhere.
    if (path_.rfind("/tmp/arc_pak_test.", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool WriteBytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

int RunShell(const std::string& command) {
  const std::string line = command + " </dev/null >/dev/null 2>&1";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Installed(const char* tool) { return RunShell(std::string("command -v ") + tool) == 0; }

// The last part of a stored name: flat readers ignore the path records.
std::string Flat(const std::string& name) { return name.substr(name.rfind('/') + 1); }

std::vector<Member> Files(const Tree& tree) {
  std::vector<Member> files;
  for (const Member& m : tree.members) {
    if (m.kind == Kind::kFile) files.push_back(m);
  }
  return files;
}

TEST(ArcPakWrite, NomarchExtractsWrittenArchives) {
  if (!Installed("nomarch")) GTEST_SKIP() << "nomarch missing";
  for (bool pak : {false, true}) {
    SCOPED_TRACE(pak ? "PAK" : "ARC");
    const Tree tree = MakeTree(pak);
    const WriteResult w = pak ? WritePak(tree.members) : WriteArc(tree.members);
    ASSERT_EQ(w.error, "");
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string archive = scratch.path() + "/written.arc";
    ASSERT_TRUE(WriteBytes(archive, w.bytes));
    const std::string out = scratch.path() + "/out";
    ASSERT_TRUE(std::filesystem::create_directory(out));
    EXPECT_EQ(RunShell("timeout 60 nomarch -t " + archive), 0);
    ASSERT_EQ(RunShell("cd " + out + " && timeout 60 nomarch -U " + archive), 0);
    const std::vector<Member> files = Files(tree);
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(tree.stored[i]);
      // nomarch keeps only the low seven bits of every byte of a name.
      std::string name = Flat(tree.stored[i]);
      for (char& c : name) c = static_cast<char>(c & 0x7F);
      const auto got = ReadWholeFile(out + "/" + name);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == files[i].data);
    }
  }
}

// The Unarchiver crashes on whole archives with two or more LZW members
// (archives of arc itself too), so it gets one member per run.
TEST(ArcPakWrite, UnarExtractsWrittenArchivesMemberByMember) {
  if (!Installed("unar") || !Installed("lsar")) GTEST_SKIP() << "unar missing";
  for (bool pak : {false, true}) {
    SCOPED_TRACE(pak ? "PAK" : "ARC");
    const Tree tree = MakeTree(pak);
    const WriteResult w = pak ? WritePak(tree.members) : WriteArc(tree.members);
    ASSERT_EQ(w.error, "");
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string archive = scratch.path() + (pak ? "/written.pak" : "/written.arc");
    ASSERT_TRUE(WriteBytes(archive, w.bytes));
    const std::vector<Member> files = Files(tree);
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(tree.stored[i]);
      const std::string index = std::to_string(i);
      EXPECT_EQ(RunShell("timeout 60 lsar -t -i " + archive + " " + index), 0);
      const std::string out = scratch.path() + "/out" + index;
      ASSERT_EQ(RunShell("timeout 60 unar -q -f -D -e UTF-8 -o " + out + " -i " + archive + " " + index), 0);
      const auto got = ReadWholeFile(out + "/" + Flat(tree.stored[i]));
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == files[i].data);
    }
  }
}

// ---------------------------------------------------------------------------
// Damage

TEST(ArcPakMutation, DamagedArchivesGiveResultsNotCrashes) {
  std::vector<Bytes> archives;
  if (const auto dir = SamplesDir()) {
    for (const char* f : {"ARC/cpm.arc", "ARC/crunch.arc", "ARC/squashed.arc", "ARC/store.arc", "ARC/t.arc",
                          "PAK/license.pak", "PAK/license_crunched.pak", "PAK/license_crushed.pak",
                          "PAK/license_squashed.pak"}) {
      archives.push_back(*ReadWholeFile(*dir + "/" + f));
    }
  }
  const Bytes text = Text(6000, 11);
  const Bytes old = CrunchOld(arc::PackRle90(text), true);
  archives.push_back(Cat({Header(7, "OLD.TXT", old, static_cast<std::uint32_t>(text.size()), Crc16(text)), kEnd}));
  const Bytes crushed = arc::PackRle90(Text(60000, 15));
  const Bytes recycled = Text(60000, 15);
  archives.push_back(Cat({Header(10, "FULL.TXT", Crush(crushed), static_cast<std::uint32_t>(recycled.size()),
                                 Crc16(recycled)),
                          kEnd}));
  archives.push_back(WritePak({File("a.txt", Text(5000, 12)), File("sub/b.txt", Text(3000, 13)),
                               File("c.bin", RandomBytes(500, 14))}).bytes);
  Member remarked = File("d.txt", Text(2000, 16));
  remarked.comment = "a file's remark";
  Bytes with_remarks;
  WritePakStreamed({SourceFromMember(remarked)}, "the archive's remark", OutputToBytes(&with_remarks));
  archives.push_back(with_remarks);
  for (std::size_t i = 0; i < archives.size(); ++i) {
    SCOPED_TRACE(i);
    const int accepted = MutateAndRead(archives[i], ReadArcPak, 1500, static_cast<std::uint32_t>(i + 1));
    // Name bytes and junk after the end are not covered by any checksum, so
    // some damage goes unnoticed; most must not.
    EXPECT_LT(accepted, 1500);
  }
}

}  // namespace
}  // namespace codec
