// LZH writer: archives read back by lhasa, The Unarchiver, 7-Zip and
// bsdtar, the method each member gets, the header fields, file comments,
// what is refused, members larger than the streams the writer holds, and
// the size for the originals' test tree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "archiver/codecs/bytes.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/lh_encoder.h"
#include "archiver/codecs/listing.h"
#include "archiver/codecs/lzh.h"
#include "archiver/codecs/stream.h"

namespace codec {
namespace {

Bytes WordText(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"archive", "member", "header", "the",  "of",    "data", "level", "method",
                                       "chain",   "window", "code",   "bits", "table", "a",    "file",  "name"};
  return codec::WordText(n, seed, kWords, "\n", 9);
}

// Text whose phrases come back from further than 8 KiB: the 64 KiB
// window pays for it.
Bytes FarRepeats(std::size_t n, std::uint32_t seed) {
  const Bytes phrases = RandomBytes(20000, seed);
  std::mt19937 random(seed);
  Bytes out;
  while (out.size() < n) {
    const std::size_t at = random() % (phrases.size() - 64);
    out.insert(out.end(), phrases.begin() + static_cast<long>(at), phrases.begin() + static_cast<long>(at + 64));
  }
  out.resize(n);
  return out;
}

constexpr std::uint32_t kWhen = 0x2C2F6000;  // 2002-01-15 12:00:00

Member File(std::string name, Bytes data, std::uint32_t mode = 0644) {
  Member m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.dos_time = kWhen;
  m.unix_mode = mode;
  return m;
}

Member Directory(std::string name) {
  Member m = File(std::move(name), {}, 0755);
  m.kind = Kind::kDirectory;
  m.attributes = 0x10;
  return m;
}

Member Link(std::string name, std::string target) {
  Member m = File(std::move(name), FromText(target), 0777);
  m.kind = Kind::kLink;
  return m;
}

// The members of an archive as its headers lay them out.
struct Header {
  std::string method;
  std::uint32_t packed, original, time;
  std::map<int, Bytes> extended;  // by type
  bool crc_right;
};

std::vector<Header> Headers(ByteView archive) {
  std::vector<Header> headers;
  for (std::size_t pos = 0; pos < archive.size() && archive[pos] != 0;) {
    const ByteView h = archive.subspan(pos);
    const std::size_t length = *Get16(h, 0);
    Header header{std::string(h.begin() + 2, h.begin() + 7), *Get32(h, 7), *Get32(h, 11), *Get32(h, 15), {}, false};
    EXPECT_EQ(h[19], 0x20);
    EXPECT_EQ(h[20], 2);
    EXPECT_EQ(h[23], 'U');
    EXPECT_NE(length & 0xFF, 0u);
    Bytes copy(h.begin(), h.begin() + static_cast<long>(length));
    std::size_t crc_at = 0;
    for (std::size_t at = 24, next = *Get16(h, 24); next != 0;) {
      EXPECT_LE(at + next, length);
      header.extended[h[at + 2]] = Bytes(h.begin() + static_cast<long>(at + 3), h.begin() + static_cast<long>(at + next - 1 + 1));
      header.extended[h[at + 2]].resize(next - 3);
      if (h[at + 2] == 0) crc_at = at + 3;
      at += next;
      next = *Get16(h, at);
      if (at + next > length) break;
    }
    if (crc_at != 0) {
      copy[crc_at] = copy[crc_at + 1] = 0;
      header.crc_right = Crc16(copy) == *Get16(h, crc_at);
    }
    headers.push_back(header);
    pos += length + header.packed;
  }
  return headers;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lzh_write_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty() && path_.find("/lzh_write_test_") != std::string::npos) {
      // Read-only directories of an extraction are opened again first.
      std::error_code ignored;
      for (const auto& e : std::filesystem::recursive_directory_iterator(path_, ignored))
        if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0700);
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool OnPath(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

bool Save(const std::string& path, ByteView bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

int Shell(const std::string& command) { return std::system((command + " </dev/null").c_str()); }

std::string Output(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

const char kUtf8Name[] = "docs/Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x93\x81.txt";

Member Commented(Member m, std::string comment) {
  m.comment = std::move(comment);
  return m;
}

std::vector<Member> Tree() {
  return {
      Commented(File("readme.txt", WordText(3000, 1)), "Hello, I am a comment!"),
      Commented(Directory("docs"), "a folder's"),
      File("docs/big.txt", FarRepeats(300000, 2)),
      File(kUtf8Name, WordText(5000, 3), 0600),
      Directory("docs/empty dir"),
      File("random.bin", RandomBytes(50000, 4)),
      File("empty.dat", {}),
      File("one.dat", FromText("1")),
      File("short.txt", FromText("short")),
      File("read-only.txt", WordText(900, 5), 0444),
      Link("docs/link", "../readme.txt"),
      Link("top-link", "readme.txt"),
  };
}

TEST(LzhWrite, MethodsAndHeaderFields) {
  const std::vector<Member> tree = Tree();
  WriteResult w = WriteLzh(tree);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_EQ(w.bytes.back(), 0);
  const std::vector<Header> headers = Headers(w.bytes);
  ASSERT_EQ(headers.size(), tree.size());
  const char* const methods[] = {"-lh5-", "-lhd-", "-lh7-", "-lh5-", "-lhd-", "-lh0-",
                                 "-lh0-", "-lh0-", "-lh0-", "-lh5-", "-lhd-", "-lhd-"};
  const std::uint32_t modes[] = {0100644, 040755, 0100644, 0100600, 040755, 0100644,
                                 0100644, 0100644, 0100644, 0100444, 0120777, 0120777};
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  for (std::size_t i = 0; i < tree.size(); ++i) {
    SCOPED_TRACE(tree[i].name);
    const Header& h = headers[i];
    EXPECT_EQ(h.method, methods[i]);
    EXPECT_TRUE(h.crc_right);
    EXPECT_EQ(h.original, tree[i].kind == Kind::kFile ? tree[i].data.size() : 0u);
    ASSERT_TRUE(h.extended.count(0x50));
    EXPECT_EQ(*Get16(h.extended.at(0x50), 0), modes[i]);
    ASSERT_TRUE(h.extended.count(0x01));  // present even when empty
    EXPECT_TRUE(h.extended.count(0x51));
  }
  // Names: the directory part with 0xFF after every part; a directory all
  // in it; a link as "path|target" split at the last "/".
  EXPECT_EQ(text(headers[2].extended.at(0x01)), "big.txt");
  EXPECT_EQ(text(headers[2].extended.at(0x02)), "docs\xFF");
  EXPECT_EQ(text(headers[4].extended.at(0x01)), "");
  EXPECT_EQ(text(headers[4].extended.at(0x02)), "docs\xFF" "empty dir\xFF");
  EXPECT_EQ(text(headers[10].extended.at(0x02)), "docs\xFF" "link|..\xFF");
  EXPECT_EQ(text(headers[10].extended.at(0x01)), "readme.txt");
  EXPECT_EQ(text(headers[11].extended.at(0x01)), "top-link|readme.txt");
  EXPECT_FALSE(headers[11].extended.count(0x02));
  // File comments in their own header, where a member has one.
  EXPECT_EQ(text(headers[0].extended.at(0x3F)), "Hello, I am a comment!");
  EXPECT_EQ(text(headers[1].extended.at(0x3F)), "a folder's");
  EXPECT_FALSE(headers[2].extended.count(0x3F));
  // The UTF-16 forms, a character beyond 16 bits as a surrogate pair.
  const Bytes utf16 = {'G', 0, 'r', 0, 0xFC, 0, 0xDF, 0, 'e', 0, '-', 0, 0xE5, 0x65, 0x2C, 0x67,
                       '-', 0, 0x3D, 0xD8, 0xC1, 0xDC, '.', 0, 't', 0, 'x', 0, 't', 0};
  EXPECT_EQ(headers[3].extended.at(0x44), utf16);
  EXPECT_EQ(headers[3].extended.at(0x45), (Bytes{'d', 0, 'o', 0, 'c', 0, 's', 0, 0xFF, 0xFF}));
  // No code page field: libarchive would read the UTF-16 form in it.
  EXPECT_FALSE(headers[3].extended.count(0x46));
  // A name that is no UTF-8 keeps its bytes and has no UTF-16 form.
  w = WriteLzh({File("caf\xE9.txt", FromText("x"))});
  ASSERT_TRUE(w.ok()) << w.error;
  const std::vector<Header> latin = Headers(w.bytes);
  ASSERT_EQ(latin.size(), 1u);
  EXPECT_EQ(text(latin[0].extended.at(0x01)), "caf\xE9.txt");
  EXPECT_FALSE(latin[0].extended.count(0x44));
  // No members: the end byte alone.
  w = WriteLzh({});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.bytes, Bytes{0});
}

TEST(LzhWrite, ListedByTheProjectsOwnLister) {
  // Names, kinds, sizes, CRCs, times and link targets as the members had them.
  const std::vector<Member> tree = Tree();
  WriteResult w = WriteLzh(tree);
  ASSERT_TRUE(w.ok()) << w.error;
  const Listing listing = ListLzh(w.bytes);
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.entries.size(), tree.size());
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const Member& m = tree[i];
    const ListedEntry& e = listing.entries[i];
    SCOPED_TRACE(m.name);
    std::string name = e.name;
    if (e.kind == Kind::kDirectory && !name.empty() && name.back() == '/') name.pop_back();
    EXPECT_EQ(name, m.name);
    EXPECT_EQ(e.kind, m.kind);
    EXPECT_EQ(e.dos_time, m.dos_time);
    if (m.kind == Kind::kFile) {
      EXPECT_EQ(e.size, m.data.size());
      EXPECT_EQ(e.crc16, Crc16(m.data));
    }
    if (m.kind == Kind::kLink) {
      EXPECT_EQ(e.target, std::string(m.data.begin(), m.data.end()));
    }
  }
}

TEST(LzhWrite, HeaderLengthNeverEndsInAZeroByte) {
  // Names of every length from 200 to 300 bytes move the header length
  // across 256; one of them would have a low byte of 0 without padding.
  std::vector<Member> members;
  for (int n = 200; n <= 300; ++n) members.push_back(File(std::string(static_cast<std::size_t>(n), 'n'), FromText("x")));
  WriteResult w = WriteLzh(members);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_EQ(Headers(w.bytes).size(), members.size());  // every header checked by Headers
}

TEST(LzhWrite, RefusesWhatLzhCannotHold) {
  struct Case {
    const char* why;
    Member member;
  };
  const Case cases[] = {
      {"climbs out", File("../x", {})},
      {"absolute", File("/etc/x", {})},
      {"empty part", File("a//b", {})},
      {"dot part", File("a/./b", {})},
      {"no file name", File("a/", {})},
      {"backslash, a separator to some readers", File("a\\b", {})},
      {"0xFF, the directory separator", File("a\xFF" "b", {})},
      {"name over 65,000 bytes", File(std::string(65001, 'n'), {})},
      {"bar in a directory, a link's mark", Directory("a|b")},
      {"link without target", Link("l", "")},
      {"comment beyond what a header holds", Commented(File("x", {}), std::string(65533, 'c'))},
      {"name and comment together beyond a header", Commented(File(std::string(40000, 'n'), {}), std::string(30000, 'c'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WriteResult w = WriteLzh({File("fine.txt", FromText("fine")), c.member});
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.bytes.empty());
  }
  // A bar in a file's name is only a byte.
  WriteResult w = WriteLzh({File("a|b.txt", FromText("x"))});
  EXPECT_TRUE(w.ok()) << w.error;
}

TEST(LzhWrite, FileCommentsComeBackAsStored) {
  // Any bytes, on files, directories and links alike.
  const char kOdd[] = "two\nlines, a 0 \0 and 0xFF \xFF";
  const std::string odd(kOdd, sizeof kOdd - 1);
  const std::vector<Member> members = {Commented(File("a.txt", WordText(2000, 7)), odd),
                                       Commented(Directory("d"), "the folder"),
                                       Commented(Link("d/l", "../a.txt"), "the link"), File("plain.txt", FromText("p"))};
  WriteResult w = WriteLzh(members);
  ASSERT_TRUE(w.ok()) << w.error;
  ReadResult r = ReadLzh(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.members.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(r.members[i].comment, members[i].comment);
    EXPECT_EQ(r.members[i].data, members[i].data);
  }

  // The Amiga form of level 0 and 1 (after a 0 in the name field) goes out
  // in the header of its own and reads back the same.
  const struct {
    const char* sample;
    const char* name;
    const char* comment;
  } samples[] = {{"field/LZH/delharc_comment.lzh", "LhA.guide", "Hello, I am a comment!"},
                 {"field/LZH/morphos_h0_metadata.lzh", "metadata.txt", "This is a comment on the file."}};
  for (const auto& c : samples) {
    SCOPED_TRACE(c.sample);
    std::optional<Bytes> sample = ReadSample(c.sample);
    if (!sample) continue;  // no samples folder
    ReadResult original = ReadLzh(*sample);
    ASSERT_TRUE(original.ok()) << original.error;
    ASSERT_EQ(original.members.size(), 1u);
    EXPECT_EQ(original.members[0].name, c.name);
    EXPECT_EQ(original.members[0].comment, c.comment);
    WriteResult again = WriteLzh(original.members);
    ASSERT_TRUE(again.ok()) << again.error;
    ReadResult back = ReadLzh(again.bytes);
    ASSERT_TRUE(back.ok()) << back.error;
    ASSERT_EQ(back.members.size(), 1u);
    EXPECT_EQ(back.members[0].name, c.name);
    EXPECT_EQ(back.members[0].comment, c.comment);
    EXPECT_EQ(back.members[0].data, original.members[0].data);
  }

  // The other readers pass over the header, and The Unarchiver shows it.
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string archive = scratch.path() + "/comments.lzh";
  ASSERT_TRUE(Save(archive, w.bytes));
  for (const char* test : {"lhasa t", "7z t", "bsdtar -tf"}) {
    const std::string tool(test, std::strchr(test, ' '));
    if (!OnPath(tool.c_str())) continue;
    EXPECT_EQ(Shell(std::string(test) + " '" + archive + "' >/dev/null 2>&1"), 0) << tool;
  }
  if (OnPath("lsar")) {
    const std::string listed = scratch.path() + "/lsar.txt";
    ASSERT_EQ(Shell("lsar -L '" + archive + "' >'" + listed + "' 2>&1"), 0);
    EXPECT_NE(Output(listed).find("Comment:             the folder"), std::string::npos) << Output(listed);
  }

  // LZH has no archive comment.
  Bytes bytes;
  StreamedWrite refused = WriteLzhStreamed({SourceFromMember(members[0])}, "the archive's", OutputToBytes(&bytes));
  EXPECT_EQ(refused.error, "LZH cannot hold an archive comment");
  EXPECT_TRUE(bytes.empty());
}

TEST(LzhWrite, TreeReadBackByTheDebianReaders) {
  if (!OnPath("lhasa")) GTEST_SKIP() << "lhasa not installed";
  const std::vector<Member> tree = Tree();
  WriteResult w = WriteLzh(tree);
  ASSERT_TRUE(w.ok()) << w.error;
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string archive = scratch.path() + "/tree.lzh";
  ASSERT_TRUE(Save(archive, w.bytes));

  // Readers that do not know links make a directory "name|target" instead.
  struct Reader {
    const char* tool;
    std::string extract;  // into the directory that follows
    bool links;
  };
  const std::string q = "'" + archive + "'";
  const Reader readers[] = {
      {"lhasa", "lhasa xqw=", true},
      {"unar", "unar -q -f -D -e UTF-8 " + q + " -o ", false},
      {"7z", "7z x -y -bd " + q + " -o", false},
      {"bsdtar", "bsdtar -xf " + q + " -C ", true},
  };
  EXPECT_EQ(Shell("lhasa t " + q + " >/dev/null 2>&1"), 0);
  if (OnPath("7z")) {
    EXPECT_EQ(Shell("7z t " + q + " >/dev/null 2>&1"), 0);
  }
  for (const Reader& r : readers) {
    if (!OnPath(r.tool)) continue;
    SCOPED_TRACE(r.tool);
    const std::string out = scratch.path() + "/" + r.tool;
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const std::string command = std::string(r.tool) == "lhasa" ? r.extract + "'" + out + "' " + q : r.extract + "'" + out + "'";
    ASSERT_EQ(Shell("cd '" + out + "' && TZ=UTC " + command + " >/dev/null 2>&1"), 0);
    for (const Member& m : tree) {
      SCOPED_TRACE(m.name);
      const std::string path = out + "/" + m.name;
      struct stat st;
      if (m.kind == Kind::kFile) {
        auto back = ReadWholeFile(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == m.data);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        struct tm when = {};
        when.tm_year = 102, when.tm_mon = 0, when.tm_mday = 15, when.tm_hour = 12, when.tm_isdst = -1;
        EXPECT_EQ(st.st_mtime, mktime(&when));
        if (std::string(r.tool) == "lhasa") {
          EXPECT_EQ(st.st_mode & 0777, m.unix_mode);
        }
      } else if (m.kind == Kind::kDirectory) {
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
      } else if (r.links) {
        char target[256];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)), std::string(m.data.begin(), m.data.end()));
      }
    }
  }
}

TEST(LzhWrite, RoomAfterTheLastCodeForReadersThatPeekAhead) {
  // unar reads up to 10 bits past each code and fails where the stream ends
  // sooner: short members, whose last codes lie near the end, of all kinds.
  if (!OnPath("lsar")) GTEST_SKIP() << "lsar not installed";
  std::vector<Member> members;
  std::mt19937 random(9);
  for (int i = 0; i < 150; ++i) {
    const std::size_t n = 20 + random() % (i < 120 ? 3000 : 20000);
    Bytes data = i % 3 == 0 ? WordText(n, static_cast<std::uint32_t>(i)) : FarRepeats(n, static_cast<std::uint32_t>(i));
    if (i % 5 == 0) data.back() = static_cast<std::uint8_t>(random());
    members.push_back(File("m" + std::to_string(i), std::move(data)));
  }
  WriteResult w = WriteLzh(members);
  ASSERT_TRUE(w.ok()) << w.error;
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string archive = scratch.path() + "/many.lzh";
  ASSERT_TRUE(Save(archive, w.bytes));
  ASSERT_EQ(Shell("lsar -t '" + archive + "' >'" + scratch.path() + "/lsar.txt' 2>&1"), 0)
      << Output(scratch.path() + "/lsar.txt");
  EXPECT_NE(Output(scratch.path() + "/lsar.txt").find("150 passed, 0 failed"), std::string::npos)
      << Output(scratch.path() + "/lsar.txt");
}

// 2 KiB of random bytes at the start of every 4 KiB, each run coming back
// 16 KiB later, beyond the window of -lh5-; zeros between.
Bytes FarRuns(std::size_t n) {
  Bytes out(n, 0);
  for (std::size_t block = 0; block * 4096 < n; ++block) {
    const Bytes run = RandomBytes(2048, static_cast<std::uint32_t>(block / 16 * 4 + block % 4));
    std::copy_n(run.begin(), std::min<std::size_t>(2048, n - block * 4096), out.begin() + static_cast<long>(block * 4096));
  }
  return out;
}

// Random bytes in the first quarter of every 4 KiB, zeros in the rest:
// nothing for the larger window, which loses a little on its tables.
Bytes NearRuns(std::size_t n, std::uint32_t seed) {
  Bytes out = RandomBytes(n, seed);
  for (std::size_t i = 0; i < n; ++i)
    if (i % 4096 >= 1024) out[i] = 0;
  return out;
}

Bytes Joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LzhWrite, LargeMembersPackedAsWholeStreamsWouldBe) {
  // Beyond the streams the writer holds, the one smaller so far goes to the
  // archive and the other is only counted: whichever wins in the end, or
  // neither, the member is the smaller whole stream, or stored.
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"-lh5- sent on and smaller", NearRuns(8 << 20, 1)},
      {"-lh7- sent on and smaller", Joined(NearRuns(5 << 19, 2), FarRuns(5 << 20))},
      {"-lh7- smaller once the far runs come, made again", Joined(RandomBytes(22 << 17, 3), FarRuns(3 << 20))},
      {"neither pays", RandomBytes(3 << 20, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes lh5 = lh::Encode(c.data, {.dictionary_bits = 13}), lh7 = lh::Encode(c.data, {.dictionary_bits = 16});
    const Bytes& smaller = lh7.size() < lh5.size() ? lh7 : lh5;
    const bool stored = smaller.size() >= c.data.size();
    WriteResult w = WriteLzh({File("big.bin", c.data)});
    ASSERT_TRUE(w.ok()) << w.error;
    const std::vector<Header> headers = Headers(w.bytes);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].method, stored ? "-lh0-" : &smaller == &lh7 ? "-lh7-" : "-lh5-");
    EXPECT_TRUE(headers[0].crc_right);
    EXPECT_EQ(headers[0].original, c.data.size());
    const std::size_t at = *Get16(w.bytes, 0);
    const Bytes& expected = stored ? c.data : smaller;
    ASSERT_EQ(w.bytes.size(), at + expected.size() + 1);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), w.bytes.begin() + static_cast<long>(at)));
    EXPECT_EQ(*Get16(w.bytes, 21), Crc16(c.data));
  }
}

// A source that reads as data the first time and as again from then on.
SourceMember Changing(const std::string& name, Bytes data, Bytes again) {
  SourceMember source = SourceFromMember(File(name, std::move(data)));
  auto opened = std::make_shared<int>(0);
  const SourceMember later = SourceFromMember(File(name, std::move(again)));
  source.open = [first = source.open, later = later.open, opened] { return (*opened)++ == 0 ? first() : later(); };
  return source;
}

TEST(LzhWrite, StreamedWriterFailsRatherThanStoreWrong) {
  const Bytes random = RandomBytes(20000, 5), far = FarRuns(6 << 20);
  Bytes flipped = random, far_flipped = far;
  flipped[7] ^= 1;
  far_flipped[5 << 20] ^= 1;
  struct Case {
    const char* name;
    SourceMember source;
  };
  // Data read a second time (to be stored, or to be packed again) must be
  // what the first reading saw.
  const Case changing[] = {
      {"stored", Changing("r.bin", random, flipped)},
      {"packed again", Changing("f.bin", Joined(RandomBytes(22 << 17, 3), far), Joined(RandomBytes(22 << 17, 3), far_flipped))},
  };
  for (const Case& c : changing) {
    SCOPED_TRACE(c.name);
    Bytes bytes;
    StreamedWrite w = WriteLzhStreamed({c.source}, "", OutputToBytes(&bytes));
    EXPECT_EQ(w.error, "\"" + c.source.member.name + "\" changed while it was packed");
  }

  // What LZH cannot hold is refused before any data is read.
  int opened = 0;
  SourceMember counted = SourceFromMember(File("first.txt", WordText(5000, 6)));
  counted.open = [&opened, open = counted.open] {
    ++opened;
    return open();
  };
  Bytes bytes;
  StreamedWrite w = WriteLzhStreamed({counted, SourceFromMember(File("../out", {}))}, "", OutputToBytes(&bytes));
  EXPECT_EQ(w.error, "name not storable in LZH: \"../out\"");
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(bytes.empty());

  // An output that fails part way stops the writer with a line, at any point.
  const std::vector<SourceMember> members = {SourceFromMember(File("a.txt", WordText(50000, 7))),
                                             SourceFromMember(File("b.bin", random)), counted};
  Bytes whole;
  ASSERT_TRUE(WriteLzhStreamed(members, "", OutputToBytes(&whole)).ok());
  for (std::size_t limit : {std::size_t{0}, std::size_t{10}, std::size_t{5000}, whole.size() - 1}) {
    SCOPED_TRACE(limit);
    Bytes part;
    codec::Output out = OutputToBytes(&part);
    out.append = [&part, limit, append = out.append](ByteView piece) {
      return part.size() + piece.size() <= limit && append(piece);
    };
    EXPECT_EQ(WriteLzhStreamed(members, "", out).error, "cannot write the LZH archive");
  }
}

// The test tree of the originals, from their ZOO archive by the project's
// reader, with its two directories.
std::optional<std::vector<Member>> OrigTree() {
  auto dir = SamplesDir();
  if (!dir) return std::nullopt;
  auto archive = ReadWholeFile(*dir + "/orig/ZOO/ZTREE.ZOO");
  if (!archive) return std::nullopt;
  ReadResult r = ReadZoo(*archive);
  if (!r.ok()) return std::nullopt;
  std::vector<Member> tree = {Directory("SUB"), Directory("SUB/DEEPER")};
  tree.insert(tree.end(), r.members.begin(), r.members.end());
  return tree;
}

TEST(LzhWrite, OrigTreeWithinWhatZipMakesOfIt) {
  auto tree = OrigTree();
  if (!tree) GTEST_SKIP() << "samples not found";
  WriteResult w = WriteLzh(*tree);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_LE(w.bytes.size(), 118626u);
  if (!OnPath("lhasa")) return;
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string archive = scratch.path() + "/orig.lzh";
  ASSERT_TRUE(Save(archive, w.bytes));
  for (const Member& m : *tree) {
    if (m.kind != Kind::kFile) continue;
    SCOPED_TRACE(m.name);
    const std::string out = scratch.path() + "/member";
    ASSERT_EQ(Shell("lhasa pq '" + archive + "' '" + m.name + "' >'" + out + "' 2>/dev/null"), 0);
    auto back = ReadWholeFile(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == m.data);
  }
}

}  // namespace
}  // namespace codec
