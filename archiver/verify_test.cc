// The steps between a tool's run and the move up: references made files of
// their own from what a tool left, and the refusals on the way.
#include "archiver/verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archiver/codecs/crc.h"
#include "archiver/command_test_support.h"
#include "archiver/files.h"
#include "archiver/runtime.h"

namespace archiver {
namespace {

namespace fs = std::filesystem;

// Tests the steps after a tool's run on trees built by hand below job.root, with no tool involved.
// The first test passes a good tree through FinishUnpack and then looks at the results by relative
// path. The second feeds bad listings to ExpectedFromListing and bad trees to FinishUnpack. Those
// refusals end the process, so they run inside EXPECT_EXIT, which uses a child process and matches
// exit code and message.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Leaves kind at its default and crc32 unset, so VerifyData passes over the entry unless a test
// fills in a CRC.
Expected File(const std::string& name, std::uint64_t size, const std::string& copy_of = "") {
  Expected e;
  e.name = name;
  e.size = size;
  e.copy_of = copy_of;
  return e;
}

Expected Directory(const std::string& name) {
  Expected e;
  e.name = name;
  e.kind = codec::Kind::kDirectory;
  return e;
}

class ReferenceTest : public CommandTest {
 protected:
  // The command name given here opens the error messages, which is why the patterns below start
  // with "^rar: ".
  ReferenceTest() : CommandTest("rar", "bytes") {}
};

// Whatever the tool left at a reference's name (a link to the member, a
// second name of its file, nothing) becomes a file of its own with the
// member's data and mode.
TEST_F(ReferenceTest, ReferencesBecomeFilesOfTheirOwn) {
  Unpack job = Begin();
  ASSERT_EQ(mkdir((job.root + "/sub").c_str(), 0755), 0);
  Write(job.root + "/a.txt", "alpha");
  // With a usual umask a newly created file would not get 0640, so finding it on the copies shows
  // that the mode was taken from a.txt.
  ASSERT_EQ(chmod((job.root + "/a.txt").c_str(), 0640), 0);
  ASSERT_EQ(symlink("a.txt", (job.root + "/link").c_str()), 0);
  ASSERT_EQ(link((job.root + "/a.txt").c_str(), (job.root + "/sub/hard").c_str()), 0);
  Expected a = File("a.txt", 5);
  a.crc32 = codec::Crc32(codec::ByteView(reinterpret_cast<const std::uint8_t*>("alpha"), 5));
  // "missing" is listed but was not created above, which covers a tool that leaves nothing at a
  // reference's name.
  const std::vector<Expected> expected = {a, File("link", 5, "a.txt"), Directory("sub"),
                                          File("sub/hard", 5, "a.txt"), File("missing", 5, "a.txt")};
  FinishUnpack(job, false, &expected, true);
  for (const char* name : {"a.txt", "link", "sub/hard", "missing"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Holds for a.txt too: it starts with two names, and its count falls to 1 only when sub/hard
    // is replaced by a copy.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Read(name), "alpha");
  }
}

TEST_F(ReferenceTest, WhatCannotBeCopiedFails) {
  auto listed = [](const std::string& name, codec::Kind kind, const std::string& refers = "") {
    codec::ListedEntry e;
    e.name = name;
    e.kind = kind;
    e.size = 5;
    // An entry is a reference just when refers is given, so the plain members need no third
    // argument.
    e.reference = !refers.empty();
    e.target = refers;
    return e;
  };
  const codec::Kind F = codec::Kind::kFile, L = codec::Kind::kLink, D = codec::Kind::kDirectory;
  struct Case {
    const char* name;
    std::vector<codec::ListedEntry> listing;
    const char* says;
  };
  const Case cases[] = {
      {"a later member", {listed("r", F, "a"), listed("a", F)}, "refers to a, which is no file listed before it"},
      {"itself", {listed("r", F, "r")}, "refers to r, which is no file listed before it"},
      {"a link", {listed("a", L), listed("r", F, "a")}, "refers to a, which is no file listed before it"},
      {"a directory", {listed("a", D), listed("r", F, "a")}, "refers to a, which is no file listed before it"},
      {"nothing listed", {listed("a", F), listed("r", F, "b")}, "refers to b, which is no file listed before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    codec::Listing listing;
    listing.entries = c.listing;
    // The referring member is called r in each case, so one pattern serves them all and only its
    // end differs.
    EXPECT_EXIT(
        {
          Unpack job = Begin();
          ExpectedFromListing(job, listing);
        },
        ::testing::ExitedWithCode(1), std::string("^rar: cannot unpack .*: its member r ") + c.says);
  }

  // What a tool wrote in place of the member, or on the way to the
  // reference, is not followed.
  struct Tree {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    const char* says;
  };
  // In the first case a.txt points to b.txt, which holds the same "alpha": following the link
  // would give the right bytes, so only the refusal tells the difference. In the second, sub leads
  // to a real directory, so a write through it would succeed.
  const Tree trees[] = {
      {"the member came out as a link", {{"a.txt", "b.txt"}}, "a.txt, which its member sub/r refers to, did not come out as a file"},
      {"a link on the way to the reference", {{"sub", "other"}}, "cannot check what came out at sub"},
  };
  for (const Tree& t : trees) {
    SCOPED_TRACE(t.name);
    // Kept outside the macro call, because the commas in its braces would split the arguments of
    // EXPECT_EXIT.
    auto unpack = [&]() {
      Unpack job = Begin();
      mkdir((job.root + "/other").c_str(), 0755);
      Write(job.root + "/b.txt", "alpha");
      // The name a link is to take must stay free, as symlink fails on an existing one. Each case
      // therefore needs at least one link, and its first decides what is left out.
      if (t.links[0].first != "a.txt") Write(job.root + "/a.txt", "alpha");
      if (t.links[0].first != "sub") mkdir((job.root + "/sub").c_str(), 0755);
      for (const auto& [name, target] : t.links) symlink(target.c_str(), (job.root + "/" + name).c_str());
      const std::vector<Expected> expected = {File("a.txt", 5), File("b.txt", 5), Directory("other"),
                                              Directory("sub"), File("sub/r", 5, "a.txt")};
      FinishUnpack(job, false, &expected);
    };
    EXPECT_EXIT(unpack(), ::testing::ExitedWithCode(1), std::string("^rar: cannot unpack .*: ") + t.says);
    // A refused unpack must leave nothing here, not even the members that were fine.
    EXPECT_EQ(fs::is_empty(At("cwd")), true);
  }
}

}  // namespace
}  // namespace archiver
