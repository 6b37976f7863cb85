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

#include "archiver/command_test_support.h"
#include "archiver/comments.h"
#include "archiver/dos_time.h"
#include "archiver/files.h"
#include "archiver/runtime.h"

namespace archiver {
namespace {

namespace fs = std::filesystem;

// Packs the time as a DOS stamp: years since 1980, month, day, hour, minute, then the seconds
// halved. The final 5 therefore means 10 seconds, and an odd second could not be expressed.
codec::Member File(const std::string& name, const std::string& data, std::uint8_t attributes = 0) {
  codec::Member m;
  m.name = name;
  m.data.assign(data.begin(), data.end());
  m.attributes = attributes;
  m.dos_time = (46u << 25) | (7u << 21) | (15u << 16) | (8u << 11) | (9u << 5) | 5u;  // 2026-07-15 08:09:10
  return m;
}

// The default 0x10 is the directory bit of the DOS attributes. A caller that wants a read-only
// directory passes 0x11, which adds bit 0x01.
codec::Member Directory(const std::string& name, std::uint8_t attributes = 0x10) {
  codec::Member m = File(name, "", attributes);
  m.kind = codec::Kind::kDirectory;
  return m;
}

// The link's target travels as the member's data, so an extractor has to look at kind before it
// treats the bytes as contents.
codec::Member Link(const std::string& name, const std::string& target) {
  codec::Member m = File(name, target);
  m.kind = codec::Kind::kLink;
  return m;
}

// A reader of the test's making that gives members, or fails with error,
// for any archive that is not empty.
StreamReader Giving(std::vector<codec::Member> members, std::string error = "") {
  // Both captures are copies, so the reader stays usable after the arguments of Giving are gone.
  // An archive of size 0 gets a plain result: no members, no error and unsupported left as it was.
  return [members, error](const codec::ReadAt&, std::uint64_t size) {
    codec::StreamedRead r;
    if (size == 0) return r;
    r.error = error;
    for (const codec::Member& m : members) {
      r.members.push_back(m);
      // A file's bytes are taken out of the listed member and come through r.data instead, with
      // only their count in sizes. Directories and links keep their data in place, so a link's
      // target can be read from the list itself.
      if (m.kind == codec::Kind::kFile) r.members.back().data.clear();
      r.sizes.push_back(m.kind == codec::Kind::kFile ? m.data.size() : 0);
    }
    // The index is the position in r.members, since both lists are in the same order. The
    // condition groups as (empty or sink accepted), so an empty member succeeds without the sink
    // being called, and a sink that returns false turns into the error "stopped".
    r.data = [members](std::size_t index, const codec::DataSink& sink) -> std::string {
      const codec::Bytes& data = members[index].data;
      return data.empty() || sink(codec::ByteView(data.data(), data.size())) ? "" : "stopped";
    };
    return r;
  };
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// compare with non-empty text therefore also prove that the file exists.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists everything below dir by relative path. The iterator does not descend through links to
// directories, so such a link counts as one entry. A directory that cannot be opened gives an
// empty list. Sorting is needed because the iteration order is unspecified.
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

// The name "hyper" is what the expected failure lines below begin with.
class ArchiverOwnFormatTest : public CommandTest {
 protected:
  ArchiverOwnFormatTest() : CommandTest("hyper", "the reader gets these bytes") {}
};

TEST_F(ArchiverOwnFormatTest, MembersComeOutWithTheirKindsModesAndTimes) {
  Unpack job = Begin();
  // The order is part of the test: "ro" is read-only and comes before "ro/in.txt". If its mode
  // were set as soon as it was made, an ordinary user could not create the file inside it.
  // "sub/link" points to "B.TXT" relative to its own directory, so it means sub/B.TXT.
  ASSERT_TRUE(OwnExtractStreamed(job,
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
  // 0222 covers the write bits of owner, group and others; attribute 0x01 must clear all three.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(stat(At("cwd/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  std::time_t when;
  ASSERT_TRUE(DosToUnix(File("x", "").dos_time, &when));
  // Two of these are directories, and creating an entry in a directory changes its modification
  // time. Their times hold only if they are set after the contents are in place.
  for (const char* name : {"RO.TXT", "sub/B.TXT", "sub", "ro"}) {
    ASSERT_EQ(lstat(At(std::string("cwd/") + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, when) << name;
  }
  EXPECT_EQ(Entries(At("cwd")).size(), 7u) << "no staging directory left";
}

// Names that climb out are brought inside when nothing collides then.
TEST_F(ArchiverOwnFormatTest, NamesThatClimbOutAreBroughtInside) {
  Unpack job = Begin();
  // Leading "..", "/" and "C:/" are dropped. Inside a name ".." is also dropped rather than
  // resolved: "x/../../y.txt" comes out as x/y.txt and not as y.txt.
  ASSERT_TRUE(OwnExtractStreamed(job, Giving({File("../up.txt", "1"), File("/abs/a.txt", "2"), File("C:/dos/d.txt", "3"),
                                      File("x/../../y.txt", "4")}),
                         true, {}));
  EXPECT_EQ(Entries(At("cwd")),
            (std::vector<std::string>{"abs", "abs/a.txt", "dos", "dos/d.txt", "up.txt", "x", "x/y.txt"}));
  // The listing of the parent holds the seven entries below cwd, cwd itself and the archive: 7 + 2
  // = 9. A file written one level too high would make it 10.
  EXPECT_EQ(Entries(At(".")).size(), Entries(At("cwd")).size() + 2) << "nothing beside cwd but the archive";
}

TEST_F(ArchiverOwnFormatTest, WhatCannotBeExtractedSafelyFails) {
  // The field says is a piece of a regular expression, joined to "^hyper: .*" below, which is why
  // the last case can contain ".*" itself.
  struct Case {
    const char* name;
    std::vector<codec::Member> members;
    std::string error;  // the reader's
    const char* says;
  };
  // In the first case "../x" would become "x" if brought inside, but the archive has an "x"
  // already, so the job fails instead of choosing one. In "a file through a link" the link to "."
  // does not point outside; what is refused is the member below it.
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
    // The statement runs in a child process, because a failing job ends its process. The child
    // works on the same files on disk, so the parent can look at what it left behind.
    EXPECT_EXIT(
        {
          Unpack job = Begin();
          OwnExtractStreamed(job, Giving(c.members, c.error), true, {});
        },
        ::testing::ExitedWithCode(1), std::string("^hyper: .*") + c.says);
    // Some cases have a good member before the bad one, such as "a" before "a/b". Even that first
    // file must not appear, so a failed job leaves cwd as it was.
    EXPECT_EQ(Entries(At("cwd")), std::vector<std::string>{});
  }
}

TEST_F(ArchiverOwnFormatTest, AReaderThatIsNotBuiltLeavesTheJobToAnother) {
  Unpack job = Begin();
  // Setting unsupported differs from setting error: the extraction returns false and the process
  // lives on, so the caller can try another way. A reader that merely finds no members still
  // counts as working.
  StreamReader none = [](const codec::ReadAt&, std::uint64_t) {
    codec::StreamedRead r;
    r.unsupported = true;
    return r;
  };
  EXPECT_FALSE(OwnExtractStreamed(job, none, true, {}));
  EXPECT_FALSE(ReaderWorks(none));
  EXPECT_TRUE(ReaderWorks(Giving({})));
}

// Packing walks the tree into members (a directory before what it holds),
// publishes the writer's bytes under ARCHIVE.FMT and removes what it packed.
TEST_F(ArchiverOwnFormatTest, PackingATree) {
  fs::create_directories(At("cwd/sub/deeper"));
  std::ofstream(At("cwd/A.TXT")) << "a";
  std::ofstream(At("cwd/sub/B.TXT")) << "b";
  // The link is to be stored as a link. The checks below expect its data to be the text "A.TXT",
  // not the "a" that the file behind it holds.
  fs::create_symlink("A.TXT", At("cwd/link"));
  // Without write bits the directory must come back with attribute 0x01, checked at got[4]. It is
  // empty, so removing it needs write permission only on its parent.
  chmod(At("cwd/sub/deeper").c_str(), 0555);
  fs::create_directories(At("out"));
  std::vector<codec::Member> got;
  // The writer records the members it is given in got and appends three fixed bytes, so the test
  // can check the walk and the published file separately. For an empty list it returns without
  // output, which keeps got to the members of a real call.
  StreamWriter writer = [&](const std::vector<codec::SourceMember>& members, const std::string&,
                            const codec::Output& out) {
    codec::StreamedWrite w;
    if (members.empty()) return w;
    for (const codec::SourceMember& m : members) got.push_back(m.member);
    const std::uint8_t bytes[] = {'N', 'E', 'W'};
    out.append(codec::ByteView(bytes, 3));
    return w;
  };
  struct stat st;
  // The time has to be taken before packing, since A.TXT is gone afterwards.
  ASSERT_EQ(stat(At("cwd/A.TXT").c_str(), &st), 0);
  OwnPackStreamed(writer, "HYP", At("out/NEW"), true, true, {"*"});
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> names;
  for (const codec::Member& m : got) names.push_back(m.name);
  // The indexes used below depend on this order. "sub" comes before its contents, and "sub/B.TXT"
  // before "sub/deeper" because an upper-case B sorts below a lower-case d.
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "link", "sub", "sub/B.TXT", "sub/deeper"}));
  EXPECT_EQ(got[0].kind, codec::Kind::kFile);
  // The comparison is made in DOS form because that form counts in steps of two seconds;
  // converting back could miss the file's time by one.
  EXPECT_EQ(got[0].dos_time, UnixToDos(st.st_mtime));
  EXPECT_EQ(got[1].kind, codec::Kind::kLink);
  EXPECT_EQ(std::string(got[1].data.begin(), got[1].data.end()), "A.TXT");
  EXPECT_EQ(got[2].kind, codec::Kind::kDirectory);
  EXPECT_EQ(got[2].attributes & 0x10, 0x10);
  EXPECT_EQ(got[4].attributes & 0x01, 0x01) << "read-only directory";
  EXPECT_EQ(Read(At("out/NEW.HYP")), "NEW");
  EXPECT_EQ(Entries(At("cwd")), std::vector<std::string>{});
  // The extension is added to the given path, out/NEW becoming out/NEW.HYP, and no temporary file
  // may remain beside it.
  EXPECT_EQ(Entries(At("out")), std::vector<std::string>{"NEW.HYP"});
}

TEST_F(ArchiverOwnFormatTest, PackingFailures) {
  std::ofstream(At("cwd/A.TXT")) << "a";
  fs::create_directories(At("cwd/sub"));
  fs::create_directories(At("out"));
  // The two writers fail in different ways: unsupported ends as a job this system cannot do, with
  // status 2, while an error text ends as a failed job, with status 1 and the text in the line.
  StreamWriter none = [](const std::vector<codec::SourceMember>&, const std::string&, const codec::Output&) {
    codec::StreamedWrite w;
    w.unsupported = true;
    return w;
  };
  StreamWriter refusing = [](const std::vector<codec::SourceMember>& members, const std::string&,
                             const codec::Output&) {
    codec::StreamedWrite w;
    if (!members.empty()) w.error = "name too long";
    return w;
  };
  EXPECT_EXIT(OwnPackStreamed(none, "HYP", At("out/NEW"), true, true, {"*"}), ::testing::ExitedWithCode(2),
              "^hyper: no archiver on this system can create HYP archives\n$");
  EXPECT_EXIT(OwnPackStreamed(refusing, "HYP", At("out/NEW"), true, true, {"*"}), ::testing::ExitedWithCode(1),
              "^hyper: cannot create .*/out/NEW.HYP: name too long\n$");
  // With the fourth argument false, naming just the directory "sub" gives no member to pack, so
  // the failure comes before the writer's own refusal could be reported.
  EXPECT_EXIT(OwnPackStreamed(refusing, "HYP", At("out/NEW"), false, true, {"sub"}), ::testing::ExitedWithCode(1),
              "^hyper: nothing to pack into");
  // The first two calls use the flags under which PackingATree ends with an empty cwd. The sources
  // are still here, so they are removed only once the archive has been made.
  EXPECT_EQ(Entries(At("cwd")), (std::vector<std::string>{"A.TXT", "sub"}));
  EXPECT_EQ(Entries(At("out")), std::vector<std::string>{});
}

// The streaming forms: the archive's file is written through a buffer that
// a writer may patch and cut back across, each file is read when the writer
// pulls it, and comments go both ways through konvat2's exchange file.

// A writer of the test's making: per file an 8-byte placeholder, the data,
// then the placeholder patched with the size; the first file written twice
// (cut back and read again, as a writer that falls back to storing does);
// the archive comment at the end.
StreamWriter FramingWriter(std::vector<codec::SourceMember>* seen) {
  // The writer fills the vector behind seen, which must outlive it. It keeps its own position in
  // at, since patch and truncate take offsets from the start of the output.
  return [seen](const std::vector<codec::SourceMember>& members, const std::string& comment,
                const codec::Output& out) {
    codec::StreamedWrite w;
    if (members.empty()) return w;
    *seen = members;
    std::uint64_t at = 0;
    bool again = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const codec::SourceMember& m = members[i];
      // Directories and links put nothing into the output, but they were copied to *seen above, so
      // a test can still check their names and comments.
      if (m.member.kind != codec::Kind::kFile) continue;
      const std::uint64_t start = at;
      const std::uint8_t zeros[8] = {};
      out.append(codec::ByteView(zeros, 8));
      at += 8;
      // Each pass opens the member anew. The second pass over the first file therefore has to
      // deliver the data from its beginning again.
      codec::Pull pull = m.open();
      std::uint8_t buffer[70000];
      std::uint64_t total = 0;
      while (std::size_t n = pull(buffer, sizeof buffer)) {
        out.append(codec::ByteView(buffer, n));
        total += n;
      }
      at += total;
      std::uint8_t size[8];
      // The size is stored lowest byte first: 716803 is 0xAF003 and becomes 03 F0 0A followed by
      // five zero bytes.
      for (int b = 0; b < 8; ++b) size[b] = static_cast<std::uint8_t>(total >> (8 * b));
      if (!out.patch(start, codec::ByteView(size, 8))) w.error = "patch refused";
      // The flag is cleared before the step back, or the loop would repeat the first file forever.
      // The cut drops placeholder and data together. With i at 0 the decrement wraps around, which
      // is defined for an unsigned type, and the loop's ++i brings it back to 0.
      if (again) {
        again = false;
        if (!out.truncate(start)) w.error = "truncate refused";
        at = start;
        --i;
      }
    }
    out.append(codec::ByteView(reinterpret_cast<const std::uint8_t*>(comment.data()), comment.size()));
    return w;
  };
}

// Builds the bytes FramingWriter should leave for one file, with the same low-byte-first size.
// Framed("b") is nine bytes: 1, seven zeros and the letter.
std::string Framed(const std::string& data) {
  std::string frame(8, '\0');
  for (int b = 0; b < 8; ++b) frame[b] = static_cast<char>(data.size() >> (8 * b));
  return frame + data;
}

class ArchiverStreamedTest : public ArchiverOwnFormatTest {
 protected:
  // Unsetting the variables is not enough, as their values may have been taken already. Taking
  // them again after the unset keeps one test's comment files out of the next.
  void TearDown() override {
    unsetenv(kCommentsInVariable);
    unsetenv(kCommentsOutVariable);
    TakeCommentVariables();
    ArchiverOwnFormatTest::TearDown();
  }
  // An empty argument leaves its variable alone. The variables must be set before they are taken,
  // and both before the job runs.
  void AskComments(const std::string& in, const std::string& out) {
    if (!in.empty()) setenv(kCommentsInVariable, in.c_str(), 1);
    if (!out.empty()) setenv(kCommentsOutVariable, out.c_str(), 1);
    TakeCommentVariables();
  }
};

TEST_F(ArchiverStreamedTest, PackingWritesPatchesAndCutsBackAcrossTheBuffer) {
  fs::create_directories(At("cwd/sub"));
  fs::create_directories(At("out"));
  std::string big(700 * 1024 + 3, '\0');
  // The term i * 7 alone would repeat every 256 bytes. Adding i / 251 breaks that: byte 0 is 0 but
  // byte 256 is 1. A block written to the wrong place therefore shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(At("cwd/A.TXT"), std::ios::binary) << big;
  std::ofstream(At("cwd/sub/B.TXT")) << "b";
  Comments comments;
  // The length is given because the comment ends in a NUL, which a plain C string would lose: nine
  // visible and newline bytes plus the NUL make 10.
  comments.archive = std::string("two\nlines\0", 10);
  comments.files = {{"sub/B.TXT", "of B"}, {"sub", "a folder's"}};
  std::ofstream(At("in.comments"), std::ios::binary) << EncodeComments(comments);
  AskComments(At("in.comments"), "");
  std::vector<codec::SourceMember> seen;
  OwnPackStreamed(FramingWriter(&seen), "HYP", At("out/NEW"), true, true, {"*"});
  // The expected file is 716811 + 9 + 10 = 716830 bytes. A.TXT appears once although it was
  // written twice, which proves that the cut and the second reading both worked.
  EXPECT_EQ(Read(At("out/NEW.HYP")), Framed(big) + Framed("b") + comments.archive);
  std::map<std::string, std::string> got;
  for (const codec::SourceMember& m : seen) got[m.member.name] = m.member.comment;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"A.TXT", ""}, {"sub", "a folder's"}, {"sub/B.TXT", "of B"}}));
  EXPECT_EQ(Entries(At("cwd")), std::vector<std::string>{});
}

TEST_F(ArchiverStreamedTest, PackingFailsRatherThanLoseOrMisstore) {
  fs::create_directories(At("out"));
  std::ofstream(At("cwd/A.TXT")) << "a";
  std::vector<codec::SourceMember> seen;
  Comments orphan;
  orphan.files = {{"GONE.TXT", "its comment"}};
  std::ofstream(At("orphan.comments"), std::ios::binary) << EncodeComments(orphan);
  // The record promises 99 bytes of archive comment, but fewer follow.
  std::ofstream(At("bad.comments"), std::ios::binary) << "konvat2 comments 1\nA 99\nshort\n";
  // The variables are set inside the child process, so neither comment file reaches the next case.
  // The outer parentheses make the two calls one macro argument.
  EXPECT_EXIT((AskComments(At("orphan.comments"), ""),
               OwnPackStreamed(FramingWriter(&seen), "HYP", At("out/NEW"), true, false, {"*"})),
              ::testing::ExitedWithCode(1), "cannot create .*NEW.HYP: no member GONE.TXT for its comment\n$");
  EXPECT_EXIT((AskComments(At("bad.comments"), ""),
               OwnPackStreamed(FramingWriter(&seen), "HYP", At("out/NEW"), true, false, {"*"})),
              ::testing::ExitedWithCode(1), "not a comment file of konvat2's\n$");
  // A file that grows between the walk and its read is not stored cut.
  StreamWriter growing = [&](const std::vector<codec::SourceMember>& members, const std::string& comment,
                             const codec::Output& out) {
    // The walk has already seen A.TXT with one byte, and the writer has not opened it yet. The
    // append makes it five bytes, so the reading meets more than was recorded.
    if (!members.empty()) std::ofstream(At("cwd/A.TXT"), std::ios::app) << "more";
    return FramingWriter(&seen)(members, comment, out);
  };
  EXPECT_EXIT(OwnPackStreamed(growing, "HYP", At("out/NEW"), true, false, {"*"}), ::testing::ExitedWithCode(1),
              "cannot pack A.TXT: it grew while it was packed\n$");
  EXPECT_EQ(Entries(At("out")), std::vector<std::string>{});
}

TEST_F(ArchiverStreamedTest, UnpackingGivesTheCommentsUnderTheNamesThatCameOut) {
  // Two names change on the way out: "sub/" loses its slash and "../sub/B.TXT" is brought inside
  // as sub/B.TXT. The comments have to follow the new names, or they could not be matched with the
  // files on disk.
  std::vector<codec::Member> members = {Directory("sub/"), File("../sub/B.TXT", "b"), File("A.TXT", "aa")};
  members[0].comment = "folder";
  members[1].comment = "climbed";
  StreamReader read = [&](const codec::ReadAt& at, std::uint64_t size) {
    codec::StreamedRead r;
    if (size == 0) return r;
    std::uint8_t first;
    EXPECT_EQ(at(0, &first, 1), 1u);
    r.comment = "the archive's";
    for (const codec::Member& m : members) {
      r.members.push_back(m);
      r.members.back().data.clear();
      r.sizes.push_back(m.kind == codec::Kind::kFile ? m.data.size() : 0);
    }
    r.data = [&](std::size_t index, const codec::DataSink& sink) {
      return sink(codec::ByteView(members[index].data.data(), members[index].data.size())) ? "" : "stopped";
    };
    return r;
  };
  AskComments("", At("out.comments"));
  Unpack job = Begin();
  ASSERT_TRUE(OwnExtractStreamed(job, read, true, {}));
  EXPECT_EQ(Read(At("cwd/sub/B.TXT")), "b");
  EXPECT_EQ(Read(At("cwd/A.TXT")), "aa");
  std::optional<Comments> got = DecodeComments(Read(At("out.comments")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->archive, "the archive's");
  // A.TXT has no comment and so gets no entry at all, rather than an empty one.
  EXPECT_EQ(got->files, (std::vector<std::pair<std::string, std::string>>{{"sub", "folder"}, {"sub/B.TXT", "climbed"}}));
}

TEST(CommentExchangeTest, AnyBytesGoThroughAndDamageIsRefused) {
  Comments c;
  c.archive = std::string("\0\n\r\x1A", 4);
  // The first name contains newlines and text shaped like a record's header, so encoding must rely
  // on lengths and not on line ends. The entries are deliberately out of order.
  c.files = {{"z\nname with F 1 2\n", ""}, {"b", std::string(70000, 'x')}, {"a b", "\n"}};
  const std::string text = EncodeComments(c);
  std::optional<Comments> back = DecodeComments(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->archive, c.archive);
  // Sorted, and a member without a comment is none.
  EXPECT_EQ(back->files, (std::vector<std::pair<std::string, std::string>>{{"a b", "\n"}, {"b", std::string(70000, 'x')}}));
  // Encoding what was decoded gives the same text, so the order of the entries and empty comments
  // do not affect the file.
  EXPECT_EQ(EncodeComments(*back), text);
  for (std::size_t cut = 0; cut < text.size(); cut += 997) {
    if (cut == 19) continue;  // the first line alone: no comments
    EXPECT_FALSE(DecodeComments(text.substr(0, cut))) << cut;
  }
  EXPECT_TRUE(DecodeComments("konvat2 comments 1\n"));
  // The first text gives a length far beyond what follows it. The next one is well formed with its
  // one byte, but X is not a known kind of record.
  EXPECT_FALSE(DecodeComments("konvat2 comments 1\nA 99999999999\n"));
  EXPECT_FALSE(DecodeComments("konvat2 comments 1\nX 1\na\n"));
}

}  // namespace
}  // namespace archiver
