// The path of the formats with the program's own code, driven with readers
// and writers of the test's making: names made safe, members written with
// their kinds, modes and times, the common checks, and packing a tree.
#include "archiver/own_codec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archiver/dos_time.h"
#include "archiver/command_test_support.h"
#include "archiver/files.h"
#include "archiver/runtime.h"

namespace archiver {
namespace {

namespace fs = std::filesystem;

codec::Member File(const std::string& name, const std::string& data, std::uint8_t attributes = 0) {
  codec::Member m;
  m.name = name;
  m.data.assign(data.begin(), data.end());
  m.attributes = attributes;
  m.dos_time = (46u << 25) | (7u << 21) | (15u << 16) | (8u << 11) | (9u << 5) | 5u;  // 2026-07-15 08:09:10
  return m;
}

codec::Member Directory(const std::string& name, std::uint8_t attributes = 0x10) {
  codec::Member m = File(name, "", attributes);
  m.kind = codec::Kind::kDirectory;
  return m;
}

codec::Member Link(const std::string& name, const std::string& target) {
  codec::Member m = File(name, target);
  m.kind = codec::Kind::kLink;
  return m;
}

Reader Giving(std::vector<codec::Member> members, std::string error = "") {
  return [members, error](codec::ByteView bytes) {
    codec::ReadResult r;
    if (bytes.empty()) return r;
    r.members = members;
    r.error = error;
    return r;
  };
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ArchiverOwnFormatTest : public CommandTest {
 protected:
  ArchiverOwnFormatTest() : CommandTest("hyper", "the reader gets these bytes") {}
};

TEST_F(ArchiverOwnFormatTest, MembersComeOutWithTheirKindsModesAndTimes) {
  Unpack job = Begin();
  ASSERT_TRUE(OwnExtract(job,
                         Giving({Directory("sub"), File("sub/B.TXT", "b"), File("RO.TXT", "read-only", 0x01),
                                 Link("top", "sub"), Link("sub/link", "B.TXT"), Directory("ro", 0x11),
                                 File("ro/in.txt", "inside")}),
                         true, {}));
  EXPECT_EQ(Entries(At("cwd")), (std::vector<std::string>{"RO.TXT", "ro", "ro/in.txt", "sub", "sub/B.TXT",
                                                          "sub/link", "top"}));
  EXPECT_EQ(Read(At("cwd/sub/B.TXT")), "b");
  EXPECT_EQ(fs::read_symlink(At("cwd/top")).string(), "sub");
  struct stat st;
  ASSERT_EQ(stat(At("cwd/RO.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(stat(At("cwd/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  std::time_t when;
  ASSERT_TRUE(DosToUnix(File("x", "").dos_time, &when));
  for (const char* name : {"RO.TXT", "sub/B.TXT", "sub", "ro"}) {
    ASSERT_EQ(lstat(At(std::string("cwd/") + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, when) << name;
  }
  EXPECT_EQ(Entries(At("cwd")).size(), 7u) << "no staging directory left";
}

// Names that climb out are brought inside when nothing collides then.
TEST_F(ArchiverOwnFormatTest, NamesThatClimbOutAreBroughtInside) {
  Unpack job = Begin();
  ASSERT_TRUE(OwnExtract(job, Giving({File("../up.txt", "1"), File("/abs/a.txt", "2"), File("C:/dos/d.txt", "3"),
                                      File("x/../../y.txt", "4")}),
                         true, {}));
  EXPECT_EQ(Entries(At("cwd")),
            (std::vector<std::string>{"abs", "abs/a.txt", "dos", "dos/d.txt", "up.txt", "x", "x/y.txt"}));
  EXPECT_EQ(Entries(At(".")).size(), Entries(At("cwd")).size() + 2) << "nothing beside cwd but the archive";
}

TEST_F(ArchiverOwnFormatTest, WhatCannotBeExtractedSafelyFails) {
  struct Case {
    const char* name;
    std::vector<codec::Member> members;
    std::string error;  // the reader's
    const char* says;
  };
  const Case cases[] = {
      {"a climbing name onto another", {File("../x", "1"), File("x", "2")}, "", "would land outside"},
      {"two members of one name", {File("a", "1"), File("a", "2")}, "", "two members named a"},
      {"a file below a file", {File("a", "1"), File("a/b", "2")}, "", "which is not a directory"},
      {"a link out", {Link("l", "../../outside")}, "", "points outside"},
      {"an absolute link", {Link("l", "/etc")}, "", "points outside"},
      {"a file through a link", {Link("l", "."), File("l/b", "2")}, "", "which is not a directory"},
      {"a damaged archive", {}, "bad header", "cannot unpack .*: bad header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Unpack job = Begin();
          OwnExtract(job, Giving(c.members, c.error), true, {});
        },
        ::testing::ExitedWithCode(1), std::string("^hyper: .*") + c.says);
    EXPECT_EQ(Entries(At("cwd")), std::vector<std::string>{});
  }
}

TEST_F(ArchiverOwnFormatTest, AReaderThatIsNotBuiltLeavesTheJobToAnother) {
  Unpack job = Begin();
  Reader none = [](codec::ByteView) {
    codec::ReadResult r;
    r.unsupported = true;
    return r;
  };
  EXPECT_FALSE(OwnExtract(job, none, true, {}));
  EXPECT_FALSE(ReaderWorks(none));
  EXPECT_TRUE(ReaderWorks(Giving({})));
}

// Packing walks the tree into members (a directory before what it holds),
// publishes the writer's bytes under ARCHIVE.FMT and removes what it packed.
TEST_F(ArchiverOwnFormatTest, PackingATree) {
  fs::create_directories(At("cwd/sub/deeper"));
  std::ofstream(At("cwd/A.TXT")) << "a";
  std::ofstream(At("cwd/sub/B.TXT")) << "b";
  fs::create_symlink("A.TXT", At("cwd/link"));
  chmod(At("cwd/sub/deeper").c_str(), 0555);
  fs::create_directories(At("out"));
  std::vector<codec::Member> got;
  Writer writer = [&](const std::vector<codec::Member>& members) {
    codec::WriteResult r;
    if (members.empty()) return r;
    got = members;
    r.bytes = {'N', 'E', 'W'};
    return r;
  };
  struct stat st;
  ASSERT_EQ(stat(At("cwd/A.TXT").c_str(), &st), 0);
  OwnPack(writer, "HYP", At("out/NEW"), true, true, {"*"});
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> names;
  for (const codec::Member& m : got) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "link", "sub", "sub/B.TXT", "sub/deeper"}));
  EXPECT_EQ(got[0].kind, codec::Kind::kFile);
  EXPECT_EQ(got[0].dos_time, UnixToDos(st.st_mtime));
  EXPECT_EQ(got[1].kind, codec::Kind::kLink);
  EXPECT_EQ(std::string(got[1].data.begin(), got[1].data.end()), "A.TXT");
  EXPECT_EQ(got[2].kind, codec::Kind::kDirectory);
  EXPECT_EQ(got[2].attributes & 0x10, 0x10);
  EXPECT_EQ(got[4].attributes & 0x01, 0x01) << "read-only directory";
  EXPECT_EQ(Read(At("out/NEW.HYP")), "NEW");
  EXPECT_EQ(Entries(At("cwd")), std::vector<std::string>{});
  EXPECT_EQ(Entries(At("out")), std::vector<std::string>{"NEW.HYP"});
}

TEST_F(ArchiverOwnFormatTest, PackingFailures) {
  std::ofstream(At("cwd/A.TXT")) << "a";
  fs::create_directories(At("cwd/sub"));
  fs::create_directories(At("out"));
  Writer none = [](const std::vector<codec::Member>&) {
    codec::WriteResult r;
    r.unsupported = true;
    return r;
  };
  Writer refusing = [](const std::vector<codec::Member>& members) {
    codec::WriteResult r;
    if (!members.empty()) r.error = "name too long";
    return r;
  };
  EXPECT_EXIT(OwnPack(none, "HYP", At("out/NEW"), true, true, {"*"}), ::testing::ExitedWithCode(2),
              "^hyper: no archiver on this system can create HYP archives\n$");
  EXPECT_EXIT(OwnPack(refusing, "HYP", At("out/NEW"), true, true, {"*"}), ::testing::ExitedWithCode(1),
              "^hyper: cannot create .*/out/NEW.HYP: name too long\n$");
  EXPECT_EXIT(OwnPack(refusing, "HYP", At("out/NEW"), false, true, {"sub"}), ::testing::ExitedWithCode(1),
              "^hyper: nothing to pack into");
  EXPECT_EQ(Entries(At("cwd")), (std::vector<std::string>{"A.TXT", "sub"}));
  EXPECT_EQ(Entries(At("out")), std::vector<std::string>{});
}

}  // namespace
}  // namespace archiver
