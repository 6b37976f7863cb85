// Comments written into archives that Debian's zip and arj made: the tools
// themselves read them back, the members stay intact, and what a format
// cannot hold is refused by name.
#include "archiver/comment_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archiver/files.h"
#include "archiver/runtime.h"

namespace archiver {
namespace {

namespace fs = std::filesystem;

// Packs a small tree with the real zip and arj, puts comments into the archives with
// StoreZipComments or StoreArjComments, and has unzip, zipnote and arj read the result. SetUp
// builds the tree anew for each test and TearDown removes it; Tool runs its commands inside that
// tree, so the member names are relative to it. Read and Write pass whole files as byte strings,
// so that archives can be compared byte for byte. The ZIP function changes its archive in place,
// while the ARJ one leaves its source and writes a second file.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class CommentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "comment-store-XXXXXX").string();
    // mkdtemp puts the real name over the X's in pattern, so scratch_ is set only afterwards. If
    // it fails, scratch_ stays empty, and RemoveTree in TearDown refuses an empty path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    fs::create_directories(At("tree/sub dir"));
    Write(At("tree/A.TXT"), "hello\n");
    // 100003 bytes under a name with a space, pattern brackets and UTF-8.
    Write(At("tree/sub dir/[b] \xC3\xBC.txt"), std::string(100000, 'x') + "end");
    Write(At("tree/-dash"), "");
  }
  void TearDown() override { RemoveTree(scratch_); }
  std::string At(const std::string& relative) const { return scratch_ + "/" + relative; }
  // Runs a tool in the tree; its output.
  std::string Tool(const std::vector<std::string>& argv) {
    // Qualified, since a plain Run in here would name the member of ::testing::Test.
    ToolRun run = archiver::Run(argv, At("tree"));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do.
    EXPECT_TRUE(run.ok()) << Describe(argv[0], run) << run.output;
    return run.output;
  }
  std::string scratch_;
};

// Text, so that the tools show it as it is; other bytes are stored as they
// are too (the raw bytes below).
const FileComments kFileComments = {
    {"A.TXT", "first line\nsecond line"},
    {"sub dir", "of a directory"},
    {"sub dir/[b] \xC3\xBC.txt", "name of every kind"},
};
// Nine bytes, none of them 0, as ARJ refuses a 0 byte; the ARJ test stores this comment too.
const std::string kRawComment("\xFF\x01\r\n\x1A raw", 9);

TEST_F(CommentStoreTest, ZipToolsReadTheCommentsBack) {
  const struct {
    const char* name;
    std::vector<std::string> options;
  } kCases[] = {{"plain", {}}, {"zip64 end records", {"-fz"}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string zip = At(std::string(c.name) + ".zip");
    std::vector<std::string> argv = {"/usr/bin/zip", "-q", "-r", "-y", "-nw"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // The "./" keeps zip from reading "-dash" as an option; the stored name comes out without it.
    argv.insert(argv.end(), {zip, "./A.TXT", "./sub dir", "./-dash"});
    Tool(argv);
    ASSERT_EQ(StoreZipComments(zip, "archive comment\nline 2", kFileComments), "");
    Tool({"/usr/bin/unzip", "-tq", zip});
    EXPECT_EQ(Tool({"/usr/bin/unzip", "-z", zip}), "Archive:  " + zip + "\narchive comment\nline 2\n");
    // zipnote shows every member, a comment below the name it belongs to.
    std::string note = Tool({"/usr/bin/zipnote", zip});
    for (const auto& [name, comment] : kFileComments) {
      // ZIP marks a directory by a trailing "/", which names in FileComments lack, so it is put
      // back for the comparison.
      std::string stored = name == "sub dir" ? name + "/" : name;
      EXPECT_NE(note.find("@ " + stored + "\n" + comment + "\n@ (comment above this line)"), std::string::npos)
          << name << "\n" << note;
    }
    EXPECT_NE(note.find("@ -dash\n@ (comment above this line)"), std::string::npos) << note;
    ASSERT_EQ(StoreZipComments(zip, kRawComment, {{"-dash", kRawComment}}), "");
    Tool({"/usr/bin/unzip", "-tq", zip});
    const std::string bytes = Read(zip);
    // The archive comment is the last field of a ZIP file. This one has 9 bytes where the one
    // before had 22, so bytes left over from the longer file would show here.
    EXPECT_EQ(bytes.substr(bytes.size() - kRawComment.size()), kRawComment);
    // The file comment stands in the central directory, before the end.
    EXPECT_LT(bytes.find(kRawComment), bytes.size() - kRawComment.size());
    // Written anew over comments already there, the directory shrinks again.
    const std::string commented = Read(zip);
    ASSERT_EQ(StoreZipComments(zip, "", {}), "");
    EXPECT_LT(Read(zip).size(), commented.size());
    EXPECT_EQ(Tool({"/usr/bin/zipnote", zip}).find("first line"), std::string::npos);
    Tool({"/usr/bin/unzip", "-tq", zip});
  }
}

TEST_F(CommentStoreTest, ZipRefusesWhatItCannotHold) {
  const std::string zip = At("t.zip");
  Tool({"/usr/bin/zip", "-q", "-r", zip, "./A.TXT"});
  const std::string before = Read(zip);
  // ZIP keeps comment lengths in 16 bits, so 65536 is the first length that does not fit. Readers
  // search for the end record by its signature, so a comment with those bytes could be taken for
  // the record itself.
  const struct {
    const char* name;
    std::string archive;
    FileComments files;
    const char* line;
  } kCases[] = {
      {"no such member", "", {{"B.TXT", "x"}}, "ZIP cannot hold the comment of B.TXT: the archive holds no such member"},
      {"a long file comment", "", {{"A.TXT", std::string(65536, 'c')}},
       "ZIP cannot hold the comment of A.TXT: it is longer than 65535 bytes"},
      {"a long archive comment", std::string(65536, 'c'), {},
       "ZIP cannot hold the archive comment: it is longer than 65535 bytes"},
      {"an end signature", std::string("see PK\x05\x06 here"), {},
       "ZIP cannot hold the archive comment: it holds an end record's signature"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StoreZipComments(zip, c.archive, c.files), c.line);
    // The archive is rewritten in place, so a refusal has to come before the first byte is
    // changed.
    EXPECT_EQ(Read(zip), before);
  }
  // Longer than the 22 bytes of an end record without a comment, so its size alone does not rule
  // one out.
  Write(At("junk.zip"), "not a zip at all, long enough to hold no end record");
  EXPECT_NE(StoreZipComments(At("junk.zip"), "x", {}).find("no end record"), std::string::npos);
}

TEST_F(CommentStoreTest, ArjReadsTheCommentsBackAndTheMembersStayIntact) {
  const std::string arj = At("t.arj");
  // As the arj command packs: DOS stamps, empty directories, the tree whole.
  Tool({"/usr/bin/arj", "a", "-y", "-+", "-a1", "-2d", "-jm", "-r", arj});
  const FileComments comments = {{"A.TXT", "first line\nsecond line"}, {"sub dir", "of a directory"},
                                 {"sub dir/[b] \xC3\xBC.txt", "name of every kind"}, {"-dash", kRawComment}};
  const std::string commented = At("c.arj");
  ASSERT_EQ(StoreArjComments(arj, commented, "archive comment", comments), "");
  Tool({"/usr/bin/arj", "t", "-y", "-+", commented});
  const std::string listing = Tool({"/usr/bin/arj", "v", "-y", "-+", commented});
  EXPECT_NE(listing.find("archive comment"), std::string::npos) << listing;
  for (const auto& [name, comment] : comments) {
    // Control bytes do not come through a listing unchanged; this comment is looked for in the
    // archive's bytes below.
    if (comment == kRawComment) continue;
    EXPECT_NE(listing.find(name + "\n" + comment + "\n"), std::string::npos) << name << "\n" << listing;
  }
  fs::create_directories(At("out"));
  // Not through Tool, which would unpack over the tree that the results are compared with.
  ToolRun run = archiver::Run({"/usr/bin/arj", "x", "-y", "-+", commented}, At("out"));
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_EQ(Read(At("out/sub dir/[b] \xC3\xBC.txt")), Read(At("tree/sub dir/[b] \xC3\xBC.txt")));
  EXPECT_EQ(Read(At("out/A.TXT")), "hello\n");
  // An ARJ header holds name and comment as adjoining strings, each ended by a 0 byte. The
  // explicit lengths keep those zeros: "-dash" and its 0 make 6.
  EXPECT_NE(Read(commented).find(std::string("-dash\0", 6) + kRawComment + std::string("\0", 1)), std::string::npos);

  // Comments taken out again give the bytes arj wrote.
  ASSERT_EQ(StoreArjComments(commented, At("again.arj"), "", {}), "");
  EXPECT_EQ(Read(At("again.arj")), Read(arj));
}

TEST_F(CommentStoreTest, ArjRefusesWhatItCannotHold) {
  const std::string arj = At("t.arj");
  Tool({"/usr/bin/arj", "a", "-y", "-+", "-2d", arj, "A.TXT"});
  // 2049 is one byte past the limit named in the message. A 0 byte would end the comment early in
  // the header.
  const struct {
    const char* name;
    std::string archive;
    FileComments files;
    const char* line;
  } kCases[] = {
      {"no such member", "", {{"B.TXT", "x"}}, "ARJ cannot hold the comment of B.TXT: the archive holds no such member"},
      {"a 0 byte", "", {{"A.TXT", std::string("a\0b", 3)}}, "ARJ cannot hold the comment of A.TXT: it holds a 0 byte"},
      {"a long archive comment", std::string(2049, 'c'), {},
       "ARJ cannot hold the archive comment: it is longer than 2048 bytes"},
      {"a long file comment", "", {{"A.TXT", std::string(2049, 'c')}},
       "ARJ cannot hold the comment of A.TXT: it is longer than 2048 bytes"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets an output of its own, new1.arj to new4.arj, so no file from an earlier case
    // is in the way.
    EXPECT_EQ(StoreArjComments(arj, At("new" + std::to_string(++n) + ".arj"), c.archive, c.files), c.line);
  }
  Write(At("junk.arj"), "no ARJ");
  EXPECT_NE(StoreArjComments(At("junk.arj"), At("junk2.arj"), "", {}).find("a header missing"), std::string::npos);
}

// The archive is the tool's, yet it is read as input: damaged, it gives an
// error or a rewrite, never a crash or a read beyond what it holds.
TEST_F(CommentStoreTest, SurviveDamagedArchives) {
  Tool({"/usr/bin/zip", "-q", "-r", At("t.zip"), "./A.TXT", "./sub dir"});
  Tool({"/usr/bin/arj", "a", "-y", "-+", "-2d", "-r", At("t.arj")});
  const std::string zip = Read(At("t.zip")), arj = Read(At("t.arj"));
  // A fixed seed gives the same run of random numbers each time.
  std::mt19937 random(1);
  // Takes its bytes by value, so each round damages a fresh copy. The round picks the kind of
  // damage: 0 flips bits, 1 cuts the end off, 2 overwrites a stretch.
  auto damaged = [&](std::string bytes, int round) {
    // A number from 0 to n - 1; for n == 0 it is 0, since the remainder by 0 is undefined.
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
    switch (round % 3) {
      case 0:
        // One to eight flips of one bit each: round 9 makes 1 + 9 % 8 = 2.
        for (int i = 0; i < 1 + round % 8; ++i) bytes[below(bytes.size())] ^= static_cast<char>(1 << (random() % 8));
        break;
      case 1:
        // The + 1 lets the new length be anything from 0, an empty file, to the full size.
        bytes.resize(below(bytes.size() + 1));
        break;
      default:
        // Overwrites 1 to 64 bytes, fewer where the file ends first.
        for (std::size_t i = below(bytes.size()), n = below(64) + 1; i < bytes.size() && n > 0; ++i, --n) {
          bytes[i] = static_cast<char>(random());
        }
    }
    return bytes;
  };
  const FileComments comments = {{"A.TXT", "a"}};
  for (int round = 0; round < 300; ++round) {
    Write(At("m.zip"), damaged(zip, round));
    // The result is ignored on purpose: an error line and a success are both fine here, and only a
    // crash fails the test.
    StoreZipComments(At("m.zip"), "about", comments);
    Write(At("m.arj"), damaged(arj, round));
    fs::remove(At("out.arj"));
    StoreArjComments(At("m.arj"), At("out.arj"), "about", comments);
  }
}

}  // namespace
}  // namespace archiver
