// The RAR writer against its layout and against the RAR readers in Debian:
// what they extract from its archives must be the members, byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/codecs/codec_test_support.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/rar.h"

// Builds members with File and Directory, has WriteRar or WriteRarStreamed turn them into an
// archive, and checks the result in two ways. Some archives are compared in memory, field by field
// or as whole bytes. Others are written into a Scratch folder, where RunTool starts unar's tools,
// 7z and bsdtar on them and Tree reads the extracted files back. TestTree pairs the members with
// what a reader should make of them. RunTool gives the programs UTC as their time zone, which the
// expected times from DosToUnix rely on.
extern char** environ;

namespace codec {
namespace {

namespace fs = std::filesystem;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Packs the date into the upper and the time into the lower 16 bits. Years count from 1980, and
// seconds are kept in steps of two, so an odd one loses a second. Dos(2013, 2, 22, 14, 48, 36) is
// 0x42567612: 33, 2 and 22 make 0x4256, and 14, 48 and 18 make 0x7612.
std::uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::uint32_t>((year - 1980) << 9 | month << 5 | day) << 16 |
         static_cast<std::uint32_t>(hour << 11 | minute << 5 | second / 2);
}

// The Unix time of a DOS time read in UTC, the zone the readers run in here.
std::time_t DosToUnix(std::uint32_t dos) {
  std::tm fields{};
  // DOS counts years from 1980 and tm from 1900, hence the 80; the month below goes from counting
  // from 1 to counting from 0.
  fields.tm_year = static_cast<int>(dos >> 25) + 80;
  fields.tm_mon = static_cast<int>(dos >> 21 & 0x0F) - 1;
  fields.tm_mday = static_cast<int>(dos >> 16 & 0x1F);
  fields.tm_hour = static_cast<int>(dos >> 11 & 0x1F);
  fields.tm_min = static_cast<int>(dos >> 5 & 0x3F);
  fields.tm_sec = static_cast<int>(dos & 0x1F) * 2;
  // Takes the fields as UTC whatever zone the test itself runs in, where mktime would use the
  // local one.
  return timegm(&fields);
}

// A mode of 0 stands for no mode known. The attributes are the archive bit without read-only; a
// test that wants other bits sets them afterwards.
Member File(std::string name, Bytes data, std::uint32_t dos_time, std::uint32_t mode) {
  Member m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.dos_time = dos_time;
  m.attributes = 0x20;
  m.unix_mode = mode;
  return m;
}

Member Directory(std::string name, std::uint32_t dos_time, std::uint32_t mode = 0755) {
  Member m;
  m.name = std::move(name);
  m.kind = Kind::kDirectory;
  m.dos_time = dos_time;
  m.attributes = 0x10;
  m.unix_mode = mode;
  return m;
}

// A fresh folder under the temporary directory, removed with all it holds.
class Scratch {
 public:
  // When mkdtemp fails the path stays empty; the tests that write archives assert on that before
  // they go on.
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/konvat2-rar-XXXXXX";
    // mkdtemp replaces the X's in place, so it gets the string's own buffer, and pattern then
    // holds the real name.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Scratch() {
    // Only the folder mkdtemp made, never anything above it.
    if (path_.filename().string().rfind("konvat2-rar-", 0) == 0) {
      // Without an error code remove_all may throw, which must not happen in a destructor.
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that could not be opened leaves the stream failed, so the result covers opening as well
// as writing.
bool WriteFile(const fs::path& path, ByteView data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Runs argv under a time limit, stdin from /dev/null, output into log, in
// UTC and a UTF-8 locale; gives the exit status, -1 when it did not exit.
int RunTool(std::vector<std::string> argv, const fs::path& log) {
  // timeout sends TERM after 120 seconds and KILL 5 seconds later, so a reader that hangs does not
  // hang the tests. Otherwise it passes on the tool's own exit status.
  argv.insert(argv.begin(), {"timeout", "-k", "5", "120"});
  // The pointers go into the strings of argv, which must not change from here until the spawn.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text = {"TZ=UTC", "LC_ALL=C.UTF-8"};
  // Inherited TZ, LC_ and LANG entries are left out so that the two set above are the ones the
  // tools see; PATH and the rest are passed on.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TZ=", 0) != 0 && std::string_view(*e).rfind("LC_", 0) != 0 &&
        std::string_view(*e).rfind("LANG=", 0) != 0)
      env_text.push_back(*e);
  std::vector<char*> env;
  // Taken once env_text has its final length, since growing it could move the strings.
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to come after the open of 1, because it sends the error output to whatever 1 is at that
  // point, the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and counts as -1, which differs from 0 like any
  // other failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Log(const fs::path& log) {
  std::ifstream in(log);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What Tree found at one path; data stays empty for a folder.
struct Entry {
  bool directory = false;
  Bytes data;
  std::time_t mtime = 0;
  std::uint32_t mode = 0;
};

// Every file and folder under root, by its path relative to root.
std::map<std::string, Entry> Tree(const fs::path& root) {
  std::map<std::string, Entry> tree;
  std::error_code error;
  // The forms with an error code let trouble in reading the tree end the walk instead of throwing.
  // A member missed that way is then reported as not extracted.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat info;
    // lstat does not follow links, so a link made by a reader would be described as itself and not
    // as its target.
    if (lstat(it->path().c_str(), &info) != 0) continue;
    Entry entry;
    entry.directory = S_ISDIR(info.st_mode);
    entry.mtime = info.st_mtime;
    // Keeps the permission, set-id and sticky bits and drops the file type, to match the mode in
    // Expected.
    entry.mode = info.st_mode & 07777;
    if (!entry.directory) entry.data = ReadWholeFile(it->path()).value_or(Bytes{});
    tree[it->path().lexically_relative(root).string()] = std::move(entry);
  }
  return tree;
}

// Asks the shell to look the name up; status 0 means found. The name goes into the command text
// unquoted, so it has to be a plain word.
bool HaveTool(const std::string& name) {
  Scratch scratch;
  return RunTool({"sh", "-c", "command -v " + name}, scratch.path() / "log") == 0;
}

TEST(RarWriter, OneFileArchiveIsTheReferenceBytes) {
  // 2013-02-22 14:48:36, mode 0644, "42" as t.txt: the archive a reader of
  // the format is known to list as -rw-r--r-- 2 Feb 22 2013 t.txt, but
  // asking for version 1.5 (0x0F) where that one asks for 2.0, and so with
  // the header CRC 0x354E for its 0x2C37.
  const Bytes expected = {
      0x52, 0x61, 0x72, 0x21, 0x1a, 0x07, 0x00, 0xcf, 0x90, 0x73, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x4e, 0x35, 0x74, 0x00, 0x80, 0x25, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02,
      0x00, 0x00, 0x00, 0x03, 0x88, 0xb0, 0x24, 0x32, 0x12, 0x76, 0x56, 0x42, 0x0f, 0x30, 0x05, 0x00,
      0xa4, 0x81, 0x00, 0x00, 0x74, 0x2e, 0x74, 0x78, 0x74, 0x34, 0x32, 0xc4, 0x3d, 0x7b, 0x00, 0x40,
      0x07, 0x00};
  WriteResult written = WriteRar({File("t.txt", Text("42"), Dos(2013, 2, 22, 14, 48, 36), 0644)});
  ASSERT_TRUE(written.ok()) << written.error;
  EXPECT_EQ(written.bytes, expected);

  WriteResult nothing = WriteRar({});
  ASSERT_TRUE(nothing.ok()) << nothing.error;
  // 7 + 13 + 7: an archive without members is still written whole.
  EXPECT_EQ(nothing.bytes.size(), 27u);  // marker, archive header, end of archive
}

TEST(RarWriter, HeaderFlagsNamesAndAttributes) {
  // The readers tested below take a directory from its mode and UTF-8 from
  // the bytes alone; others go by HEAD_FLAGS, so those are checked here.
  const struct {
    const char* name;
    Member member;
    // 0x8000 is set in each row. 0x00E0 on top marks a directory and 0x0200 a UTF-8 name; a plain
    // ASCII name goes without the latter.
    std::uint16_t flags;
    // "/" is stored as "\", so a backslash that belongs to a name becomes "_", or it would read as
    // a separator. A directory's trailing slash is dropped.
    std::string stored_name;
    // The Unix mode with its file type. A missing mode is filled in, 040755 for the directory and
    // 0100444 for the read-only file; type bits already in the mode leave it as it is.
    std::uint32_t attributes;
  } kCases[] = {
      {"file", File("a/b.txt", Text("x"), 0, 0640), 0x8000, "a\\b.txt", 0100640},
      {"directory", Directory("a/b", 0), 0x80E0, "a\\b", 040755},
      {"directory with a trailing slash", Directory("a/b/", 0, 0), 0x80E0, "a\\b", 040755},
      {"UTF-8 name", File("\xc3\xa4.txt", {}, 0, 0644), 0x8200, "\xc3\xa4.txt", 0100644},
      {"backslash in a name", File("a\\b", {}, 0, 0644), 0x8000, "a_b", 0100644},
      {"read-only, no mode", [] { Member m = File("r", {}, 0, 0); m.attributes = 0x01; return m; }(), 0x8000, "r",
       0100444},
      {"mode with type bits", File("m", {}, 0, 0104755), 0x8000, "m", 0104755},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteResult written = WriteRar({c.member});
    ASSERT_TRUE(written.ok()) << written.error;
    // Skips the marker (7) and the archive header (13), so the indexes below are offsets in the
    // first file header.
    ByteView header = ByteView(written.bytes).subspan(20);
    // The checks below index the 32 fixed bytes and the name, so a shorter header has to end the
    // test here.
    ASSERT_GE(header.size(), 32 + c.stored_name.size());
    EXPECT_EQ(header[2], 0x74);
    EXPECT_EQ(header[3] | header[4] << 8, c.flags);
    // Version 1.5 needed, which RAR 1.53 extracts; it refuses 2.0.
    EXPECT_EQ(header[24], 15);
    EXPECT_EQ(header[5] | header[6] << 8, 32 + c.stored_name.size());
    EXPECT_EQ(std::string(header.begin() + 32, header.begin() + 32 + c.stored_name.size()), c.stored_name);
    EXPECT_EQ(static_cast<std::uint32_t>(header[28] | header[29] << 8 | header[30] << 16 | header[31] << 24),
              c.attributes);
    // An unknown time becomes 1980-01-01 00:00:00.
    EXPECT_EQ(static_cast<std::uint32_t>(header[20] | header[21] << 8 | header[22] << 16 | header[23] << 24),
              Dos(1980, 1, 1, 0, 0, 0));
  }
}

TEST(RarWriter, RefusesWhatItCannotStore) {
  Member link = File("link", Text("target"), 0, 0777);
  link.kind = Kind::kLink;
  Member full_directory = Directory("dir", 0);
  full_directory.data = Text("x");
  // Names are compared in the form in which they are stored: in the last two rows "a/" collides
  // with "a", and "a\b" with "a_b".
  const struct {
    const char* name;
    std::vector<Member> members;
    // A null pointer leaves the wording open and checks the refusal alone. The row that uses it is
    // one character past the limit set by the 16-bit header size: 32 + 65503 is 65535, and 65504
    // no longer fits.
    const char* error;
  } kCases[] = {
      {"link", {link}, "RAR cannot hold links: link"},
      {"directory with data", {full_directory}, "directory with data: dir"},
      {"empty name", {File("", {}, 0, 0)}, "empty member name"},
      {"absolute", {File("/etc/passwd", {}, 0, 0)}, "name is not a plain relative path: /etc/passwd"},
      {"parent part", {File("a/../b", {}, 0, 0)}, "name is not a plain relative path: a/../b"},
      {"dot part", {File("./b", {}, 0, 0)}, "name is not a plain relative path: ./b"},
      {"empty part", {File("a//b", {}, 0, 0)}, "name is not a plain relative path: a//b"},
      {"trailing slash on a file", {File("a/", {}, 0, 0)}, "name is not a plain relative path: a/"},
      {"drive letter", {File("C:autoexec.bat", {}, 0, 0)}, "drive letter in name: C:autoexec.bat"},
      {"zero byte", {File(std::string("a\0b", 3), {}, 0, 0)}, "zero byte in name: a?b"},
      {"not UTF-8", {File("caf\xe9", {}, 0, 0)}, "name is not UTF-8: caf\xe9"},
      {"overlong UTF-8", {File("\xc0\xaf", {}, 0, 0)}, "name is not UTF-8: \xc0\xaf"},
      {"UTF-16 surrogate", {File("\xed\xa0\x80", {}, 0, 0)}, "name is not UTF-8: \xed\xa0\x80"},
      {"name too long", {File(std::string(65504, 'n'), {}, 0, 0)}, nullptr},
      {"same name twice", {File("a", {}, 0, 0), File("a", {}, 0, 0)}, "name stored twice: a"},
      {"a file and a directory of one name", {Directory("a/", 0), File("a", {}, 0, 0)}, "name stored twice: a"},
      {"same name once the backslash is replaced", {File("a_b", {}, 0, 0), File("a\\b", {}, 0, 0)},
       "name stored twice: a\\b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteResult written = WriteRar(c.members);
    EXPECT_FALSE(written.ok());
    // A refusal gives no bytes, even when an earlier member was fine, as in the rows with a name
    // stored twice.
    EXPECT_TRUE(written.bytes.empty());
    if (c.error) {
      EXPECT_EQ(written.error, c.error);
    }
    // Messages quote member names, so they have to stay on one line, and short even for the name
    // of 65504 characters.
    EXPECT_EQ(written.error.find('\n'), std::string::npos);
    EXPECT_LT(written.error.size(), 300u);
  }
  // The longest name a header can hold is still written.
  EXPECT_TRUE(WriteRar({File(std::string(65503, 'n'), {}, 0, 0)}).ok());
}

// A source of data that gives it in pieces of 1 to 4099 bytes and says its
// size is declared.
SourceMember Pieces(const Member& member, std::uint64_t declared) {
  // declared may differ from the real length of the data, which is how the test below makes a file
  // that changed while it was packed.
  SourceMember source = SourceFromMember(member);
  source.size = declared;
  auto data = std::make_shared<const Bytes>(member.data);
  source.open = [data]() -> Pull {
    // Position and step are made anew on each open, so a second open reads from the start. The
    // returned function shares ownership of them and of the data, since it is used after this call
    // is over.
    auto at = std::make_shared<std::size_t>(0);
    auto step = std::make_shared<std::size_t>(0);
    return [data, at, step](std::uint8_t* to, std::size_t n) {
      // Piece lengths start 1, 614, 1227 and wrap at 4099, so the eighth is 193. The caller's n
      // and the bytes left can make a piece shorter, and at the end of the data the result is 0.
      const std::size_t got = std::min({n, 1 + (*step)++ * 613 % 4099, data->size() - *at});
      std::copy_n(data->begin() + static_cast<long>(*at), got, to);
      *at += got;
      return got;
    };
  };
  return source;
}

// Each file goes out as it is pulled, its header patched with the CRC-32
// behind it; a file whose size was not what it said, and every comment, is
// refused.
TEST(RarWriter, StreamsEachFileAndPatchesItsHeader) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(11);
  Bytes data(200000);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  const Member big = File("dir/big.bin", data, Dos(2001, 2, 3, 4, 5, 6), 0644);
  const Member small = File("small.txt", Text("small"), 0, 0600);
  Bytes streamed;
  const StreamedWrite w = WriteRarStreamed({Pieces(big, data.size()), Pieces(small, 5), SourceFromMember(Directory("dir", 0))},
                                           "", OutputToBytes(&streamed));
  ASSERT_EQ(w.error, "");
  // Pulling the data in pieces must give the same archive, byte for byte, as handing over whole
  // members.
  EXPECT_EQ(streamed, WriteRar({big, small, Directory("dir", 0)}).bytes);
  const ByteView header = ByteView(streamed).subspan(20);
  // Offset 16 holds the CRC-32 of the data, which is not known until the last piece has been
  // pulled.
  EXPECT_EQ(static_cast<std::uint32_t>(header[16] | header[17] << 8 | header[18] << 16 | header[19] << 24),
            Crc32(data));
  // The header check covers the 32 fixed bytes and the 11 of the name, less its own 2. The data's
  // CRC lies inside that range, so the check can be worked out only after that CRC is filled in.
  EXPECT_EQ(header[0] | header[1] << 8, Crc32(header.subspan(2, 32 + 11 - 2)) & 0xFFFF);

  Member commented = small;
  commented.comment = "a note";
  // The first two rows are off by one byte either way: a source that has data left past its
  // declared size is refused like one that runs out early.
  const struct {
    const char* name;
    std::vector<SourceMember> members;
    std::string archive_comment;
    const char* error;
  } kCases[] = {
      {"more than its size", {Pieces(big, data.size() - 1)}, "", "dir/big.bin changed while it was packed"},
      {"less than its size", {Pieces(big, data.size() + 1)}, "", "dir/big.bin changed while it was packed"},
      {"a file comment", {SourceFromMember(commented)}, "", "RAR cannot hold the comment of small.txt"},
      {"the archive comment", {SourceFromMember(small)}, "about", "RAR cannot hold the archive comment"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(WriteRarStreamed(c.members, c.archive_comment, OutputToBytes(&out)).error, c.error);
  }
}

// A member and where and how a reader should extract it.
struct Expected {
  // Relative to the output folder, in the form Tree uses for its keys.
  std::string path;
  bool directory;
  Bytes data;
  std::time_t mtime;
  std::uint32_t mode;
};

struct Archive {
  std::vector<Member> members;
  std::vector<Expected> expected;
};

// A tree with the cases that matter to a reader: nesting, an empty file and
// directory, a big random file, a blank, UTF-8, a backslash in names, a
// missing time and permissions that come from the DOS read-only bit only.
Archive TestTree() {
  std::mt19937 random(7);
  Bytes big(300 * 1024);
  for (auto& byte : big) byte = static_cast<std::uint8_t>(random());
  // Both times have even seconds, so the two-second steps of DOS time lose nothing.
  const std::uint32_t when = Dos(2001, 2, 3, 4, 5, 6);
  const std::uint32_t later = Dos(2019, 12, 31, 23, 59, 58);
  Archive a;
  a.members = {
      Directory("docs", when),
      File("docs/read me.txt", Text("with a blank\n"), later, 0644),
      File("docs/Gr\xc3\xbc\xc3\x9f" "e-\xc3\xb1-\xe6\x97\xa5\xe6\x9c\xac.txt", Text("UTF-8 name\n"), when, 0644),
      Directory("docs/sub", later, 0700),
      File("docs/sub/deep.txt", Text("two levels down\n"), when, 0600),
      Directory("empty dir", when),
      File("empty.txt", {}, later, 0644),
      File("random.bin", big, when, 0644),
      File("run.sh", Text("#!/bin/sh\necho hi\n"), later, 0755),
      File("back\\slash.txt", Text("backslash\n"), when, 0644),
      File("no time.txt", Text("unknown time\n"), 0, 0644),
  };
  Member read_only = File("read-only.txt", Text("DOS read-only\n"), when, 0);
  // The archive bit 0x20 with the read-only bit 0x01. As the mode is 0, the permissions have to
  // come from these.
  read_only.attributes = 0x21;
  a.members.push_back(read_only);
  // Works out by itself what a reader should end up with: the backslash replaced, a missing time
  // taken as the start of 1980, and 0444 for a missing mode, which holds because the read-only
  // file is the one member without a mode.
  for (const Member& m : a.members) {
    std::string path = m.name == "back\\slash.txt" ? "back_slash.txt" : m.name;
    std::uint32_t mode = m.unix_mode ? m.unix_mode : 0444;
    a.expected.push_back({path, m.kind == Kind::kDirectory, m.data, DosToUnix(m.dos_time ? m.dos_time : Dos(1980, 1, 1, 0, 0, 0)), mode});
  }
  return a;
}

struct Reader {
  const char* tool;
  std::vector<std::string> test;     // checks every checksum, {archive} appended
  std::vector<std::string> extract;  // {archive, folder} filled into "@A", "@D"
  bool adds_owner_write;             // gives every entry owner write permission
};

// -D keeps unar from putting a folder of its own around the files, and -p has bsdtar restore the
// permissions, which the mode check needs. 7z wants its folder joined to -o.
const Reader kReaders[] = {
    {"unar", {"lsar", "-t"}, {"unar", "-q", "-D", "-o", "@D", "@A"}, true},
    {"7z", {"7z", "t", "-bd"}, {"7z", "x", "-y", "-bd", "-o@D", "@A"}, false},
    {"bsdtar", {"bsdtar", "-tvf"}, {"bsdtar", "-xpf", "@A", "-C", "@D"}, false},
};

std::vector<std::string> Fill(std::vector<std::string> argv, const fs::path& archive, const fs::path& folder) {
  // Looks inside each argument and not for a whole one, because "-o@D" has the placeholder joined
  // to an option.
  for (std::string& arg : argv) {
    if (auto at = arg.find("@A"); at != std::string::npos) arg.replace(at, 2, archive.string());
    if (auto at = arg.find("@D"); at != std::string::npos) arg.replace(at, 2, folder.string());
  }
  return argv;
}

TEST(RarWriter, DebianReadersExtractEveryMemberExactly) {
  const Archive tree = TestTree();
  WriteResult written = WriteRar(tree.members);
  ASSERT_TRUE(written.ok()) << written.error;
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path archive = scratch.path() / "tree.rar";
  ASSERT_TRUE(WriteFile(archive, written.bytes));

  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.tool);
    if (!HaveTool(reader.tool)) {
      // A missing reader fails the test instead of skipping it, while the other readers still run.
      ADD_FAILURE() << reader.tool << " is not installed";
      continue;
    }
    const fs::path log = scratch.path() / (std::string(reader.tool) + ".log");
    std::vector<std::string> test = reader.test;
    test.push_back(archive.string());
    EXPECT_EQ(RunTool(test, log), 0) << Log(log);

    // One folder per reader, so that files from one cannot stand in for those of another.
    const fs::path out = scratch.path() / (std::string("out-") + reader.tool);
    ASSERT_TRUE(fs::create_directory(out));
    // RunTool empties the log on each run, so the message shows the output of this extraction and
    // not of the check before it.
    ASSERT_EQ(RunTool(Fill(reader.extract, archive, out), log), 0) << Log(log);
    std::map<std::string, Entry> got = Tree(out);
    for (const Expected& e : tree.expected) {
      SCOPED_TRACE(e.path);
      auto it = got.find(e.path);
      if (it == got.end()) {
        ADD_FAILURE() << "not extracted";
        continue;
      }
      EXPECT_EQ(it->second.directory, e.directory);
      // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of a 300 KiB
      // file.
      EXPECT_TRUE(it->second.data == e.data) << "contents differ";
      EXPECT_EQ(it->second.mtime, e.mtime);
      // With unar the read-only file's 0444 is expected as 0644.
      EXPECT_EQ(it->second.mode, reader.adds_owner_write ? e.mode | 0200 : e.mode) << std::oct << it->second.mode;
      // What matched a member is taken out, so whatever is left in got after the loop is something
      // no member accounts for.
      got.erase(it);
    }
    for (const auto& [path, entry] : got) ADD_FAILURE() << "extracted but not a member: " << path;
  }
}

TEST(RarWriter, ReadersNoticeDamageToItsChecksums) {
  // Without this, an archive whose checksums are all wrong could pass the
  // test above with a reader that does not look at them.
  WriteResult written = WriteRar({File("a.txt", Text("some contents"), Dos(2001, 2, 3, 4, 5, 6), 0644)});
  ASSERT_TRUE(written.ok()) << written.error;
  // name_at is 52, the first letter of "a.txt" behind the marker, the archive header and the 32
  // fixed bytes; data_at is 57, the first byte of the contents.
  const std::size_t name_at = 20 + 32, data_at = name_at + 5;
  const struct {
    const char* name;
    std::size_t offset;
    std::vector<std::string> test;
  } kCases[] = {
      {"data, 7z", data_at, {"7z", "t", "-bd"}},
      {"data, lsar", data_at, {"lsar", "-t"}},
      {"header, 7z", name_at, {"7z", "t", "-bd"}},
      {"header, bsdtar", name_at, {"bsdtar", "-tvf"}},
  };
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path archive = scratch.path() / "damaged.rar", log = scratch.path() / "log";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A tool that is not there also gives a status other than 0, which would pass for noticed
    // damage, so that is ruled out first.
    if (!HaveTool(c.test[0])) {
      ADD_FAILURE() << c.test[0] << " is not installed";
      continue;
    }
    // Starts from the undamaged archive each time, so a case has exactly one changed bit.
    Bytes damaged = written.bytes;
    damaged[c.offset] ^= 0x01;
    ASSERT_TRUE(WriteFile(archive, damaged));
    std::vector<std::string> test = c.test;
    test.push_back(archive.string());
    EXPECT_NE(RunTool(test, log), 0) << Log(log);
  }
}

}  // namespace
}  // namespace codec
