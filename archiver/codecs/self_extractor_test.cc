// Finding the archive behind a self-extractor's program, and the listers'
// rule that the program is then the one part of the file left uncovered.
#include <gtest/gtest.h>

#include <optional>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/coverage.h"
#include "archiver/codecs/listing.h"
#include "archiver/codecs/listing_test_support.h"
#include "archiver/codecs/lzh.h"

namespace codec {
namespace {

enum class Format { kArj, kLzh, kZip, kRar };

std::optional<std::size_t> Find(Format f, ByteView data) {
  switch (f) {
    case Format::kArj: return FindArjBehindProgram(data);
    case Format::kZip: return FindZipBehindProgram(data);
    case Format::kRar: return FindRarBehindProgram(data);
    case Format::kLzh: {
      auto at = FindLzhBehindProgram(ReadAtBytes(data), data.size());
      return at ? std::optional<std::size_t>(static_cast<std::size_t>(*at)) : std::nullopt;
    }
  }
  return std::nullopt;
}

Listing List(Format f, ByteView data, std::size_t program) {
  switch (f) {
    case Format::kArj: return ListArj(data, program);
    case Format::kZip: return ListZip(data, program);
    case Format::kRar: return ListRar(data, program);
    case Format::kLzh: return ListLzh(data, program);
  }
  return {};
}

TEST(SelfExtractor, FoundInTheSamplesWhereTheArchiveBegins) {
  struct Case {
    const char* file;
    Format format;
    std::size_t start;
    std::size_t entries;  // 0: the archive does not cover the rest of the file
  };
  const Case cases[] = {
      // A complete member of the extractor's own (its usage text) comes first.
      {"field/LZH/amiga122_sfx.run", Format::kLzh, 6112, 1},
      // The program goes on behind the archive's end mark.
      {"field/LZH/atari313a_sfx.tos", Format::kLzh, 60, 0},
      // A bare "-lhd-" inside the program comes first.
      {"field/LZH/explzh_declha_sfx_ansi.exe", Format::kLzh, 36352, 1},
      {"field/LZH/larc333_sfx.com", Format::kLzh, 594, 1},
      {"field/LZH/lh2_222_sfx.exe", Format::kLzh, 22961, 1},
      {"field/LZH/lha255e_sfx.exe", Format::kLzh, 1702, 1},
      {"field/LZH/lharc113_sfx.com", Format::kLzh, 1263, 1},
      {"field/LZH/lhmelt_sfx_winsfx32_213.exe", Format::kLzh, 31744, 1},
      {"field/LZH/x68k_213_sfx.x", Format::kLzh, 3422, 1},
      {"LZH/lha213_sfx.exe", Format::kLzh, 1636, 1},
      {"field/RAR/la_rar_sfx.exe", Format::kRar, 98816, 5},
      {"field/RAR/rarfile_rar3-seektest.sfx", Format::kRar, 728000, 2},
      {"field/RAR/rarfile_rar5-crc.sfx", Format::kRar, 128000, 2},
      // The offsets count from the archive, not from the file.
      {"ZIP/test_read_format_zip_sfx.exe", Format::kZip, 1024, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = ReadSample(c.file);
    if (!bytes) GTEST_SKIP() << "samples missing";
    auto start = Find(c.format, *bytes);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(*start, c.start);
    Listing listing = List(c.format, *bytes, *start);
    EXPECT_EQ(listing.entries.size(), c.entries) << listing.error;
    EXPECT_EQ(listing.ok(), c.entries > 0);
    // Without being told of the program, the file is no archive.
    EXPECT_FALSE(List(c.format, *bytes, 0).ok());
    // A program said to end a byte early or late is not the one in front.
    for (std::size_t wrong : {*start - 1, *start + 1}) EXPECT_FALSE(List(c.format, *bytes, wrong).ok()) << wrong;
  }
}

// A program, and what a packer of each format makes behind it.
struct Fixture {
  Format format;
  const char* sample;  // a plain archive of the format
};
const Fixture kPlain[] = {
    {Format::kArj, "ARJ/bla.arj"},
    {Format::kLzh, "LZH/lha213_lh5.lzh"},
    {Format::kRar, "field/RAR/la_rar_unicode.rar"},
};

Bytes Program(std::size_t size) {
  Bytes program(size, 0x90);
  program[0] = 'M';
  program[1] = 'Z';
  return program;
}

TEST(SelfExtractor, ProgramAloneOrArchiveNotCoveringTheRest) {
  for (const Fixture& f : kPlain) {
    SCOPED_TRACE(f.sample);
    auto archive = ReadSample(f.sample);
    if (!archive) GTEST_SKIP() << "samples missing";
    const Bytes program = Program(3000);
    EXPECT_FALSE(Find(f.format, program).has_value());
    // The plain archive has no program in front to find.
    EXPECT_FALSE(Find(f.format, *archive).has_value());

    Bytes sfx = program;
    sfx.insert(sfx.end(), archive->begin(), archive->end());
    ASSERT_EQ(Find(f.format, sfx), std::optional<std::size_t>(3000));
    EXPECT_TRUE(List(f.format, sfx, 3000).ok()) << List(f.format, sfx, 3000).error;

    // More program behind the archive, or a gap between program and
    // archive that the rule passes over, stays uncovered.
    Bytes behind = sfx;
    behind.insert(behind.end(), 2000, 0x90);
    EXPECT_EQ(List(f.format, behind, 3000).error, "2,000 bytes at offset " + GroupedNumber(sfx.size()) +
                                                      " are not part of the archive");
    // Transfer padding behind it is fine, as behind any archive.
    Bytes padded = sfx;
    padded.insert(padded.end(), 100, 0x1A);
    EXPECT_TRUE(List(f.format, padded, 3000).ok());
  }
}

// zip -A's stub: the offsets count from the start of the file, so the stub
// is what lies in front of the first member's header.
TEST(SelfExtractor, ZipOffsetsSayWhereTheArchiveBegins) {
  auto archive = ReadSample("ZIP/test_read_format_zip_sfx.exe");
  if (!archive) GTEST_SKIP() << "samples missing";
  const Bytes plain(archive->begin() + 1024, archive->end());
  EXPECT_FALSE(FindZipBehindProgram(plain).has_value());
  EXPECT_TRUE(ListZip(plain).ok());
  Bytes junk = Program(1024);
  EXPECT_FALSE(FindZipBehindProgram(junk).has_value());
}

TEST(SelfExtractor, MutatedProgramsNeverMisread) {
  for (const char* file : {"LZH/lha213_sfx.exe", "field/RAR/la_rar_sfx.exe", "ZIP/test_read_format_zip_sfx.exe"}) {
    auto bytes = ReadSample(file);
    if (!bytes) GTEST_SKIP() << "samples missing";
    MutateAndRead(*bytes, [](ByteView b) {
      std::size_t program = 0;
      if (auto at = FindZipBehindProgram(b)) program = *at;
      ReadResult r = ListAsRead(ListZip, b, program);
      if (auto at = FindRarBehindProgram(b)) r = ListAsRead(ListRar, b, *at);
      if (auto at = FindLzhBehindProgram(ReadAtBytes(b), b.size())) r = ListAsRead(ListLzh, b, *at);
      return r;
    }, 3000);
  }
}

}  // namespace
}  // namespace codec
