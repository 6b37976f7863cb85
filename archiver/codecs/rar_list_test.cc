// The RAR lister against the samples (RAR 2.0 to 5) and fixtures built byte
// by byte, since Debian has no tool that writes RAR archives.
#include <gtest/gtest.h>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/listing_support.h"
#include "archiver/codecs/listing_test_support.h"

namespace codec {
namespace {

// Runs ListRar over sample archives and over archives assembled in memory, and compares the
// entries, flags, comments and error text it gives with what went in. The RAR 4 fixtures come from
// Rar4, which strings together blocks from Block4; the RAR 5 ones come from Rar5, which does the
// same with Header5, Vint and Record. Both work out sizes and check values from the data they are
// given, so a test that wants damage or an odd layout edits the finished bytes or builds its own
// block. When sample files are missing, a test skips or goes on without them.
TEST(RarListing, Samples) {
  const Kind F = Kind::kFile, D = Kind::kDirectory, L = Kind::kLink;
  struct Case {
    const char* file;
    std::vector<Expected> entries;
  };
  const Case cases[] = {
      // RAR 4 stores "\" between the parts, also from Unix.
      {"test_read_format_rar.rar",
       {{"test.txt", F, 20}, {"testlink", L, 8}, {"testdir/test.txt", F, 20}, {"testdir", D, 0}, {"testemptydir", D, 0}}},
      // RAR 2.0 wrote no end-of-archive block.
      {"test_read_format_rar2_v20.rar", {{"clam.exe", F, 544}}},
      {"test_read_format_rar5_compressed.rar", {{"test.bin", F, 1200}}},
      {"test_read_format_rar5_multiple_files.rar",
       {{"test1.bin", F, 4096}, {"test2.bin", F, 4096}, {"test3.bin", F, 4096}, {"test4.bin", F, 4096}}},
      {"test_read_format_rar5_stored.rar", {{"helloworld.txt", F, 29}}},
      {"test_read_format_rar_compress_normal.rar",
       {{"LibarchiveAddingTest.html", F, 20111}, {"testlink", L, 25}, {"testdir/test.txt", F, 20},
        {"testdir/LibarchiveAddingTest.html", F, 20111}, {"testdir", D, 0}, {"testemptydir", D, 0}}},
      {"test_read_format_rar_windows.rar",
       {{"testdir/test.txt", F, 16}, {"test.txt", F, 16}, {"testshortcut.lnk", F, 441}, {"testdir", D, 0}, {"testemptydir", D, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = ReadSample(std::string("RAR/") + c.file);
    // GTEST_SKIP leaves the whole test, not just this round of the loop, so past the loop each
    // sample in the table is known to exist.
    if (!bytes) GTEST_SKIP() << "samples missing";
    Listing listing = ListRar(*bytes);
    ExpectEntries(listing, c.entries);
    EXPECT_FALSE(listing.multi_volume);
    for (const ListedEntry& entry : listing.entries) EXPECT_FALSE(entry.encrypted);
  }
  // The stored RAR 5 member's CRC-32 and modification time (in its extra
  // area, as Unix time) against its contents.
  auto stored = ReadSample("RAR/test_read_format_rar5_stored.rar");
  // This optional and the one for the Windows sample are used unchecked because the loop has
  // already read both files.
  Listing listing = ListRar(*stored);
  EXPECT_EQ(listing.entries[0].crc32, Crc32(View("hello libarchive test suite!\n")));
  EXPECT_EQ(listing.entries[0].dos_time, DosTimeFromUnix(0x5bab0e7e));
  auto windows = ReadSample("RAR/test_read_format_rar_windows.rar");
  EXPECT_EQ(ListRar(*windows).entries[0].attributes, 0x20);
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Seven bytes, one fewer than Marker5, so offsets into the fixtures differ: the first file header
// starts at 20 in Rar4 (7 + 13) and at 16 in Rar5 (8 + 8).
Bytes Marker4() { return {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}; }
Bytes Marker5() { return {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00}; }

// RAR 1.5-4 blocks with their header check.
Bytes Block4(std::uint8_t type, std::uint16_t flags, const Bytes& fields) {
  // The check value goes in front but covers what follows it, so the rest of the header is put
  // together first, starting at the type.
  Bytes head = {type};
  Put16(head, flags);
  // The stored size counts the whole header: 2 bytes of check, 1 of type, 2 of flags, 2 of size,
  // then the fields. The archive header with its 6 field bytes gives 13, the end block without
  // fields 7.
  Put16(head, static_cast<std::uint16_t>(fields.size() + 7));
  head.insert(head.end(), fields.begin(), fields.end());
  Bytes out;
  // Header checks of this format keep the low 16 bits of a CRC-32.
  Put16(out, static_cast<std::uint16_t>(Crc32(head)));
  out.insert(out.end(), head.begin(), head.end());
  return out;
}

// One member for Rar4. The length of the data serves as packed and unpacked size alike, so a
// member with a size but no data is made through high_size.
struct Rar4File {
  std::string name;  // the name field as stored
  std::string data;
  // Header flags besides 0x8000, which Rar4 adds itself.
  std::uint16_t flags = 0;
  // 2 is Windows, where the attributes are DOS bits; 3 is Unix, where they are a file mode such as
  // 0100644.
  std::uint8_t host = 2;
  std::uint32_t attributes = 0x20;
  // Upper 32 bits of the unpacked size, written when flags has 0x0100; 1 with no data makes a size
  // of 1 << 32.
  std::uint32_t high_size = 0;
};

// Lays out the marker, the archive header, each file header with its data, then the end block.
// Passing nullopt for end_flags leaves the end block out, as in archives of RAR 2.0; the default 0
// writes one without flags.
Bytes Rar4(const std::vector<Rar4File>& files, std::uint16_t archive_flags = 0, std::optional<std::uint16_t> end_flags = 0) {
  Bytes out = Marker4();
  Bytes main(6, 0);
  Bytes archive = Block4(0x73, archive_flags, main);
  out.insert(out.end(), archive.begin(), archive.end());
  for (const Rar4File& f : files) {
    Bytes fields;
    // Packed size first, then unpacked size; the two agree because the data is stored.
    Put32(fields, static_cast<std::uint32_t>(f.data.size()));
    Put32(fields, static_cast<std::uint32_t>(f.data.size()));
    fields.push_back(f.host);
    Put32(fields, Crc32(View(f.data)));
    // A fixed DOS time with the date in the upper half: 0x1CCF is 1994-06-15 and 0x6000 is
    // 12:00:00.
    Put32(fields, 0x1CCF6000);
    fields.push_back(20);
    fields.push_back(0x30);
    Put16(fields, static_cast<std::uint16_t>(f.name.size()));
    Put32(fields, f.attributes);
    // The high halves of the packed and the unpacked size sit between the fixed fields and the
    // name. The packed half stays 0, so the data length remains what the first field says.
    if (f.flags & 0x0100) {
      Put32(fields, 0);
      Put32(fields, f.high_size);
    }
    fields.insert(fields.end(), f.name.begin(), f.name.end());
    // 0x8000 says that data follows the header and that the first field is its length; without it
    // a reader would look for the next block where the data begins. The fixed part is 32 bytes, 7
    // from Block4 and 25 from the fields above, so "a.txt" makes a header of 37.
    Bytes block = Block4(0x74, static_cast<std::uint16_t>(f.flags | 0x8000), fields);
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  if (end_flags) {
    Bytes end = Block4(0x7B, *end_flags, {});
    out.insert(out.end(), end.begin(), end.end());
  }
  return out;
}

// Puts members with different header features into one archive. In the coded names the byte after
// the shared high byte gives two bits per step, from the top: 0xDC is 11 01 11 00, where 11 copies
// a run of its length byte plus 2 and 01 joins a byte to the high byte. So 0x00 copies "ab", 0xAC
// becomes U+20AC and 0x02 copies ".txt". 0xA0 is 10 10 00 00, two characters of two bytes each,
// low byte first.
TEST(RarListing, Rar4Entries) {
  // "ab€.txt" coded against the 8-bit name "ab?.txt": high byte 0x20, then a
  // run of two from the 8-bit name, 0xAC with the high byte, a run of four.
  const std::string euro = std::string("ab?.txt\0", 8) + std::string("\x20\xDC\x00\xAC\x02", 5);
  // Every character in full: "Äé".
  const std::string full = std::string("Ae\0", 3) + std::string("\x00\xA0\xC4\x00\xE9\x00", 6);
  // Equal names are two members, and both must be listed in archive order. The directory is marked
  // by flags 0x00E0 and the link by its Unix mode 0120777; the link's size of 6 is the length of
  // "target".
  const Bytes archive = Rar4({
      {"same.txt", "one"},
      {"same.txt", "two!"},
      {"dir\\inner.txt", "inner"},
      {"dir", "", 0x00E0, 2, 0x10},
      {"locked.txt", "xxxx", 0x0004},
      {euro, "e", 0x0200},
      {full, "f", 0x0200},
      {"\xc3\xbc" "tf8.txt", "u", 0x0200},  // flagged Unicode without a 0: UTF-8
      {"huge.bin", "", 0x0100, 3, 0100644, 1},
      {"link", "target", 0, 3, 0120777},
  });
  Listing listing = ListRar(archive);
  ExpectEntries(listing, {{"same.txt", Kind::kFile, 3},
                          {"same.txt", Kind::kFile, 4},
                          {"dir/inner.txt", Kind::kFile, 5},
                          {"dir", Kind::kDirectory, 0},
                          {"locked.txt", Kind::kFile, 4},
                          {"ab\xe2\x82\xac.txt", Kind::kFile, 1},
                          {"\xc3\x84\xc3\xa9", Kind::kFile, 1},
                          {"\xc3\xbc" "tf8.txt", Kind::kFile, 1},
                          {"huge.bin", Kind::kFile, 1ull << 32},
                          {"link", Kind::kLink, 6}});
  EXPECT_FALSE(listing.multi_volume);
  // The entries are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(listing.entries.size(), 10u);
  EXPECT_TRUE(listing.entries[4].encrypted);
  EXPECT_FALSE(listing.entries[1].encrypted);
  EXPECT_EQ(listing.entries[1].crc32, Crc32(View("two!")));
  EXPECT_EQ(listing.entries[1].dos_time, 0x1CCF6000u);
  EXPECT_EQ(listing.entries[3].attributes, 0x10);
}

// Each case sets one of the four signs and leaves the others at 0, so every sign must be enough by
// itself. Such an archive still lists without an error; multi_volume is what tells the caller.
TEST(RarListing, Rar4Volumes) {
  struct Case {
    const char* name;
    std::uint16_t archive_flags, file_flags, end_flags;
  };
  const Case cases[] = {
      {"archive header says volume", 0x0001, 0, 0},
      {"file continues in the next volume", 0, 0x0002, 0},
      {"file began in the previous volume", 0, 0x0001, 0},
      {"end block says another volume follows", 0, 0, 0x0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing listing = ListRar(Rar4({{"part.bin", "piece", c.file_flags}}, c.archive_flags, c.end_flags));
    ASSERT_TRUE(listing.ok()) << listing.error;
    EXPECT_TRUE(listing.multi_volume);
  }
}

// RAR 2 archives hold comments inside the archive and file headers, outside
// what the header check covers; the comment must not make them damaged.
// A comment block of RAR 1.5 and 2 holding text stored: its header, the
// unpacked size, version 15, method 0x30 and the CRC of the text.
Bytes StoredCommentBlock(std::string_view text) {
  // The first two bytes, the place of the block's own header check, stay 0, and the listing has to
  // succeed all the same. The CRC over the text is the one that counts.
  Bytes block = {0, 0, 0x75, 0, 0};
  // Thirteen bytes of header and the text: "about a.txt" has 11 characters and makes a block of
  // 24.
  Put16(block, static_cast<std::uint16_t>(13 + text.size()));
  Put16(block, static_cast<std::uint16_t>(text.size()));
  block.push_back(15);
  block.push_back(0x30);
  Put16(block, static_cast<std::uint16_t>(Crc32(View(text))));
  block.insert(block.end(), text.begin(), text.end());
  return block;
}

// Takes a plain archive apart, puts comment blocks at the end of its archive and file headers, and
// joins the pieces again. The result must list as before with the comments attached, and damage
// must be found by whichever check covers the damaged bytes.
TEST(RarListing, Rar2CommentsInsideHeaders) {
  // Works on its own copy of a header. The flag and the new size lie in the part the check covers,
  // so they are set before the CRC is taken. covered is the header's length before the comment was
  // added, which keeps the comment out of the check.
  auto with_comment = [](Bytes block, std::size_t covered, std::uint16_t comment_flag, const Bytes& comment) {
    block[3] = static_cast<std::uint8_t>(block[3] | comment_flag);
    block.insert(block.end(), comment.begin(), comment.end());
    const std::uint16_t size = static_cast<std::uint16_t>(block.size());
    // Low byte first: an archive header of 13 with a comment block of 32 becomes 45, stored as
    // 0x2D 0x00.
    block[5] = static_cast<std::uint8_t>(size);
    block[6] = static_cast<std::uint8_t>(size >> 8);
    // Starts at 2 to leave out the check field itself.
    const std::uint32_t crc = Crc32(ByteView(block).subspan(2, covered - 2));
    block[0] = static_cast<std::uint8_t>(crc);
    block[1] = static_cast<std::uint8_t>(crc >> 8);
    return block;
  };
  // These 62 bytes are what build cuts at 7, 20 and 57; there is no end block.
  const Bytes plain = Rar4({{"a.txt", "alpha"}}, 0, std::nullopt);
  auto build = [&](const Bytes& archive_comment, const Bytes& file_comment) {
    // Marker (7), archive header (13), file header (32 + 5), data (5).
    Bytes archive(plain.begin(), plain.begin() + 7);
    Append(archive, with_comment(Bytes(plain.begin() + 7, plain.begin() + 20), 13, 0x0002, archive_comment));
    Append(archive, with_comment(Bytes(plain.begin() + 20, plain.begin() + 57), 37, 0x0008, file_comment));
    archive.insert(archive.end(), plain.begin() + 57, plain.end());
    return archive;
  };
  Bytes archive = build(StoredCommentBlock("about the archive\r\n"), StoredCommentBlock("about a.txt"));
  Listing listing = ListRar(archive);
  ExpectEntries(listing, {{"a.txt", Kind::kFile, 5}});
  EXPECT_EQ(listing.comment.text, "about the archive\r\n");
  EXPECT_EQ(listing.entries[0].comment.text, "about a.txt");
  // The fields in front of the comment stay checked: a changed name is damage.
  const std::size_t name_at = 7 + 13 + 13 + 19 + 32;
  // The sum is 84: marker, archive header, header of the comment block, its 19 bytes of text,
  // fixed part of the file header. The assertion keeps a changed layout from quietly damaging some
  // other byte.
  ASSERT_EQ(archive[name_at], 'a');
  archive[name_at] = 'b';
  EXPECT_FALSE(ListRar(archive).ok());
  // The comment's own CRC vouches for it, as the header's does not; a packed
  // comment is known by its size and CRC only.
  Bytes damaged = StoredCommentBlock("about a.txt");
  // Alters the text after its CRC was stored. The header check does not reach this byte, so the
  // error has to come from the comment's own CRC.
  damaged.back() ^= 1;
  EXPECT_EQ(ListRar(build(StoredCommentBlock("x"), damaged)).error, "damaged RAR comment of a.txt");
  Bytes packed = StoredCommentBlock("0123456789");
  // Byte 10 is the method. With 0x34 in place of 0x30 the ten characters count as packed, and the
  // listing gives the size and CRC from the block's fields.
  packed[10] = 0x34;
  listing = ListRar(build(packed, StoredCommentBlock("")));
  ASSERT_TRUE(listing.ok()) << listing.error;
  EXPECT_TRUE(listing.comment.packed);
  EXPECT_EQ(listing.comment.size, 10u);
  EXPECT_EQ(listing.comment.crc, Crc32(View("0123456789")) & 0xFFFF);
  // A stored comment of no characters counts as none.
  EXPECT_FALSE(listing.entries[0].comment.present());
}

// The comments of real archives: RAR 1.5 and 2.02 keep a packed archive
// comment in the archive header and stored file comments in the file
// headers; RAR 3 keeps all of them packed as "CMT" service data, the
// archive's in front of the files, each file's behind its header.
TEST(RarListing, CommentsOfTheSamples) {
  // Each row fills either stored or packed, one value per member, and whether stored is empty
  // tells the loop which kind to expect.
  struct Case {
    const char* file;
    std::uint64_t archive_size;
    std::uint32_t archive_crc;
    // The width of the archive comment's check value: true for the 16-bit one of comments inside
    // headers, false for the CRC-32 of service data.
    bool crc16;
    std::vector<std::string> stored;  // the stored file comments, in order
    std::vector<std::uint32_t> packed;  // else the packed ones' CRC-32s
  };
  const Case cases[] = {
      {"rarfile_rar15-comment.rar", 16, 0xD0F2, true, {"file1comment -----", "file2comment -----"}, {}},
      {"rarfile_rar202-comment-nopsw.rar", 10, 0x50EE, true, {"file1comment", "file2comment"}, {}},
      {"rarfile_rar3-comment-plain.rar", 11, 0x75EC50BC, false, {}, {0x106F3F48, 0x02DA90A6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = ReadSample(std::string("field/RAR/") + c.file);
    if (!bytes) GTEST_SKIP() << "samples missing";
    Listing listing = ListRar(*bytes);
    ASSERT_TRUE(listing.ok()) << listing.error;
    EXPECT_TRUE(listing.comment.packed);
    EXPECT_EQ(listing.comment.size, c.archive_size);
    EXPECT_EQ(listing.comment.crc, c.archive_crc);
    EXPECT_EQ(listing.comment.crc16, c.crc16);
    // The filled vector of each row has two values, which the loop below indexes together with the
    // entries.
    ASSERT_EQ(listing.entries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const ListedComment& comment = listing.entries[i].comment;
      if (!c.stored.empty()) {
        EXPECT_FALSE(comment.packed);
        EXPECT_EQ(comment.text, c.stored[i]);
      } else {
        EXPECT_TRUE(comment.packed);
        EXPECT_EQ(comment.crc, c.packed[i]);
      }
    }
  }
}

// A member of 3 GiB is listed by reading its headers alone: the lister
// seeks over the data.
TEST(RarListing, SeeksOverTheData) {
  // 3 GiB is 3221225472, which still fits in 32 bits, so no high size fields are needed.
  constexpr std::uint32_t kHuge = 0xC0000000;
  const std::string name = "big.bin";
  SparseArchive rar;
  rar.front = Marker4();
  Append(rar.front, Block4(0x73, 0, Bytes(6, 0)));
  // The same field order as in Rar4, written out here because Rar4 would need the 3 GiB of data in
  // memory.
  Bytes fields;
  for (std::uint32_t v : {kHuge, kHuge}) Put32(fields, v);
  fields.push_back(2);
  Put32(fields, 0x12345678);
  Put32(fields, 0x1CCF6000);
  fields.push_back(20);
  fields.push_back(0x30);
  Put16(fields, static_cast<std::uint16_t>(name.size()));
  Put32(fields, 0x20);
  fields.insert(fields.end(), name.begin(), name.end());
  Append(rar.front, Block4(0x74, 0x8000, fields));
  // As long as the packed size in the header, so that the end block starts just where the data
  // ends.
  rar.gap = kHuge;
  rar.back = Block4(0x7B, 0, {});
  std::uint64_t given = 0;
  Listing listing = ListRar(rar.Reader(&given), rar.size());
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].size, kHuge);
  // given collects how many bytes the reader handed out; less than 2 MiB of 3 GiB shows that the
  // data was passed over.
  EXPECT_LT(given, 2u << 20);
  given = 0;
  SparseArchive cut = rar;
  // One byte short, the data claimed by the header runs into the end block. That must be found
  // without reading the data, too.
  cut.gap -= 1;
  EXPECT_FALSE(ListRar(cut.Reader(&given), cut.size()).ok());
  EXPECT_LT(given, 2u << 20);
}

// The old-style subblock of RAR 2 checks its header and data together; a
// check over the header alone, or damage in the data, fails.
TEST(RarListing, Rar2SubblockCheckCoversItsData) {
  const Bytes plain = Rar4({{"a.txt", "alpha"}});
  const Bytes owner = {'r', 'o', 'o', 't', 'w', 'h', 'e', 'e', 'l'};
  auto archive_with = [&](bool data_covered) {
    // Type 0x77, flags 0x8000 and a size of 18: 2 bytes of check, these 5, 4 for the data length
    // and 7 more. Among those 7, the 4 and the 5 are the lengths of "root" and "wheel", which
    // stand in the data without a separator.
    Bytes head = {0x77, 0x00, 0x80, 18, 0};
    Put32(head, static_cast<std::uint32_t>(owner.size()));
    for (std::uint8_t b : {0x01, 0x01, 0x00, 0x04, 0x00, 0x05, 0x00}) head.push_back(b);
    // The one difference between the two archives is whether the check runs on over the data;
    // layout and sizes are the same.
    Bytes covered = head;
    if (data_covered) Append(covered, owner);
    Bytes block;
    Put16(block, static_cast<std::uint16_t>(Crc32(covered)));
    Append(block, head);
    Append(block, owner);
    // In front of the end-of-archive block, as RAR 2 writes it after the file.
    Bytes archive(plain.begin(), plain.end() - 7);
    // This cut and the one below rely on the end block being 7 bytes long, a header without
    // fields.
    Append(archive, block);
    archive.insert(archive.end(), plain.end() - 7, plain.end());
    return archive;
  };
  ExpectEntries(ListRar(archive_with(true)), {{"a.txt", Kind::kFile, 5}});
  EXPECT_EQ(ListRar(archive_with(false)).error, "RAR header CRC mismatch");
  // Starts from the archive that lists correctly and turns the "l" into "L", so the mismatch comes
  // from the data and not from the header.
  Bytes damaged = archive_with(true);
  damaged[damaged.size() - 7 - 1] ^= 0x20;  // the owner's last byte
  EXPECT_EQ(ListRar(damaged).error, "RAR header CRC mismatch");

  // Comes last, so that a missing sample skips this part after the built archives have been
  // checked.
  auto sample = ReadSample("field/RAR/rarfile_rar2-unix-owner.rar");
  if (!sample) GTEST_SKIP() << "samples missing";
  ExpectEntries(ListRar(*sample), {{"file.txt", Kind::kFile, 4}});
}

// Seven bits to a byte, lowest first, with the top bit set while more follow: 300 gives 0xAC 0x02.
// The loop body runs before its condition, so 0 still gives one byte.
Bytes Vint(std::uint64_t value) {
  Bytes out;
  do {
    std::uint8_t b = value & 0x7F;
    value >>= 7;
    out.push_back(value ? (b | 0x80) : b);
  } while (value);
  return out;
}

// A RAR 5 header: CRC-32, size, then the header's own fields.
Bytes Header5(const Bytes& body) {
  // The size counts the body alone, while the CRC covers the size and the body. The 3 body bytes
  // of the main header make a header of 8: 4 + 1 + 3.
  Bytes sized = Vint(body.size());
  Append(sized, body);
  Bytes out;
  Put32(out, Crc32(sized));
  Append(out, sized);
  return out;
}

// One header with its data for Rar5, a file unless type says otherwise. The tests fill it by
// position, so the order of the fields is part of its use.
struct Rar5File {
  std::string name;
  std::string data;
  // Decides which optional fields Rar5 writes: 0x02 a Unix time, 0x04 a CRC-32. 0x01 marks a
  // directory and adds no field.
  std::uint64_t file_flags = 0x04;  // CRC-32 present
  // 0 is Windows with DOS attributes, 1 is Unix with a file mode.
  std::uint64_t host = 1;
  std::uint64_t attributes = 0100644;
  Bytes extra = {};  // whole extra records
  // Joined to the 0x01 and 0x02 that Rar5 sets for extra records and data; the volume test passes
  // 0x08 and 0x10 here.
  std::uint64_t header_flags = 0;
  std::uint64_t type = 2;         // 3: a service header
  std::uint64_t compression = 0;  // the method in bits 7 to 9, 0 storing
};

// The size counts the type and the fields but not itself: a time record with 9 bytes of fields
// starts with 10.
Bytes Record(std::uint64_t type, const Bytes& fields) {
  Bytes body = Vint(type);
  Append(body, fields);
  Bytes out = Vint(body.size());
  Append(out, body);
  return out;
}

// Lays out the marker, the main header, each file or service header with its data, then the end
// header unless end is false. A reader knows from the flags alone which optional fields are there,
// so each flag and its field have to be written together.
Bytes Rar5(const std::vector<Rar5File>& files, std::uint64_t archive_flags = 0, bool end = true, std::uint64_t end_flags = 0) {
  Bytes out = Marker5();
  Bytes main = Vint(1);
  Append(main, Vint(0));
  Append(main, Vint(archive_flags));
  Append(out, Header5(main));
  for (const Rar5File& f : files) {
    Bytes body = Vint(f.type);
    // 0x02 is set even for a member without data, whose data size is then written as 0. 0x01 must
    // go with the size of the extra records, or a reader would take the data size for it.
    std::uint64_t flags = f.header_flags | 0x02 | (f.extra.empty() ? 0 : 0x01);
    Append(body, Vint(flags));
    if (!f.extra.empty()) Append(body, Vint(f.extra.size()));
    Append(body, Vint(f.data.size()));
    Append(body, Vint(f.file_flags));
    // The unpacked size equals the data size even for a member marked as packed, since nothing
    // here compresses.
    Append(body, Vint(f.data.size()));
    Append(body, Vint(f.attributes));
    if (f.file_flags & 0x02) Put32(body, 771681600);
    if (f.file_flags & 0x04) Put32(body, Crc32(View(f.data)));
    Append(body, Vint(f.compression));
    Append(body, Vint(f.host));
    Append(body, Vint(f.name.size()));
    body.insert(body.end(), f.name.begin(), f.name.end());
    // The extra records close the header and lie under its CRC; the data comes after and does not.
    Append(body, f.extra);
    Append(out, Header5(body));
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  if (end) {
    Bytes tail = Vint(5);
    Append(tail, Vint(0));
    Append(tail, Vint(end_flags));
    Append(out, Header5(tail));
  }
  return out;
}

// The archive comment of RAR 5 is the data of the service header "CMT",
// stored or packed; other service data is no comment.
TEST(RarListing, Rar5Comment) {
  const std::string text = "about the archive\r\n";
  // Type 3 makes this and the next one service headers. Neither may show up among the entries, and
  // the name decides which of them is the comment.
  Rar5File comment{"CMT", text, 0x04, 1, 0, {}, 0, 3};
  Rar5File other{"ACL", "not a comment", 0x04, 1, 0, {}, 0, 3};
  Listing listing = ListRar(Rar5({comment, other, {"a.txt", "alpha"}}));
  ExpectEntries(listing, {{"a.txt", Kind::kFile, 5}});
  EXPECT_EQ(listing.comment.text, text);
  EXPECT_FALSE(listing.comment.packed);

  Rar5File packed = comment;
  // Sets method 3 in bits 7 to 9, which is 0x180. The data stays plain text, so the listing must
  // succeed without unpacking it.
  packed.compression = 3 << 7;
  listing = ListRar(Rar5({packed, {"a.txt", "alpha"}}));
  ASSERT_TRUE(listing.ok()) << listing.error;
  EXPECT_TRUE(listing.comment.packed);
  EXPECT_EQ(listing.comment.size, text.size());
  EXPECT_EQ(listing.comment.crc, Crc32(View(text)));

  // A stored comment whose CRC does not match is damage, not a comment.
  Bytes damaged = Rar5({comment, {"a.txt", "alpha"}});
  const std::size_t at = std::string(damaged.begin(), damaged.end()).find("about");
  ASSERT_NE(at, std::string::npos);
  // Changes the data after its CRC was stored. The header's own CRC does not cover the data, so
  // the header still checks out and the comment is what fails.
  damaged[at] = 'A';
  EXPECT_EQ(ListRar(damaged).error, "damaged RAR comment");
}

TEST(RarListing, Rar5Entries) {
  // 1994-06-15 12:00 UTC in 100-ns ticks since 1601.
  const std::uint64_t ticks = (771681600ull + 11644473600ull) * 10000000ull;
  // Flag 0x02 announces a modification time, and the absent 0x01 says that it is in Windows ticks,
  // not Unix seconds. The low half goes first.
  Bytes times = Vint(0x02);
  Put32(times, static_cast<std::uint32_t>(ticks));
  Put32(times, static_cast<std::uint32_t>(ticks >> 32));
  // Link type 1, a Unix symbolic link, then flags 0 and the target behind its length.
  Bytes link = Vint(1);
  Append(link, Vint(0));
  Append(link, Vint(6));
  for (char c : std::string("target")) link.push_back(static_cast<std::uint8_t>(c));
  // A hard link (4) and a file copy (5): files that store no data.
  auto reference = [](std::uint64_t kind, const std::string& target) {
    Bytes fields = Vint(kind);
    Append(fields, Vint(0));
    Append(fields, Vint(target.size()));
    fields.insert(fields.end(), target.begin(), target.end());
    return fields;
  };

  // Two members carry the same moment by different routes, "two!" in the header's own field and
  // "inner" in an extra record, and both must come out as the same DOS time. The link has file
  // flags 0 and so no CRC, while the hard link and the copy do carry a CRC field, which the
  // listing must leave out.
  const Bytes archive = Rar5({
      {"same.txt", "one"},
      {"same.txt", "two!", 0x04 | 0x02},
      {"dir/\xc3\xbc.txt", "inner", 0x04, 0, 0x20, Record(3, times)},
      {"dir", "", 0x01, 0, 0x10},
      {"locked.txt", "xxxx", 0x04, 1, 0100644, Record(1, Bytes(20, 0))},
      {"link", "", 0, 1, 0120777, Record(5, link)},
      {"hard", "", 0x04, 1, 0100644, Record(5, reference(4, "same.txt"))},
      {"copy", "", 0x04, 0, 0x20, Record(5, reference(5, "dir/\xc3\xbc.txt"))},
  });
  Listing listing = ListRar(archive);
  ExpectEntries(listing, {{"same.txt", Kind::kFile, 3},
                          {"same.txt", Kind::kFile, 4},
                          {"dir/\xc3\xbc.txt", Kind::kFile, 5},
                          {"dir", Kind::kDirectory, 0},
                          {"locked.txt", Kind::kFile, 4},
                          {"link", Kind::kLink, 0},
                          {"hard", Kind::kFile, 0},
                          {"copy", Kind::kFile, 0}});
  EXPECT_FALSE(listing.multi_volume);
  ASSERT_EQ(listing.entries.size(), 8u);
  EXPECT_EQ(listing.entries[1].crc32, Crc32(View("two!")));
  EXPECT_EQ(listing.entries[1].dos_time, DosTimeFromUnix(771681600));
  EXPECT_EQ(listing.entries[2].dos_time, DosTimeFromUnix(771681600));
  EXPECT_EQ(listing.entries[2].attributes, 0x20);
  EXPECT_EQ(listing.entries[3].attributes, 0x10);
  EXPECT_TRUE(listing.entries[4].encrypted);
  EXPECT_FALSE(listing.entries[0].encrypted);
  EXPECT_EQ(listing.entries[5].target, "target");
  EXPECT_FALSE(listing.entries[5].crc32.has_value());
  // A symbolic link has a target as well, but is not a reference, a member that takes its contents
  // from another one.
  EXPECT_FALSE(listing.entries[5].reference);
  EXPECT_TRUE(listing.entries[6].reference);
  EXPECT_EQ(listing.entries[6].target, "same.txt");
  EXPECT_FALSE(listing.entries[6].crc32.has_value()) << "a reference's CRC field is no CRC of its data";
  EXPECT_TRUE(listing.entries[7].reference);
  EXPECT_EQ(listing.entries[7].target, "dir/\xc3\xbc.txt");
  EXPECT_FALSE(listing.entries[0].reference);
}

// Sets one sign at a time, as Rar4Volumes does. The data of the fixture is complete, so the answer
// has to come from the flag.
TEST(RarListing, Rar5Volumes) {
  struct Case {
    const char* name;
    std::uint64_t archive_flags, header_flags, end_flags;
  };
  const Case cases[] = {
      {"main header says volume", 0x01, 0, 0},
      {"data continues in the next volume", 0, 0x10, 0},
      {"data continues from the previous volume", 0, 0x08, 0},
      {"end header says not the last volume", 0, 0, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rar5File part{"part.bin", "piece"};
    part.header_flags = c.header_flags;
    Listing listing = ListRar(Rar5({part}, c.archive_flags, true, c.end_flags));
    ASSERT_TRUE(listing.ok()) << listing.error;
    EXPECT_TRUE(listing.multi_volume);
  }
}

TEST(RarListing, DamageIsAnError) {
  // 300 bytes of data put offset 100 inside the first member, whose data starts at 59 in the RAR 4
  // archive and at 45 in the RAR 5 one. Offset 30 is in the first file header of both, which
  // starts at 20 and at 16.
  const Bytes rar4 = Rar4({{"one.txt", std::string(300, 'a')}, {"two.txt", "b"}});
  const Bytes rar5 = Rar5({{"one.txt", std::string(300, 'a')}, {"two.txt", "b"}});
  // Both must list before damage is done, or the failures below would prove nothing.
  ASSERT_TRUE(ListRar(rar4).ok());
  ASSERT_TRUE(ListRar(rar5).ok());
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  Bytes encrypted_headers = Marker5();
  {
    // Header type 4 announces that the headers after it are encrypted.
    Bytes body = Vint(4);
    Append(body, Vint(0));
    Append(body, Bytes(20, 0));
    Append(encrypted_headers, Header5(body));
  }
  Bytes endless_vint = Marker5();
  // Four bytes for the CRC, then a size whose bytes all have the top bit set; ten of them already
  // carry 70 bits.
  Append(endless_vint, Bytes(4, 0));
  Append(endless_vint, Bytes(20, 0xFF));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"RAR 4 cut inside member data", Bytes(rar4.begin(), rar4.begin() + 100)},
      {"RAR 4 cut inside a block header", Bytes(rar4.begin(), rar4.begin() + 25)},
      {"RAR 4 header check wrong", flipped(rar4, 30)},
      {"RAR 4 headers encrypted", Rar4({{"a", "b"}}, 0x0080)},
      {"RAR 5 cut inside member data", Bytes(rar5.begin(), rar5.begin() + 100)},
      {"RAR 5 end header missing", Rar5({{"a", "b"}}, 0, false)},
      {"RAR 5 header CRC wrong", flipped(rar5, 30)},
      {"RAR 5 headers encrypted", encrypted_headers},
      {"RAR 5 size past 64 bits", endless_vint},
      {"damaged marker", flipped(rar4, 3)},
      {"RAR 1.4", Bytes{'R', 'E', '~', '^', 0, 0, 0}},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing listing = ListRar(c.bytes);
    EXPECT_FALSE(listing.ok());
    // Members read before the damage was met must not be handed out: with the end header missing
    // the one member is whole, yet no entry may remain.
    EXPECT_TRUE(listing.entries.empty());
  }
}

TEST(RarListing, SelfExtractingStub) {
  Bytes archive = Rar5({{"a.txt", "alpha"}});
  Bytes stub = {'M', 'Z'};
  // Fills the stub with the marker's first letter, so a search for the marker meets 898 false
  // starts, the last directly in front of the real one.
  stub.resize(900, 'R');
  archive.insert(archive.begin(), stub.begin(), stub.end());
  ExpectStubInFront(ListRar(archive), 900);
}

// The blocks from the marker to the end block must make up the whole file.
TEST(RarListing, EveryByteIsAccountedFor) {
  auto error_of = [](ByteView archive) { return ListRar(archive).error; };
  for (const char* file : {"RAR/test_read_format_rar.rar", "RAR/test_read_format_rar2_v20.rar",
                           "RAR/test_read_format_rar5_multiple_files.rar", "RAR/test_read_format_rar_windows.rar"}) {
    auto bytes = ReadSample(file);
    if (!bytes) GTEST_SKIP() << "samples missing";
    // RAR 2.0 wrote no end block.
    ExpectEveryByteAccountedFor(file, *bytes, error_of, std::string_view(file).find("rar2") == std::string_view::npos);
  }
  // Both built archives end in an end block, so the last argument, which the loop sets from that,
  // is left at its default.
  ExpectEveryByteAccountedFor("RAR 4", Rar4({{"a.txt", "alpha"}}), error_of);
  ExpectEveryByteAccountedFor("RAR 5", Rar5({{"a.txt", "alpha"}}), error_of);
}

TEST(RarListing, SurvivesMutation) {
  // 0x01 and 0x02 together: a modification time in Unix seconds, four bytes long, the other form
  // of the record that Rar5Entries builds with ticks.
  Bytes unix_time = Vint(0x03);
  Put32(unix_time, 771681600);
  // The built inputs contain a coded name and an extra record, where lengths and counts inside the
  // header steer the reading.
  std::vector<Bytes> inputs = {
      Rar4({{"a.txt", "alpha"}, {std::string("ab?.txt\0", 8) + std::string("\x20\xDC\x00\xAC\x02", 5), "e", 0x0200}}),
      Rar5({{"a.txt", "alpha", 0x06, 1, 0100644, Record(3, unix_time)}, {"d", "", 0x01}}),
  };
  // Samples are added when they exist; without them the test runs on the two built archives alone.
  for (const char* file : {"RAR/test_read_format_rar.rar", "RAR/test_read_format_rar5_multiple_files.rar"})
    if (auto bytes = ReadSample(file)) inputs.push_back(*bytes);
  for (const Bytes& input : inputs)
    MutateAndRead(input, [](ByteView b) { return ListAsRead(ListRar, b); }, 20000);
}

}  // namespace
}  // namespace codec
