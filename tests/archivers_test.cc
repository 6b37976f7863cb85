// The archiver commands of archivers/ and the test stand-ins, driven with the
// command lines that konvat2's own template expansion produces, through
// /bin/sh with the folder in front of PATH, on real trees with the real
// Debian archivers.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/archive_type.h"
#include "formats/archiver_table.h"
#include "formats/detect.h"
#include "tests/test_support.h"
#include "tests/zip_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kArchivers = KONVAT2_BUILD_DIR "/archivers";
const std::string kStandIns = KONVAT2_STANDINS_DIR;
const std::string kSamples = KONVAT2_SAMPLES_DIR;

// Which commands come first on PATH: the shipped ones, or the stand-ins
// before them for the formats no Linux archiver can create.
enum class Via { kReal, kStandIn };

std::string SearchPath(Via via) {
  const char* inherited = std::getenv("PATH");
  std::string path = kArchivers + ":" + (inherited && *inherited ? inherited : "/usr/bin:/bin");
  return via == Via::kStandIn ? kStandIns + ":" + path : path;
}

// The calls of std::filesystem that cannot throw: the tests run without
// exceptions, and a throw would end the test binary.
void MakeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

// Runs a command line as konvat2 does, stdin from /dev/null. timeout only
// turns a hang into a failure instead of a stuck test run.
RunResult Sh(const std::string& command, const std::string& cwd, Via via,
             std::vector<std::string> env = {}) {
  MakeDirs(cwd);
  env.push_back("PATH=" + SearchPath(via));
  return RunProgram({"timeout", "-k", "10", "300", "/bin/sh", "-c", command}, cwd, env);
}

std::string PackCommand(ArchiveType type, const std::string& archive, const std::string& files,
                        bool recurse) {
  return ExpandPackCommand(type, archive, files, recurse).Str();
}
std::string UnpackCommand(ArchiveType type, const std::string& archive, const std::string& files = "*") {
  return ExpandUnpackCommand(type, archive, files).Str();
}
// The command a template runs: its first word.
std::string CommandName(const std::string& command) { return command.substr(0, command.find(' ')); }

// What a command says for a job that no Linux archiver can do.
std::string Lacking(const std::string& command, const std::string& job, const std::string& format) {
  return CommandName(command) + ": no archiver on this system can " + job + " " + format + " archives\n";
}

// A failure as the commands must report it: a non-zero exit and exactly one
// line, on stderr, that begins with the command's name.
void ExpectFailureLine(const RunResult& r, const std::string& command) {
  EXPECT_NE(r.ExitCode, 0) << command;
  EXPECT_EQ(std::count(r.Output.begin(), r.Output.end(), '\n'), 1) << command << "\n" << r.Output;
  EXPECT_EQ(r.Output.rfind(CommandName(command) + ": ", 0), 0u) << command << "\n" << r.Output;
  EXPECT_TRUE(!r.Output.empty() && r.Output.back() == '\n') << r.Output;
}

void ExpectSuccess(const RunResult& r, const std::string& command) {
  EXPECT_EQ(r.ExitCode, 0) << command << "\n" << r.Output;
  EXPECT_EQ(r.Output, "") << command;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The tree that every format must carry. ARJ leaves out the dotfile at the
// top (Debian's arj hangs on it, so the command refuses it); ARC holds
// neither directories nor names of more than 12 characters.
// kDos: DOS 8.3 names only (lower case and blanks allowed), as Hyper reads.
enum class TreeKind { kFull, kNoTopDotfile, kFlat, kDos };

void MakeTree(const std::string& dir, TreeKind kind) {
  WriteFile(dir + "/A.TXT", "upper case name\r\n");
  WriteFile(dir + "/lower.txt", "lower case name\n");
  WriteFile(dir + "/NODOT", "no extension\n");
  WriteFile(dir + "/my file.txt", "a blank in the name\n");
  WriteFile(dir + "/gr\xC3\xBC\xC3\x9F" "e.txt", "a name in UTF-8\n");
  WriteFile(dir + "/empty.dat", "");
  WriteFile(dir + "/random.bin", RandomBytes(1 << 20, 2026));
  // Few distinct bytes: what arc squeezes rather than stores or crunches.
  std::string packable = RandomBytes(100000, 7);
  for (char& c : packable) c = static_cast<char>(static_cast<unsigned char>(c) % 7);
  WriteFile(dir + "/packable.bin", packable);
  WriteFile(dir + "/readonly.txt", "read-only\n");
  chmod((dir + "/readonly.txt").c_str(), 0444);
  if (kind != TreeKind::kNoTopDotfile && kind != TreeKind::kDos) WriteFile(dir + "/.profile", "a dotfile at the top\n");
  if (kind != TreeKind::kFlat) {
    WriteFile(dir + "/sub/B.TXT", "in a subdirectory\n");
    if (kind != TreeKind::kDos) WriteFile(dir + "/sub/.hidden", "a dotfile below the top\n");
    WriteFile(dir + "/sub/deeper/C.TXT", "two levels down\n");
    MakeDirs(dir + "/emptydir");
  }
}

// Every entry below dir by relative path: "d" for a directory, "l:" and the
// target for a link, "f:" and the contents for a file, after "r" for a
// read-only file when modes count.
using Snapshot = std::map<std::string, std::string>;

Snapshot TakeSnapshot(const std::string& dir, bool modes = false) {
  Snapshot snapshot;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Not fs::relative, which resolves links.
    std::string relative = it->path().lexically_relative(dir).string();
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      snapshot[relative] = "l:" + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      snapshot[relative] = "d";
    } else {
      std::string mode = modes && (st.st_mode & S_IWUSR) == 0 ? "r" : "";
      snapshot[relative] = mode + "f:" + ReadFile(it->path().string());
    }
  }
  return snapshot;
}

std::vector<std::string> Keys(const Snapshot& snapshot) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot) keys.push_back(key);
  return keys;
}

// Compared entry by entry, naming the entry instead of printing a megabyte.
void ExpectSameTree(const Snapshot& expected, const Snapshot& actual) {
  ASSERT_EQ(Keys(expected), Keys(actual));
  for (const auto& [path, value] : expected) {
    EXPECT_TRUE(actual.at(path) == value) << "differs: " << path;
  }
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Renames a member of an ARJ archive to a name of the same length, fixing the
// CRC of its header (arj itself cannot be made to store such a name).
std::string RenameArjMember(std::string archive, const std::string& from, const std::string& to) {
  std::size_t at = archive.find(from + '\0');
  if (at == std::string::npos || from.size() != to.size()) return "";
  for (std::size_t header = at; header-- > 0;) {
    if (static_cast<unsigned char>(archive[header]) != 0x60 ||
        static_cast<unsigned char>(archive[header + 1]) != 0xEA) {
      continue;
    }
    std::size_t size = static_cast<unsigned char>(archive[header + 2]) |
                       static_cast<unsigned char>(archive[header + 3]) << 8;
    if (header + 4 + size <= at) continue;
    archive.replace(at, to.size(), to);
    std::uint32_t crc = Crc32(archive.substr(header + 4, size));
    for (int i = 0; i < 4; ++i) archive[header + 4 + size + i] = static_cast<char>(crc >> (8 * i));
    return archive;
  }
  return "";
}

std::uint16_t Crc16(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>((crc >> 1) ^ (0xA001u & (0u - (crc & 1u))));
  }
  return crc;
}

// Sets the header CRC of every level-2 header of an LZH archive again after
// its names were changed (jlha writes level 2): the CRC-16 of the whole
// header, taken with its own field at 0, in the common extended header.
std::string FixLzhHeaders(std::string archive) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(archive[at]) |
                                    static_cast<unsigned char>(archive[at + 1]) << 8);
  };
  std::size_t at = 0;
  while (at + 26 < archive.size() && u16(at) != 0 && archive[at + 20] == 2) {
    const std::size_t size = u16(at);
    std::size_t packed = u16(at + 7) | u16(at + 9) << 16;
    for (std::size_t ext = at + 24, next = u16(ext); next != 0 && ext + next <= at + size;) {
      const std::size_t here = ext + 2;
      if (archive[here] == 0) {
        archive[here + 1] = archive[here + 2] = '\0';
        std::uint16_t crc = Crc16(archive.substr(at, size));
        archive[here + 1] = static_cast<char>(crc & 0xFF);
        archive[here + 2] = static_cast<char>(crc >> 8);
      }
      ext = here + next - 2;
      next = u16(ext);
    }
    at += size + packed;
  }
  return archive;
}

struct FormatCase {
  const char* name;
  ArchiveType type;
  Via via;             // of the round trip
  bool realUnpack;     // a Debian archiver extracts the format
  TreeKind tree;
  bool moves;          // the pack template removes what it packed
  bool keepsReadOnly;  // extraction restores a read-only file as read-only
};

const FormatCase kFormats[] = {
    {"ARJ", kArj, Via::kReal, true, TreeKind::kNoTopDotfile, true, false},
    {"LZH", kLzh, Via::kReal, true, TreeKind::kFull, false, false},
    {"ZIP", kZip, Via::kReal, true, TreeKind::kFull, true, true},
    {"HYP", kHyp, Via::kStandIn, false, TreeKind::kFull, true, true},
    {"ARC", kArc, Via::kReal, true, TreeKind::kFlat, true, false},
    {"RAR", kRar, Via::kStandIn, true, TreeKind::kFull, true, true},
    {"UC2", kUc2, Via::kStandIn, false, TreeKind::kFull, true, true},
    {"ZOO", kZoo, Via::kStandIn, true, TreeKind::kFull, true, true},
    {"SQZ", kSqz, Via::kStandIn, false, TreeKind::kFull, false, true},
    {"HPK", kHpk, Via::kStandIn, false, TreeKind::kFull, false, true},
    {"PAK", kPak, Via::kStandIn, true, TreeKind::kFull, true, true},
    {"DWC", kDwc, Via::kStandIn, false, TreeKind::kFull, true, true},
};

class ArchiverCommandTest : public ScratchTest {};

// Pack with recursion, as konvat2 always does, into a directory whose name
// needs quoting, then unpack into an empty directory: the same tree comes
// back, and the new archive has exactly the name konvat2 expects and the
// signature its detection looks for.
TEST_F(ArchiverCommandTest, RoundTripKeepsEveryEntry) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    const std::string base = At(c.name);
    const std::string source = base + "/src", out = base + "/out dir", target = base + "/dst";
    MakeTree(source, c.tree);
    MakeDirs(out);
    const Snapshot packed = TakeSnapshot(source, c.keepsReadOnly);

    std::string pack = PackCommand(c.type, out + "/XKONVAT2", "*", true);
    ExpectSuccess(Sh(pack, source, c.via), pack);
    const std::string archive = out + "/XKONVAT2." + c.name;
    EXPECT_EQ(Names(out), std::vector<std::string>{"XKONVAT2." + std::string(c.name)});
    EXPECT_EQ(DetectArchiveType(archive), c.type);
    if (c.type == kArc) {
      // arc leaves garbage behind the end marker after a large
      // incompressible member; the command cuts it off.
      std::string bytes = ReadFile(archive);
      EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x1A\x00", 2));
    }
    if (c.moves) {
      EXPECT_EQ(Names(source), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Keys(TakeSnapshot(source)), Keys(packed));
    }

    std::string unpack = UnpackCommand(c.type, archive);
    ExpectSuccess(Sh(unpack, target, c.via), unpack);
    ExpectSameTree(packed, TakeSnapshot(target, c.keepsReadOnly));
  }
}

// Options that a user keeps in the environment for his own zip, unzip, arj
// and Java change nothing: unzip -a and zip -ll would rewrite line ends, and
// the JVM would announce its options on stderr.
TEST_F(ArchiverCommandTest, UsersOptionsForTheToolsChangeNothing) {
  const std::vector<std::string> env = {"UNZIP=-a", "ZIPOPT=-ll", "ARJ_SW=-e", "JAVA_TOOL_OPTIONS=-Xss2m"};
  for (const FormatCase& c : kFormats) {
    if (c.type != kZip && c.type != kArj && c.type != kLzh) continue;
    SCOPED_TRACE(c.name);
    const std::string base = At(c.name);
    MakeTree(base + "/src", TreeKind::kNoTopDotfile);
    MakeDirs(base + "/out");
    const Snapshot packed = TakeSnapshot(base + "/src");
    std::string pack = PackCommand(c.type, base + "/out/XKONVAT2", "*", true);
    ExpectSuccess(Sh(pack, base + "/src", c.via, env), pack);
    std::string unpack = UnpackCommand(c.type, base + "/out/XKONVAT2." + c.name);
    ExpectSuccess(Sh(unpack, base + "/dst", c.via, env), unpack);
    ExpectSameTree(packed, TakeSnapshot(base + "/dst"));
  }
}

// Without the recursion switch only the files at the top are packed, and the
// directories stay where they are. (ZOO's template has no switch: its pack
// command is the same either way, and the round trip covers it.)
TEST_F(ArchiverCommandTest, PackWithoutRecursionTakesTheFilesAtTheTopOnly) {
  for (const FormatCase& c : kFormats) {
    if (c.type == kZoo) continue;
    SCOPED_TRACE(c.name);
    const std::string base = At(c.name);
    const std::string source = base + "/src", out = base + "/out", target = base + "/dst";
    MakeTree(source, c.tree == TreeKind::kNoTopDotfile ? c.tree : TreeKind::kFull);
    MakeDirs(out);
    const Snapshot before = TakeSnapshot(source);

    std::string pack = PackCommand(c.type, out + "/XKONVAT2", "*", false);
    ExpectSuccess(Sh(pack, source, c.via), pack);
    std::string unpack = UnpackCommand(c.type, out + "/XKONVAT2." + c.name);
    ExpectSuccess(Sh(unpack, target, c.via), unpack);

    Snapshot files, directories;
    for (const auto& [path, value] : before) {
      std::error_code ec;
      bool below = fs::is_directory(source + "/" + path.substr(0, path.find('/')), ec);
      (below ? directories : files)[path] = value;
    }
    ExpectSameTree(files, TakeSnapshot(target));
    ExpectSameTree(c.moves ? directories : before, TakeSnapshot(source));
  }
}

// A file list other than "*": the names given, relative to the current
// directory, and nothing else.
TEST_F(ArchiverCommandTest, PackTakesTheNamesGiven) {
  for (const FormatCase& c : kFormats) {
    if (c.type != kZip && c.type != kArj && c.type != kLzh && c.type != kArc && c.type != kHyp) continue;
    SCOPED_TRACE(c.name);
    const std::string base = At(c.name);
    const std::string source = base + "/src", out = base + "/out", target = base + "/dst";
    MakeTree(source, TreeKind::kFlat);
    MakeDirs(out);

    std::string pack = PackCommand(c.type, out + "/XKONVAT2", "my file.txt", true);
    ExpectSuccess(Sh(pack, source, c.via), pack);
    EXPECT_EQ(Exists(source + "/my file.txt"), !c.moves);
    EXPECT_TRUE(Exists(source + "/A.TXT"));
    std::string unpack = UnpackCommand(c.type, out + "/XKONVAT2." + c.name);
    ExpectSuccess(Sh(unpack, target, c.via), unpack);
    EXPECT_EQ(Names(target), std::vector<std::string>{"my file.txt"});
  }
}

// Missing and damaged archives, an output directory that cannot be written
// and a new archive that exists already: each command fails with one line,
// leaves the source as it was and leaves nothing behind.
TEST_F(ArchiverCommandTest, FailuresAreReportedAndLeaveNothingBehind) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    const std::string base = At(c.name);
    const Via unpackVia = c.realUnpack ? Via::kReal : Via::kStandIn;

    const std::string empty = base + "/missing";
    std::string unpack = UnpackCommand(c.type, base + "/NOSUCH." + c.name);
    ExpectFailureLine(Sh(unpack, empty, unpackVia), unpack);
    EXPECT_EQ(Names(empty), std::vector<std::string>{});

    // The detection's signature in front of bytes that are no archive.
    std::string head;
    switch (c.type) {
      case kArj: head = "\x60\xEA"; break;
      case kLzh: head = std::string("\x20\x00-lh5-", 7); break;
      case kZip: head = "PK\x03\x04"; break;
      case kHyp: head = "\x1AHP"; break;
      case kArc: head = "\x1A\x08"; break;
      case kRar: head = std::string("Rar!\x1A\x07\x00", 7); break;
      case kUc2: head = "UC2\x1A"; break;
      case kZoo: head = "ZOO 2.10 Archive.\x1A"; break;
      case kSqz: head = "HLSQZ1"; break;
      case kHpk: head = "HPAK"; break;
      default: break;
    }
    std::string damaged = head + RandomBytes(3000, c.type);
    if (c.type == kPak) damaged += std::string("\xFE\x00", 2);
    if (c.type == kDwc) damaged += "DWC";
    WriteFile(base + "/DAMAGED." + c.name, damaged);
    ASSERT_EQ(DetectArchiveType(base + "/DAMAGED." + c.name), c.type);
    const std::string into = base + "/damaged";
    unpack = UnpackCommand(c.type, base + "/DAMAGED." + c.name);
    ExpectFailureLine(Sh(unpack, into, unpackVia), unpack);
    EXPECT_EQ(Names(into), std::vector<std::string>{});

    const std::string source = base + "/src";
    MakeTree(source, TreeKind::kFlat);
    const Snapshot before = TakeSnapshot(source);
    WriteFile(base + "/plain-file", "not a directory\n");
    std::string pack = PackCommand(c.type, base + "/plain-file/XKONVAT2", "*", true);
    ExpectFailureLine(Sh(pack, source, c.via), pack);
    ExpectSameTree(before, TakeSnapshot(source));

    const std::string out = base + "/out";
    WriteFile(out + "/XKONVAT2." + c.name, "an older archive\n");
    pack = PackCommand(c.type, out + "/XKONVAT2", "*", true);
    ExpectFailureLine(Sh(pack, source, c.via), pack);
    EXPECT_EQ(ReadFile(out + "/XKONVAT2." + c.name), "an older archive\n");
    EXPECT_EQ(Names(out), std::vector<std::string>{"XKONVAT2." + std::string(c.name)});
    ExpectSameTree(before, TakeSnapshot(source));
  }
}

// The formats of the program's own code, without the stand-ins: the round
// trip through the real commands keeps every entry (empty directories aside
// where the format has no directory entries). Where a reader or writer is
// not built, the command says so in one line and touches nothing.
TEST_F(ArchiverCommandTest, TheOwnFormatsWithoutStandIns) {
  for (const FormatCase& c : kFormats) {
    if (c.via == Via::kReal) continue;
    SCOPED_TRACE(c.name);
    const std::string base = At(c.name), source = base + "/src", out = base + "/out", target = base + "/dst";
    if (c.type == kUc2) {
      // UC2 holds DOS 8.3 names only.
      WriteFile(source + "/A.TXT", "a\r\n");
      WriteFile(source + "/NODOT", "no extension\n");
      WriteFile(source + "/EMPTY.DAT", "");
      WriteFile(source + "/RANDOM.BIN", RandomBytes(1 << 20, 2026));
      WriteFile(source + "/SUB/B.TXT", "in a subdirectory\n");
      WriteFile(source + "/SUB/DEEPER/C.TXT", "two levels down\n");
      WriteFile(source + "/RO.TXT", "read-only\n");
      chmod((source + "/RO.TXT").c_str(), 0444);
    } else {
      MakeTree(source, c.type == kHyp ? TreeKind::kDos : TreeKind::kFull);
    }
    MakeDirs(out);
    // PAK keeps no attributes, and unar (behind RAR) sets none.
    const bool modes = c.keepsReadOnly && c.type != kPak && c.type != kRar;
    const Snapshot before = TakeSnapshot(source, modes);
    std::string pack = PackCommand(c.type, out + "/XKONVAT2", "*", true);
    RunResult r = Sh(pack, source, Via::kReal);
    if (r.Output == Lacking(pack, "create", c.name)) {
      EXPECT_EQ(r.ExitCode, 2);
      ExpectSameTree(before, TakeSnapshot(source, modes));
      EXPECT_EQ(Names(out), std::vector<std::string>{});
      continue;
    }
    ExpectSuccess(r, pack);
    EXPECT_EQ(Names(out), std::vector<std::string>{"XKONVAT2." + std::string(c.name)});
    EXPECT_EQ(DetectArchiveType(out + "/XKONVAT2." + c.name), c.type);
    std::string unpack = UnpackCommand(c.type, out + "/XKONVAT2." + c.name);
    r = Sh(unpack, target, Via::kReal);
    if (r.Output == Lacking(unpack, "extract", c.name)) {
      EXPECT_EQ(r.ExitCode, 2);
      continue;
    }
    ExpectSuccess(r, unpack);
    Snapshot expected = before;
    if (!Exists(target + "/emptydir")) expected.erase("emptydir");
    ExpectSameTree(expected, TakeSnapshot(target, modes));
  }
}

// What would hang or lose files with Debian's archivers fails at once: nothing
// stored, nothing moved.
TEST_F(ArchiverCommandTest, WhatAnArchiverCannotStoreFailsBeforeItStarts) {
  struct Case {
    const char* name;
    ArchiveType type;
    const char* entry;  // what the archiver cannot take
    bool directory;
    bool named;  // the message names the entry
  };
  const Case cases[] = {
      {"arj and a dotfile at the top", kArj, ".profile", false, true},
      {"arc and a subdirectory", kArc, "sub", true, true},
      {"arc and a name of 13 characters", kArc, "thirteen.char", false, true},
      // Hyper gives up on a whole archive with one name that is not 8.3.
      {"hyper and a name longer than 8.3", kHyp, "ABCDEFGHI.TXT", false, true},
      {"hyper and a directory name of 9 characters", kHyp, "ninechars", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = At(CommandName(PackCommand(c.type, "x", "*", true)) + "-" +
                                std::to_string(&c - cases));
    const std::string source = base + "/src", out = base + "/out";
    MakeTree(source, c.type == kHyp ? TreeKind::kDos : TreeKind::kFlat);
    if (c.directory) {
      WriteFile(source + "/" + c.entry + "/B.TXT", "in a subdirectory\n");
    } else {
      WriteFile(source + "/" + c.entry, "cannot be stored\n");
    }
    MakeDirs(out);
    const Snapshot before = TakeSnapshot(source);
    std::string pack = PackCommand(c.type, out + "/XKONVAT2", "*", true);
    RunResult r = Sh(pack, source, Via::kReal);
    ExpectFailureLine(r, pack);
    if (c.named) {
      EXPECT_NE(r.Output.find(c.entry), std::string::npos) << r.Output;
    }
    EXPECT_EQ(Names(out), std::vector<std::string>{});
    ExpectSameTree(before, TakeSnapshot(source));
  }
}

// Debian's arj spins forever on a member at the top whose name begins with a
// dot; the command extracts such an archive all the same.
TEST_F(ArchiverCommandTest, ArjArchiveWithDotfileAtTheTopExtracts) {
  WriteFile(At("src/Xprofile"), "a dotfile at the top\n");
  WriteFile(At("src/sub/B.TXT"), "in a subdirectory\n");
  ASSERT_EQ(RunProgram({"/usr/bin/arj", "a", "-y", "-r", "-2d", At("made.arj")}, At("src")).ExitCode, 0);
  std::string archive = RenameArjMember(ReadFile(At("made.arj")), "Xprofile", ".profile");
  ASSERT_FALSE(archive.empty());
  WriteFile(At("DOT.ARJ"), archive);
  std::string unpack = UnpackCommand(kArj, At("DOT.ARJ"));
  ExpectSuccess(Sh(unpack, At("dst"), Via::kReal), unpack);
  EXPECT_EQ(ReadFile(At("dst/.profile")), "a dotfile at the top\n");
  EXPECT_EQ(ReadFile(At("dst/sub/B.TXT")), "in a subdirectory\n");
}

// Root may write into any directory; a user may not write into one restored
// read-only, nor move it to another parent. Packing moves such a tree away
// and unpacking brings it back, as user nobody.
TEST_F(ArchiverCommandTest, ReadOnlyDirectoriesTravelForAnOrdinaryUser) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                             "--", "/bin/sh", "-c"};
  if (RunProgram({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"}).ExitCode != 0) {
    GTEST_SKIP() << "cannot switch to the user nobody";
  }
  chmod(Scratch().c_str(), 0755);
  // Copies of the commands where nobody can run them: the build tree may lie
  // in a directory that only root may enter.
  std::error_code ec;
  fs::create_directories(At("cmds"), ec);
  fs::copy(kArchivers, At("cmds/archivers"), fs::copy_options::recursive, ec);
  fs::copy(kStandIns, At("cmds/standins"), fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto reachablePath = [&](Via via) {
    std::string path = At("cmds/archivers") + ":/usr/bin:/bin";
    return via == Via::kStandIn ? At("cmds/standins") + ":" + path : path;
  };
  for (ArchiveType type : {kZip, kHyp}) {
    const std::string ext = type == kZip ? "ZIP" : "HYP";
    SCOPED_TRACE(ext);
    const Via via = type == kZip ? Via::kReal : Via::kStandIn;
    const std::string base = At(ext);
    WriteFile(base + "/src/sub/B.TXT", "in a read-only directory\n");
    WriteFile(base + "/src/A.TXT", "at the top\n");
    MakeDirs(base + "/out");
    MakeDirs(base + "/dst");
    for (const char* entry : {"", "/src", "/src/sub", "/src/sub/B.TXT", "/src/A.TXT", "/out", "/dst"}) {
      ASSERT_EQ(lchown((base + entry).c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry;
    }
    chmod((base + "/src/sub").c_str(), 0555);

    std::vector<std::string> argv = asNobody;
    argv.push_back(PackCommand(type, base + "/out/XKONVAT2", "*", true));
    RunResult r = RunProgram(argv, base + "/src", {"PATH=" + reachablePath(via)});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(Names(base + "/src"), std::vector<std::string>{});

    argv = asNobody;
    argv.push_back(UnpackCommand(type, base + "/out/XKONVAT2." + ext));
    r = RunProgram(argv, base + "/dst", {"PATH=" + reachablePath(via)});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(Names(base + "/dst"), (std::vector<std::string>{"A.TXT", "sub"}));
    EXPECT_EQ(ReadFile(base + "/dst/sub/B.TXT"), "in a read-only directory\n");
    struct stat st;
    ASSERT_EQ(stat((base + "/dst/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0555u);
  }
}

// Debian's arc squeezes some files into members that it then fails on as
// damaged (nomarch reads them); the command extracts such an archive, and
// never makes one.
TEST_F(ArchiverCommandTest, ArcArchiveThatArcCannotReadBackExtracts) {
  MakeTree(At("src"), TreeKind::kFlat);
  // About every other file of few distinct bytes does it.
  std::string packable;
  for (unsigned seed = 1; seed <= 32; ++seed) {
    packable = RandomBytes(1000, seed);
    for (char& c : packable) c = static_cast<char>(static_cast<unsigned char>(c) % 7);
    WriteFile(At("src/packable.bin"), packable);
    RemoveAll(At("MADE.ARC"));
    RunResult made = RunProgram({"/usr/bin/arc", "a", At("MADE.ARC"), "packable.bin", "A.TXT"}, At("src"));
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    if (RunProgram({"/usr/bin/arc", "t", At("MADE.ARC")}).ExitCode != 0) break;
    packable.clear();
  }
  if (packable.empty()) GTEST_SKIP() << "arc reads back whatever it squeezes";
  std::string unpack = UnpackCommand(kArc, At("MADE.ARC"));
  ExpectSuccess(Sh(unpack, At("dst"), Via::kReal), unpack);
  EXPECT_EQ(Names(At("dst")), (std::vector<std::string>{"A.TXT", "packable.bin"}));
  EXPECT_TRUE(ReadFile(At("dst/packable.bin")) == packable);

  std::string pack = PackCommand(kArc, At("out/XKONVAT2"), "*", true);
  MakeDirs(At("out"));
  ExpectSuccess(Sh(pack, At("src"), Via::kReal), pack);
  EXPECT_EQ(RunProgram({"/usr/bin/arc", "t", At("out/XKONVAT2.ARC")}).ExitCode, 0);
}

// Members that would land outside the current directory, and links that
// point outside it, are refused; nothing is written beside the directory.
// Links within the tree come through.
TEST_F(ArchiverCommandTest, NothingLandsOutsideTheCurrentDirectory) {
  struct Case {
    const char* name;
    ArchiveType type;  // whose unpack command reads the archive
    bool lzh;          // made by jlha rather than zip
    std::vector<std::pair<std::string, std::string>> members;  // name, contents or "->target"
    std::string rename;  // "from=to" applied to the archive's bytes
    bool refused;
  };
  const Case cases[] = {
      {"a member named ../x", kZip, false, {{"XX/evil.txt", "x"}}, "XX/evil.txt=../evil.txt", false},
      {"an absolute link", kZip, false, {{"abs", "->@OUTSIDE@"}}, "", true},
      {"a link that climbs out", kZip, false, {{"up", "->../outside"}}, "", true},
      {"writing through a link", kZip, false, {{"l", "->../outside"}, {"l/evil.txt", "x"}}, "", true},
      // unar, behind the RAR, ZOO and PAK commands, writes "..\x" into the
      // parent directory whatever format it finds; three levels up lies
      // beyond the staging directory.
      {"a member named ..\\..\\..\\x read by unar", kPak, false, {{"..\\..\\..\\evil.txt", "x"}}, "", true},
      // A "\\" of an archive from neither DOS nor OS/2 is part of the name.
      {"a member named ..\\x in an LZH archive", kLzh, true, {{"..\\evil.txt", "x"}}, "", false},
      {"links within the tree",
       kZip,
       false,
       {{"sub/B.TXT", "b"}, {"sub/link", "->B.TXT"}, {"top", "->sub"}},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = At("case" + std::to_string(&c - cases));
    const std::string parent = base + "/parent", cwd = parent + "/cwd", outside = parent + "/outside";
    MakeDirs(outside);
    MakeDirs(cwd);
    // Each member is added on its own, so that a link and a member below it
    // can both be in one archive.
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      const auto& [name, contents] = c.members[i];
      const std::string make = base + "/make" + std::to_string(i);
      if (contents.rfind("->", 0) == 0) {
        MakeDirs(fs::path(make + "/" + name).parent_path().string());
        std::error_code ec;
        fs::create_symlink(Replace(contents.substr(2), "@OUTSIDE@", outside), make + "/" + name, ec);
        ASSERT_FALSE(ec) << name;
      } else {
        WriteFile(make + "/" + name, contents);
      }
      std::vector<std::string> argv = {"/usr/bin/zip", "-q", "-y", base + "/made.zip", name};
      if (c.lzh) argv = {"/usr/bin/jlha", "aq", base + "/made.lzh", name};
      ASSERT_EQ(RunProgram(argv, make).ExitCode, 0) << name;
    }
    std::string archive = ReadFile(base + (c.lzh ? "/made.lzh" : "/made.zip"));
    if (!c.rename.empty()) {
      std::size_t eq = c.rename.find('=');
      archive = Replace(archive, c.rename.substr(0, eq), c.rename.substr(eq + 1));
    }
    WriteFile(base + "/ARCHIVE", archive);

    std::string unpack = UnpackCommand(c.type, base + "/ARCHIVE");
    RunResult r = Sh(unpack, cwd, Via::kReal);
    EXPECT_EQ(Names(parent), (std::vector<std::string>{"cwd", "outside"}));
    EXPECT_EQ(Names(outside), std::vector<std::string>{});
    if (c.refused) {
      ExpectFailureLine(r, unpack);
      EXPECT_EQ(Names(cwd), std::vector<std::string>{});
    } else {
      ExpectSuccess(r, unpack);
    }
  }
  EXPECT_EQ(TakeSnapshot(At("case6/parent/cwd")),
            (Snapshot{{"sub", "d"}, {"sub/B.TXT", "f:b"}, {"sub/link", "l:B.TXT"}, {"top", "l:sub"}}));
}

// An unpack proves it got the whole archive: members of one name, names the
// tool folds into one, a member that comes out short, and one volume of a
// set all fail with one line, and nothing reaches the current directory.
TEST_F(ArchiverCommandTest, AnUnpackThatLosesAMemberFails) {
  struct Case {
    const char* name;
    ArchiveType type;
    std::vector<std::pair<std::string, std::string>> members;  // name, contents
    std::vector<std::pair<std::string, std::string>> renames;  // in the archive's bytes
    const char* says;  // in the failure line
  };
  const std::string big(468, 'x');
  const Case cases[] = {
      {"two ZIP members of one name", kZip, {{"aa", "first"}, {"bb", "second"}}, {{"bb", "aa"}},
       "two members named aa"},
      {"a TAB that unzip drops", kZip, {{"aXb", "tab"}, {"ab", "plain"}}, {{"aXb", "a\tb"}}, "a\\x09b"},
      {"a DOS name beside its Unix twin", kZip, {{"dir/f.txt", "unix"}, {"dirXf.txt", "dos"}},
       {{"dirXf.txt", "dir\\f.txt"}}, "two members named dir/f.txt"},
      {"two ARJ members of one name", kArj, {{"aa", "first"}, {"bb", "second"}}, {{"bb", "aa"}},
       "two members named aa"},
      {"two ARC members of one name", kArc, {{"AA", "first"}, {"BB", "second"}}, {{"BB", "AA"}},
       "two members named AA"},
      {"two LZH members of one name", kLzh, {{"aa", "first"}, {"bb", "second"}}, {{"bb", "aa"}},
       "two members named aa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = At("case" + std::to_string(&c - cases));
    std::vector<std::string> argv;
    if (c.type == kZip) argv = {"/usr/bin/zip", "-q", "-y", base + "/made"};
    if (c.type == kArj) argv = {"/usr/bin/arj", "a", "-y", "-2d", base + "/made"};
    if (c.type == kArc) argv = {"/usr/bin/arc", "a", base + "/made"};
    if (c.type == kLzh) argv = {"/usr/bin/jlha", "aq", base + "/made.lzh"};
    for (const auto& [name, contents] : c.members) {
      WriteFile(base + "/make/" + name, contents);
      argv.push_back(name);
    }
    ASSERT_EQ(RunProgram(argv, base + "/make").ExitCode, 0);
    std::string made;
    for (const char* ext : {"/made.zip", "/made.arj", "/made.arc", "/made.ARC", "/made.lzh"}) {
      if (Exists(base + ext)) made = ReadFile(base + ext);
    }
    ASSERT_FALSE(made.empty());
    for (const auto& [from, to] : c.renames) {
      made = c.type == kArj ? RenameArjMember(made, from, to) : Replace(made, from + (c.type == kArc ? std::string(1, '\0') : ""),
                                                                         to + (c.type == kArc ? std::string(1, '\0') : ""));
    }
    if (c.type == kLzh) made = FixLzhHeaders(made);
    ASSERT_FALSE(made.empty());
    WriteFile(base + "/ARCHIVE", made);
    const std::string cwd = base + "/cwd";
    std::string unpack = UnpackCommand(c.type, base + "/ARCHIVE");
    RunResult r = Sh(unpack, cwd, Via::kReal);
    ExpectFailureLine(r, unpack);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Output.find(c.says), std::string::npos) << r.Output;
    EXPECT_EQ(Names(cwd), std::vector<std::string>{});
  }

  // A stored member whose local header says 0 bytes and CRC 0: unzip makes an
  // empty file of it, exits 0 and says only "bad CRC".
  WriteFile(At("short/make/f.bin"), big);
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", "-0", At("short/made.zip"), "f.bin"}, At("short/make")).ExitCode, 0);
  std::string zip = ReadFile(At("short/made.zip"));
  zip.replace(14, 12, std::string(12, '\0'));
  WriteFile(At("short/SHORT.ZIP"), zip);
  std::string unpack = UnpackCommand(kZip, At("short/SHORT.ZIP"));
  RunResult r = Sh(unpack, At("short/cwd"), Via::kReal);
  ExpectFailureLine(r, unpack);
  EXPECT_NE(r.Output.find("f.bin came out with 0 bytes of 468"), std::string::npos) << r.Output;
  EXPECT_EQ(Names(At("short/cwd")), std::vector<std::string>{});

  // The first volume of an ARJ set.
  WriteFile(At("volumes/make/one.bin"), RandomBytes(150000, 1));
  WriteFile(At("volumes/make/two.bin"), RandomBytes(150000, 2));
  ASSERT_EQ(RunProgram({"/usr/bin/arj", "a", "-y", "-v100K", At("volumes/SET.ARJ"), "one.bin", "two.bin"},
                       At("volumes/make"))
                .ExitCode,
            0);
  unpack = UnpackCommand(kArj, At("volumes/SET.ARJ"));
  r = Sh(unpack, At("volumes/cwd"), Via::kReal);
  ExpectFailureLine(r, unpack);
  EXPECT_NE(r.Output.find("one volume of a multi-volume set"), std::string::npos) << r.Output;
  EXPECT_EQ(Names(At("volumes/cwd")), std::vector<std::string>{});
}

// Runs script with sh in a mount namespace of its own, where a tool under
// /usr/bin can be replaced or hidden for this run alone. Needs root.
bool NamespacesWork() {
  return geteuid() == 0 && RunProgram({"unshare", "-m", "--propagation", "private", "true"}).ExitCode == 0;
}
RunResult InNamespace(const std::string& script, const std::string& cwd, const std::vector<std::string>& env = {}) {
  MakeDirs(cwd);
  return RunProgram({"timeout", "-k", "10", "120", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
                    cwd, env);
}

std::vector<std::string> OwnDirectories(const std::string& dir) {
  std::vector<std::string> own;
  for (const std::string& name : Names(dir)) {
    if (name.rfind(".konvat2-", 0) == 0) own.push_back(name);
  }
  return own;
}

// A tool that is missing, cannot be started or is killed, and a staging
// directory on a full disk: one line that names the tool and what befell it,
// and nothing left behind.
TEST_F(ArchiverCommandTest, ToolsThatFailToRun) {
  if (!NamespacesWork()) GTEST_SKIP() << "needs root and mount namespaces";
  WriteFile(At("tree/A.TXT"), "a file\n");
  WriteFile(At("tree/big.bin"), RandomBytes(1 << 20, 3));
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", "-0", At("GOOD.ZIP"), "A.TXT", "big.bin"}, At("tree")).ExitCode, 0);
  WriteFile(At("killer"), "#!/bin/sh\nkill -KILL $$\n");
  chmod(At("killer").c_str(), 0755);
  const std::string unzip = kArchivers + "/unzip", arj = kArchivers + "/arj";
  struct Case {
    const char* name;
    std::string setup;    // sh lines run first in the namespace
    std::string command;  // the archiver command line
    const char* says;     // in the failure line
  };
  const Case cases[] = {
      {"no tools at all", "mount -t tmpfs none /usr/bin", unzip + " -o " + At("GOOD.ZIP"),
       "unzip was not found: /usr/bin/unzip is not installed"},
      {"a tool that cannot be started", "mount --bind /dev/null /usr/bin/arj",
       arj + " a -r " + At("out/NEW") + " '*'", "arj cannot be started: Permission denied"},
      {"a tool killed by a signal", "mount --bind " + At("killer") + " /usr/bin/arj",
       arj + " a -r " + At("out/NEW") + " '*'", "arj was killed by signal 9"},
      {"a full disk under the staging directory", "mount -t tmpfs -o size=256k none " + At("small"),
       unzip + " -o " + At("GOOD.ZIP"), "cannot unpack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDirs(At("out"));
    MakeDirs(At("small"));
    const std::string cwd = std::string(c.name).find("full") != std::string::npos ? At("small") : At("tree");
    const Snapshot before = TakeSnapshot(At("tree"));
    // The command's cwd is entered after the mount, so that it lies on the
    // small file system.
    RunResult r = InNamespace(c.setup + " && cd " + cwd + " && exec " + c.command, At("."), {"TMPDIR=" + At("out")});
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    EXPECT_EQ(std::count(r.Output.begin(), r.Output.end(), '\n'), 1) << r.Output;
    EXPECT_NE(r.Output.find(c.says), std::string::npos) << r.Output;
    ExpectSameTree(before, TakeSnapshot(At("tree")));
    EXPECT_EQ(Names(At("out")), std::vector<std::string>{});
    EXPECT_EQ(Names(At("small")), std::vector<std::string>{});
  }
}

// A new archive made in TMPDIR on one file system and published onto
// another is copied there whole, and nothing is left behind on either.
TEST_F(ArchiverCommandTest, ANewArchiveCrossesToAnotherFileSystem) {
  if (!NamespacesWork()) GTEST_SKIP() << "needs root and mount namespaces";
  const std::string big = RandomBytes(3 << 20, 5);
  MakeDirs(At("small"));
  MakeDirs(At("tmp"));
  WriteFile(At("big.bin"), big);
  RunResult r = InNamespace("mount -t tmpfs -o size=64m none " + At("small") + " && mkdir " + At("small/tree") +
                                " && cd " + At("small/tree") + " && head -c 3145728 " + At("big.bin") +
                                " > big.bin && echo a > A.TXT && " + kArchivers + "/zip NEW A.TXT big.bin && " +
                                "/usr/bin/unzip -p NEW.ZIP big.bin > " + At("back.bin") + " && ls -a . " + At("tmp"),
                            At("."), {"TMPDIR=" + At("tmp")});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(ReadFile(At("back.bin")), big);
  EXPECT_EQ(r.Output.find(".konvat2-"), std::string::npos) << r.Output;
}

// SIGINT, SIGTERM or SIGHUP while the tool runs: the tool is ended first
// (killed if it ignores SIGTERM), the staging or work directory
// (".konvat2-PID-RANDOM") goes, and the command exits 128 + the signal.
TEST_F(ArchiverCommandTest, ASignalRemovesTheCommandsOwnDirectories) {
  if (!NamespacesWork()) GTEST_SKIP() << "needs root and mount namespaces";
  // Stands in for the tool: shows where it runs (its temporary folder lies
  // in the command's own directory, or is it), then waits to be ended.
  const std::string shows = "echo $$ > " + At("tool.pid") + "\nls -a \"$TMPDIR/..\" \"$TMPDIR/../..\" > " +
                            At("seen.tmp") + "\nmv " +
                            At("seen.tmp") + " " + At("seen") + "\n";
  WriteFile(At("sleeper"), "#!/bin/sh\n" + shows + "exec sleep 100\n");
  // One that ignores SIGTERM, which must be killed.
  WriteFile(At("stubborn"), "#!/bin/sh\ntrap '' TERM\n" + shows + "while :; do sleep 1; done\n");
  chmod(At("stubborn").c_str(), 0755);
  chmod(At("sleeper").c_str(), 0755);
  WriteFile(At("tree/A.TXT"), "a file\n");
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", At("GOOD.ZIP"), "A.TXT"}, At("tree")).ExitCode, 0);
  struct Case {
    const char* signal;
    int number;
    const char* tool;
    std::string command;
    std::string own;  // where the command's own directory lies
    const char* stand_in = "sleeper";
  };
  const Case cases[] = {
      {"INT", 2, "unzip", kArchivers + "/unzip -o " + At("GOOD.ZIP"), At("cwd")},
      {"TERM", 15, "arj", kArchivers + "/arj a -r " + At("out/NEW") + " '*'", At("out")},
      {"HUP", 1, "zip", kArchivers + "/zip -r " + At("out/NEW") + " '*'", At("out")},
      {"TERM", 15, "arj", kArchivers + "/arj a -r " + At("out/NEW") + " '*'", At("out"), "stubborn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signal) + " " + c.stand_in);
    MakeDirs(At("out"));
    MakeDirs(At("cwd"));
    RemoveAll(At("seen"));
    const std::string cwd = std::string(c.tool) == "unzip" ? At("cwd") : At("tree");
    const std::string script = "mount --bind " + At(c.stand_in) + " /usr/bin/" + c.tool + "\ncd " + cwd + "\n" +
                               c.command + " & pid=$!\nwhile [ ! -e " + At("seen") +
                               " ]; do sleep 0.05; done\nkill -" + c.signal +
                               " $pid\nwait $pid\necho \"rc=$? pid=$pid\"\n";
    RunResult r = InNamespace(script, At("."), {"TMPDIR=" + At("out")});
    const std::string pid = r.Output.substr(r.Output.find("pid=") + 4, r.Output.find('\n', r.Output.find("pid=")) -
                                                                          r.Output.find("pid=") - 4);
    EXPECT_NE(r.Output.find("rc=" + std::to_string(128 + c.number)), std::string::npos) << r.Output;
    // It ran inside the command's own directory, named after the command.
    EXPECT_NE(ReadFile(At("seen")).find(".konvat2-" + pid + "-"), std::string::npos) << ReadFile(At("seen"));
    EXPECT_EQ(OwnDirectories(c.own), std::vector<std::string>{});
    EXPECT_EQ(Names(At("cwd")), std::vector<std::string>{});
    EXPECT_EQ(Names(At("tree")), std::vector<std::string>{"A.TXT"});
    EXPECT_EQ(Names(At("out")), std::vector<std::string>{});
    // The tool was ended with the command (and reaped: the namespace's sh
    // waited for nothing else).
    const pid_t tool = static_cast<pid_t>(std::strtol(ReadFile(At("tool.pid")).c_str(), nullptr, 10));
    ASSERT_GT(tool, 0);
    EXPECT_NE(kill(tool, 0), 0) << "the tool still runs";
  }
}

// An empty or bogus PATH changes nothing: the commands run Debian's tools
// by their full names.
TEST_F(ArchiverCommandTest, AnEmptyPathChangesNothing) {
  WriteFile(At("tree/A.TXT"), "a file\n");
  MakeDirs(At("out"));
  for (const char* path : {"", "/nonexistent"}) {
    SCOPED_TRACE(path);
    RemoveAll(At("out/NEW.ZIP"));
    RemoveAll(At("dst"));
    MakeDirs(At("dst"));
    RunResult r = RunProgram({kArchivers + "/zip", "-r", At("out/NEW"), "*"}, At("tree"), {std::string("PATH=") + path});
    ExpectSuccess(r, "zip");
    r = RunProgram({kArchivers + "/unzip", "-o", At("out/NEW.ZIP")}, At("dst"), {std::string("PATH=") + path});
    ExpectSuccess(r, "unzip");
    EXPECT_EQ(ReadFile(At("dst/A.TXT")), "a file\n");
  }
}

// The time_t of a local wall-clock time in a zone.
long LocalTime(const std::string& zone, const std::string& when) {
  RunResult r = RunProgram({"date", "-d", when, "+%s"}, "", {"TZ=" + zone});
  return std::strtol(r.Output.c_str(), nullptr, 10);
}

long ModifiedAt(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

// A DOS time is local wall-clock time, in every zone and season: a file
// packed and unpacked in one zone keeps its time, also through ZIP, ARC and
// ZIP again, in a zone without summer time, one with it (both seasons) and
// one half an hour off the hour.
TEST_F(ArchiverCommandTest, MemberTimesSurviveInEveryZone) {
  struct Format {
    const char* name;
    ArchiveType type;
  };
  const Format formats[] = {{"ZIP", kZip}, {"ARJ", kArj}, {"LZH", kLzh}, {"ARC", kArc}};
  for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    const std::vector<std::string> env = {std::string("TZ=") + zone};
    const long winter = LocalTime(zone, "2026-01-15 08:09:10"), summer = LocalTime(zone, "2026-07-15 08:09:10");
    auto make = [&](const std::string& dir) {
      WriteFile(dir + "/WINTER.TXT", "winter\n");
      WriteFile(dir + "/SUMMER.TXT", "summer\n");
      struct timespec w[2] = {{winter, 0}, {winter, 0}}, s[2] = {{summer, 0}, {summer, 0}};
      utimensat(AT_FDCWD, (dir + "/WINTER.TXT").c_str(), w, 0);
      utimensat(AT_FDCWD, (dir + "/SUMMER.TXT").c_str(), s, 0);
    };
    auto expect_times = [&](const std::string& dir) {
      EXPECT_EQ(ModifiedAt(dir + "/WINTER.TXT"), winter) << dir;
      EXPECT_EQ(ModifiedAt(dir + "/SUMMER.TXT"), summer) << dir;
    };
    const std::string base = At(Replace(zone, "/", "-"));
    for (const Format& f : formats) {
      SCOPED_TRACE(f.name);
      const std::string src = base + "/" + f.name + "/src", out = base + "/" + f.name + "/out";
      make(src);
      MakeDirs(out);
      std::string pack = PackCommand(f.type, out + "/XKONVAT2", "*", true);
      ExpectSuccess(Sh(pack, src, Via::kReal, env), pack);
      // The stamp itself is the wall-clock time, where it is easy to find: in
      // the first header, which is SUMMER.TXT's.
      const std::string archive = ReadFile(out + "/XKONVAT2." + f.name);
      const std::size_t at = f.type == kZip ? 10 : f.type == kArc ? 19 : 0;
      if (at != 0 && archive.size() > at + 4) {
        auto u16 = [&](std::size_t i) {
          return static_cast<unsigned>(static_cast<unsigned char>(archive[i]) |
                                       static_cast<unsigned char>(archive[i + 1]) << 8);
        };
        const unsigned time = f.type == kZip ? u16(at) : u16(at + 2), date = f.type == kZip ? u16(at + 2) : u16(at);
        EXPECT_EQ(date, (2026u - 1980u) << 9 | 7u << 5 | 15u);
        EXPECT_EQ(time, 8u << 11 | 9u << 5 | 5u);
      }
      std::string unpack = UnpackCommand(f.type, out + "/XKONVAT2." + f.name);
      ExpectSuccess(Sh(unpack, base + "/" + f.name + "/dst", Via::kReal, env), unpack);
      expect_times(base + "/" + f.name + "/dst");
      // An archive written in another zone holds that zone's wall-clock
      // time, which is taken as this zone's (unzip would take ZIP's UTC
      // extra field instead). LZH headers hold a Unix time, the same instant
      // in every zone.
      if (f.type != kLzh && std::string(zone) != "UTC") {
        unpack = UnpackCommand(f.type, At("UTC") + "/" + f.name + "/out/XKONVAT2." + f.name);
        ExpectSuccess(Sh(unpack, base + "/" + f.name + "/foreign", Via::kReal, env), unpack);
        expect_times(base + "/" + f.name + "/foreign");
      }
    }
    // ZIP, then ARC, then ZIP again, each unpacked before the next pack.
    std::string dir = base + "/chain0";
    make(dir);
    int step = 0;
    for (const Format& f : {formats[0], formats[3], formats[0]}) {
      SCOPED_TRACE(std::string("chain ") + f.name);
      const std::string out = base + "/chain-out" + std::to_string(step), next = base + "/chain" + std::to_string(++step);
      MakeDirs(out);
      std::string pack = PackCommand(f.type, out + "/XKONVAT2", "*", true);
      ExpectSuccess(Sh(pack, dir, Via::kReal, env), pack);
      std::string unpack = UnpackCommand(f.type, out + "/XKONVAT2." + f.name);
      ExpectSuccess(Sh(unpack, next, Via::kReal, env), unpack);
      expect_times(next);
      dir = next;
    }
  }
}

// What a failure line and a new archive show of names: LZH members carry
// their names as they stand in the tree (no "./" in front), and an encrypted
// member is named as such.
TEST_F(ArchiverCommandTest, NamesAsTheyStand) {
  WriteFile(At("src/A.TXT"), "a\n");
  WriteFile(At("src/-dash"), "a name like an option\n");
  WriteFile(At("src/sub/B.TXT"), "b\n");
  MakeDirs(At("out"));
  std::string pack = PackCommand(kLzh, At("out/XKONVAT2"), "*", true);
  ExpectSuccess(Sh(pack, At("src"), Via::kReal), pack);
  RunResult listed = RunProgram({"/usr/bin/lsar", "-nr", At("out/XKONVAT2.LZH")});
  ASSERT_EQ(listed.ExitCode, 0) << listed.Output;
  EXPECT_EQ(listed.Output.substr(listed.Output.find('\n') + 1), "-dash\nA.TXT\nsub/\nsub/B.TXT\n");

  WriteFile(At("secret/s.txt"), "secret\n");
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", "-P", "pw", At("SECRET.ZIP"), "s.txt"}, At("secret")).ExitCode, 0);
  ASSERT_EQ(RunProgram({"/usr/bin/arj", "a", "-y", "-gpw", At("SECRET.ARJ"), "s.txt"}, At("secret")).ExitCode, 0);
  for (const auto& [archive, type] : {std::pair<std::string, ArchiveType>{At("SECRET.ZIP"), kZip}, {At("SECRET.ARJ"), kArj}}) {
    SCOPED_TRACE(archive);
    std::string unpack = UnpackCommand(type, archive);
    RunResult r = Sh(unpack, At("dst"), Via::kReal);
    ExpectFailureLine(r, unpack);
    EXPECT_NE(r.Output.find("its member s.txt is encrypted"), std::string::npos) << r.Output;
    EXPECT_EQ(Names(At("dst")), std::vector<std::string>{});
  }
}

// Keep and overwrite: what exists in the current directory stays unless
// the command line asks to replace it; directories merge either way.
TEST_F(ArchiverCommandTest, KeepAndOverwriteModes) {
  WriteFile(At("make/A.TXT"), "new\n");
  WriteFile(At("make/sub/B.TXT"), "new b\n");
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", "-r", At("NEW.ZIP"), "A.TXT", "sub"}, At("make")).ExitCode, 0);
  ASSERT_EQ(RunProgram({"/usr/bin/arj", "a", "-y", "-r", At("NEW.ARJ")}, At("make")).ExitCode, 0);
  struct Case {
    std::string command;  // ARCHIVE stands for the archive
    std::string archive;
    std::string member;  // a file the archive holds at the top
    bool overwrites;
  };
  const std::string rar = kSamples + "/RAR/test_read_format_rar.rar", zoo = kSamples + "/ZOO/t.zoo";
  const Case cases[] = {
      {"unzip ARCHIVE", At("NEW.ZIP"), "A.TXT", false},
      {"unzip -o ARCHIVE", At("NEW.ZIP"), "A.TXT", true},
      {"unarj2 x ARCHIVE", At("NEW.ARJ"), "A.TXT", true},
      {"rar x -std -c- -o- ARCHIVE", rar, "test.txt", false},
      {"rar x -o+ ARCHIVE", rar, "test.txt", true},
      {"zoo x// ARCHIVE", zoo, "t.txt", false},
      {"zoo x:O// ARCHIVE", zoo, "t.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (!Exists(c.archive)) continue;
    const std::string cwd = At("cwd" + std::to_string(&c - cases));
    WriteFile(cwd + "/" + c.member, "old\n");
    WriteFile(cwd + "/sub/OTHER.TXT", "stays\n");
    std::string command = Replace(c.command, "ARCHIVE", c.archive);
    ExpectSuccess(Sh(command, cwd, Via::kReal), command);
    EXPECT_EQ(ReadFile(cwd + "/" + c.member) == "old\n", !c.overwrites);
    EXPECT_EQ(ReadFile(cwd + "/sub/OTHER.TXT"), "stays\n");
    if (c.archive == At("NEW.ZIP")) {
      EXPECT_EQ(ReadFile(cwd + "/sub/B.TXT"), "new b\n");
    }
    EXPECT_EQ(OwnDirectories(cwd), std::vector<std::string>{});
  }
}

// Usage errors exit 2 with one line that gives the usage.
TEST_F(ArchiverCommandTest, UsageErrorsSaySo) {
  for (const char* command : {"unzip", "zip -q", "arj x", "unarj2 e A", "lh q A B", "arc2 -q A", "rar q A",
                              "zoo q A", "pak q A", "hyper -q A", "uc2 q A", "sqz q A", "hpack q A", "dwc q A"}) {
    SCOPED_TRACE(command);
    RunResult r = Sh(command, At("cwd"), Via::kReal);
    EXPECT_EQ(r.ExitCode, 2) << r.Output;
    ExpectFailureLine(r, command);
    EXPECT_NE(r.Output.find(": usage: "), std::string::npos) << r.Output;
  }
}

// The commands start no helper: each job runs Debian's archivers only, and
// where the program reads the archive's directory itself, the archiver once.
TEST_F(ArchiverCommandTest, NoHelperProcesses) {
  if (RunProgram({"sh", "-c", "command -v strace"}).ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  if (RunProgram({"strace", "-f", "-qq", "-o", "/dev/null", "true"}).ExitCode != 0) {
    GTEST_SKIP() << "strace cannot trace here (ptrace is not allowed)";
  }
  struct Case {
    ArchiveType type;
    const char* ext;
    std::vector<std::string> pack, unpack;  // the programs each job runs, in order
  };
  const Case cases[] = {
      {kZip, "ZIP", {"/usr/bin/zip"}, {"/usr/bin/unzip"}},
      {kArj, "ARJ", {"/usr/bin/arj"}, {"/usr/bin/arj"}},
      {kLzh, "LZH", {}, {}},
      {kRar, "RAR", {}, {"/usr/bin/unar"}},
      // The program's own code alone.
      {kArc, "ARC", {}, {}},
      {kHyp, "HYP", {}, {}},
      {kZoo, "ZOO", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    const std::string base = At(c.ext);
    MakeTree(base + "/src", c.type == kArc   ? TreeKind::kFlat
                            : c.type == kHyp ? TreeKind::kDos
                                             : TreeKind::kNoTopDotfile);
    MakeDirs(base + "/out");
    auto runs = [&](const std::string& command, const std::string& cwd) {
      const std::string log = base + "/trace";
      RemoveAll(log);
      // The leak checker of the sanitizer build cannot work under ptrace.
      RunResult r = Sh("strace -f -qq -e trace=execve -e signal=none -o " + log + " " + command, cwd, Via::kReal,
                       {"ASAN_OPTIONS=detect_leaks=0"});
      EXPECT_EQ(r.ExitCode, 0) << r.Output;
      std::vector<std::string> programs;
      std::string trace = ReadFile(log);
      for (std::size_t at = trace.find("execve(\""); at != std::string::npos; at = trace.find("execve(\"", at + 1)) {
        std::size_t end = trace.find('"', at + 8);
        std::string line_end = trace.substr(end, trace.find('\n', end) - end);
        if (line_end.find("= 0") == std::string::npos) continue;
        programs.push_back(trace.substr(at + 8, end - at - 8));
      }
      // The first is the command itself.
      if (!programs.empty()) programs.erase(programs.begin());
      return programs;
    };
    EXPECT_EQ(runs(PackCommand(c.type, base + "/out/XKONVAT2", "*", true), base + "/src"), c.pack);
    EXPECT_EQ(runs(UnpackCommand(c.type, base + "/out/XKONVAT2." + c.ext), base + "/dst"), c.unpack);
  }
}

// uc2 reads the dictionary that UC2 archives refer to from the folder of its
// own program file, whatever name or link it was started by; without it, one
// line names the file.
TEST_F(ArchiverCommandTest, Uc2FindsItsDictionaryBesideItsProgram) {
  std::error_code ec;
  const std::string sample = kSamples + "/UC2";
  std::string archive;
  for (const auto& entry : fs::directory_iterator(sample, ec)) {
    if (entry.path().extension() == ".uc2") {
      archive = entry.path().string();
      break;
    }
  }
  if (archive.empty()) GTEST_SKIP() << "no UC2 sample";
  if (!Exists(kArchivers + "/uc2-supermaster.bin")) GTEST_SKIP() << "no dictionary in the build";
  MakeDirs(At("bare"));
  fs::copy_file(kArchivers + "/konvat2-archiver", At("bare/konvat2-archiver"), ec);
  fs::create_symlink("konvat2-archiver", At("bare/uc2"), ec);
  ASSERT_FALSE(ec) << ec.message();
  MakeDirs(At("dst1"));
  RunResult r = RunProgram({At("bare/uc2"), "x", "-S", "-F", archive, "*"}, At("dst1"));
  ExpectFailureLine(r, "uc2");
  EXPECT_NE(r.Output.find(At("bare/uc2-supermaster.bin")), std::string::npos) << r.Output;
  EXPECT_EQ(Names(At("dst1")), std::vector<std::string>{});

  fs::copy_file(kArchivers + "/uc2-supermaster.bin", At("bare/uc2-supermaster.bin"), ec);
  MakeDirs(At("dst2"));
  r = RunProgram({At("bare/uc2"), "x", "-S", "-F", archive, "*"}, At("dst2"));
  ExpectSuccess(r, "uc2");
  EXPECT_NE(Names(At("dst2")), std::vector<std::string>{});
}

struct SampleCase {
  const char* file;  // below the samples folder
  ArchiveType type;
  // Each entry as "name:size", "name/" for a directory, "name@target" for a
  // link; empty when the command must fail.
  std::vector<std::string> entries;
};

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> listing;
  for (const auto& [path, value] : TakeSnapshot(dir)) {
    if (value == "d") {
      listing.push_back(path + "/");
    } else if (value.rfind("l:", 0) == 0) {
      listing.push_back(path + "@" + value.substr(2));
    } else {
      listing.push_back(path + ":" + std::to_string(value.size() - 2));
    }
  }
  return listing;
}

// The real archives extract wherever a Debian archiver reads them, with the
// case of their names; the members named LICENSE (and GPL-2) are the same
// text in every format and method.
TEST_F(ArchiverCommandTest, SamplesExtract) {
  std::error_code ec;
  if (!fs::is_directory(kSamples, ec)) GTEST_SKIP() << "no samples at " << kSamples;
  const std::string license = "LICENSE:11357", gpl = "GPL-2:18092";
  const SampleCase cases[] = {
      {"ARC/cpm.arc", kArc, {"DDTZ.COM:9984", "READ.COM:128"}},
      {"ARC/crunch.arc", kArc, {license}},
      {"ARC/squashed.arc", kArc, {license}},
      {"ARC/store.arc", kArc, {license}},
      {"ARC/t.arc", kArc, {"t.txt:2", "t2.txt:2"}},
      {"ARJ/bla.arj", kArj, {"test1.xml:30", "test2.xml:31"}},
      {"ARJ/bla.unix.arj", kArj, {"test1.xml:30", "test2.xml:31"}},
      {"ARJ/method1.arj", kArj, {license}},
      {"ARJ/method4.arj", kArj, {license}},
      {"ARJ/stored.arj", kArj, {license}},
      {"ARJ/t.arj", kArj, {"t/", "t/t.txt:2"}},
      {"LZH/larc333_lz5.lzs", kLzh, {gpl}},
      {"LZH/lh2_222_eas.lzh", kLzh, {"Apply-Ea.Cmd:505", "EAS/", "EAS/hello.txt:420", "hello.txt:14"}},
      {"LZH/lh2_222_lh5.lzh", kLzh, {"gpl-2:18092"}},
      {"LZH/lha213_lh5.lzh", kLzh, {gpl}},
      // A self-extracting program in front of the archive is no part of it.
      {"LZH/lha213_sfx.exe", kLzh, {}},
      {"LZH/lha_os2_208_h3_lh5.lzh", kLzh, {gpl}},
      {"LZH/lha_unix114i_h2_lh6.lzh", kLzh, {"gpl-2:18092"}},
      {"LZH/lharc113_lh1.lzh", kLzh, {gpl}},
      // Its two links, in the "name|target" form of LHa for UNIX, come out
      // as links.
      {"LZH/test_read_format_lha_lh7.lzh", kLzh,
       {"dir/", "dir2/", "dir2/symlink1@../file1", "dir2/symlink2@../file2", "file1:60", "file2:78"}},
      // Method 11, which no Debian archiver reads, but the program's own code.
      {"PAK/license.pak", kPak, {license}},
      {"PAK/license_crunched.pak", kPak, {license}},
      {"PAK/license_crushed.pak", kPak, {license}},
      {"PAK/license_squashed.pak", kPak, {license}},
      {"RAR/test_read_format_rar.rar",
       kRar,
       {"test.txt:20", "testdir/", "testdir/test.txt:20", "testemptydir/", "testlink@test.txt"}},
      {"RAR/test_read_format_rar2_v20.rar", kRar, {"clam.exe:544"}},
      {"RAR/test_read_format_rar5_compressed.rar", kRar, {"test.bin:1200"}},
      {"RAR/test_read_format_rar5_multiple_files.rar",
       kRar,
       {"test1.bin:4096", "test2.bin:4096", "test3.bin:4096", "test4.bin:4096"}},
      {"RAR/test_read_format_rar5_stored.rar", kRar, {"helloworld.txt:29"}},
      {"RAR/test_read_format_rar_compress_normal.rar",
       kRar,
       {"LibarchiveAddingTest.html:20111", "testdir/", "testdir/LibarchiveAddingTest.html:20111",
        "testdir/test.txt:20", "testemptydir/", "testlink@LibarchiveAddingTest.html"}},
      {"RAR/test_read_format_rar_windows.rar",
       kRar,
       {"test.txt:16", "testdir/", "testdir/test.txt:16", "testemptydir/", "testshortcut.lnk:441"}},
      {"ZIP/t.zip", kZip, {"t/", "t/t.txt:2"}},
      {"ZIP/test_compat_zip_1.zip", kZip, {"META-INF/", "META-INF/MANIFEST.MF:113", "tmp.class:118"}},
      {"ZIP/test_compat_zip_8.zip", kZip, {"arc/", "arc/test:14"}},
      // unzip makes "def" a file and then cannot create def/foo, yet exits 0.
      {"ZIP/test_read_format_zip_msdos.zip", kZip, {"abc:0", "def/", "def/foo:0", "ghi/", "jkl/", "mno/"}},
      {"ZIP/test_read_format_zip_sfx.exe", kZip, {}},
      {"ZOO/default.zoo", kZoo, {"license:11357"}},
      // Their member is named ../license, which comes inside.
      {"ZOO/high_per.zoo", kZoo, {"license:11357"}},
      {"ZOO/store.zoo", kZoo, {"license:11357"}},
      {"ZOO/t.zoo", kZoo, {"t.txt:2", "t2.txt:2"}},
  };
  std::map<std::string, std::string> texts;  // the first LICENSE and GPL-2 read
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string sample = kSamples + "/" + c.file;
    if (!Exists(sample)) continue;
    const std::string parent = At(std::string("sample") + std::to_string(&c - cases)), cwd = parent + "/cwd";
    std::string unpack = UnpackCommand(c.type, sample);
    RunResult r = Sh(unpack, cwd, Via::kReal);
    EXPECT_EQ(Names(parent), std::vector<std::string>{"cwd"});
    if (c.entries.empty()) {
      ExpectFailureLine(r, unpack);
      EXPECT_EQ(Names(cwd), std::vector<std::string>{});
      continue;
    }
    ExpectSuccess(r, unpack);
    EXPECT_EQ(Listing(cwd), c.entries);
    for (const char* name : {"LICENSE", "license", "GPL-2", "gpl-2"}) {
      if (!Exists(cwd + "/" + name)) continue;
      std::string key = name[0] == 'G' || name[0] == 'g' ? "GPL-2" : "LICENSE";
      std::string text = ReadFile(cwd + "/" + name);
      if (texts.count(key) == 0) texts[key] = text;
      EXPECT_TRUE(texts[key] == text) << name << " differs from the first one read";
    }
  }
  // What no Debian archiver reads, the program's own code does (or the
  // command says that nothing here can).
  for (const char* dir : {"HYP", "UC2", "SQZ", "HPK", "DWC"}) {
    for (const auto& entry : fs::directory_iterator(kSamples + "/" + dir, ec)) {
      if (!entry.is_regular_file(ec) || entry.path().extension() == ".md") continue;
      SCOPED_TRACE(entry.path().string());
      const std::map<std::string, ArchiveType> kTypes = {
          {"HYP", kHyp}, {"UC2", kUc2}, {"SQZ", kSqz}, {"HPK", kHpk}, {"DWC", kDwc}};
      const ArchiveType type = kTypes.at(dir);
      const std::string parent = At("own" + std::to_string(std::hash<std::string>()(entry.path().string())));
      std::string unpack = UnpackCommand(type, entry.path().string());
      RunResult r = Sh(unpack, parent + "/cwd", Via::kReal);
      EXPECT_EQ(Names(parent), std::vector<std::string>{"cwd"});
      if (r.Output == Lacking(unpack, "extract", dir)) continue;
      if (r.ExitCode != 0) {
        // A sample the code refuses (a method it lacks, damage): one line.
        ExpectFailureLine(r, unpack);
        EXPECT_EQ(Names(parent + "/cwd"), std::vector<std::string>{});
        continue;
      }
      ExpectSuccess(r, unpack);
      EXPECT_NE(Names(parent + "/cwd"), std::vector<std::string>{});
    }
  }
}

// RAR archives of other projects' test suites: RAR 5 hard links and file
// copies come out as files of their own with their member's data, a RAR 2
// Unix owner record is no damage, and unRAR, where installed, reads the
// solid RAR 1.5 archives and the RAR 5 ones that unar cannot parse. Without
// it those fail with one line, as they always did; with it, a damaged member
// still fails.
TEST_F(ArchiverCommandTest, RarArchivesOfOtherProjects) {
  std::error_code ec;
  if (!fs::is_directory(kSamples, ec)) GTEST_SKIP() << "no samples at " << kSamples;
  const bool unrar = access("/usr/bin/unrar-nonfree", X_OK) == 0;
  std::vector<std::string> dups;
  for (int i = 1; i <= 9; ++i) dups.push_back("stest" + std::to_string(i) + ".txt:2048");
  const std::vector<std::string> tree = {"BIGTEXT.TXT:204800", "EMPTY.DAT:0",       "MIXED.BIN:102400",
                                         "ONE.DAT:1",          "README.TXT:2345",   "SUB/",
                                         "SUB/DEEPER/",        "SUB/DEEPER/DEEP.BIN:3000", "SUB/SUBFILE.TXT:5000"};
  struct Case {
    const char* file;  // below the samples folder
    bool needsUnrar;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"field/RAR/rarfile_rar5-hlink.rar", false, {"stest1.txt:2048", "stest2.txt:2048", "stest3.txt:2048"}},
      {"field/RAR/rarfile_rar5-dups.rar", false, dups},
      {"field/RAR/rarfile_rar2-unix-owner.rar", false, {"file.txt:4"}},
      {"orig/RAR/RARSM5.RAR", true, tree},
      // unRAR calls its comment corrupt and exits 3; the members are whole.
      {"field/RAR/rarfile_rar15-comment.rar", true, {"FILE1.TXT:7", "FILE2.TXT:8"}},
      {"field/RAR/rarfile_rar5-solid.rar", true, {"stest1.txt:2048", "stest2.txt:2048"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string sample = kSamples + "/" + c.file;
    if (!Exists(sample)) continue;
    const std::string cwd = At("rar" + std::to_string(&c - cases));
    const std::string unpack = UnpackCommand(kRar, sample);
    RunResult r = Sh(unpack, cwd, Via::kReal);
    if (c.needsUnrar && !unrar) {
      ExpectFailureLine(r, unpack);
      EXPECT_EQ(Names(cwd), std::vector<std::string>{});
      continue;
    }
    ExpectSuccess(r, unpack);
    EXPECT_EQ(Listing(cwd), c.entries);
    // Every stestN.txt of the RAR 5 samples is the same text.
    if (Exists(cwd + "/stest1.txt")) {
      const std::string first = ReadFile(cwd + "/stest1.txt");
      for (const std::string& entry : c.entries) {
        const std::string name = entry.substr(0, entry.find(':'));
        EXPECT_TRUE(ReadFile(cwd + "/" + name) == first) << name;
      }
    }
  }

  const std::string solid = kSamples + "/orig/RAR/RARSM5.RAR";
  if (!unrar || !Exists(solid)) return;
  // The same tree made by the same program without -s, read by unar itself.
  const std::string plain = At("unar");
  ASSERT_EQ(RunProgram({"/usr/bin/unar", "-q", "-o", plain, "-D", kSamples + "/orig/RAR/RARDEF.RAR"}).ExitCode, 0);
  const std::string solidOut = At("rar3");  // where the case of RARSM5.RAR unpacked
  for (const std::string& entry : tree) {
    if (entry.back() == '/') continue;
    const std::string name = entry.substr(0, entry.find(':'));
    EXPECT_TRUE(ReadFile(solidOut + "/" + name) == ReadFile(plain + "/" + name)) << name;
  }
  // Damage in the compressed data, where no header check sees it.
  std::string bytes = ReadFile(solid);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
  WriteFile(At("BAD.RAR"), bytes);
  std::string unpack = UnpackCommand(kRar, At("BAD.RAR"));
  RunResult r = Sh(unpack, At("bad"), Via::kReal);
  ExpectFailureLine(r, unpack);
  EXPECT_EQ(Names(At("bad")), std::vector<std::string>{});
  // Without unRAR, the command is what it was.
  if (!NamespacesWork()) return;
  unpack = UnpackCommand(kRar, solid);
  MakeDirs(At("without"));
  r = InNamespace("mount --bind /dev/null /usr/bin/unrar-nonfree && cd " + At("without") + " && PATH=" +
                      SearchPath(Via::kReal) + " exec " + unpack,
                  At("."));
  ExpectFailureLine(r, unpack);
  EXPECT_NE(r.Output.find("unar exited with 1"), std::string::npos) << r.Output;
  EXPECT_EQ(Names(At("without")), std::vector<std::string>{});
}

// With a terminal on stdin nothing may ask anything: one pack and one unpack
// per real archiver, the unar formats' samples, and archives that want a
// password, all inside tmux. The test waits for the batch to signal its end.
TEST_F(ArchiverCommandTest, NothingPromptsOnATerminal) {
  if (RunProgram({"sh", "-c", "command -v tmux"}).ExitCode != 0) GTEST_SKIP() << "tmux is not installed";
  struct Job {
    std::string name, command, cwd;
    bool succeeds;
  };
  std::vector<Job> jobs;
  for (const FormatCase& c : kFormats) {
    if (c.via != Via::kReal) continue;
    const std::string base = At(c.name);
    MakeTree(base + "/src", c.tree);
    MakeDirs(base + "/out");
    MakeDirs(base + "/dst");
    jobs.push_back({std::string(c.name) + " pack", PackCommand(c.type, base + "/out/XKONVAT2", "*", true),
                    base + "/src", true});
    jobs.push_back({std::string(c.name) + " unpack", UnpackCommand(c.type, base + "/out/XKONVAT2." + c.name),
                    base + "/dst", true});
  }
  // The RAR 1.5 ones go to unRAR where it is installed, and fail otherwise.
  const bool unrar = access("/usr/bin/unrar-nonfree", X_OK) == 0;
  const struct {
    std::string file;
    ArchiveType type;
    bool succeeds;
  } samples[] = {{"RAR/test_read_format_rar.rar", kRar, true},
                 {"orig/RAR/RARSM5.RAR", kRar, unrar},
                 {"field/RAR/rarfile_rar15-comment.rar", kRar, unrar},
                 {"ZOO/t.zoo", kZoo, true},
                 {"PAK/license_crunched.pak", kPak, true}};
  for (const auto& sample : samples) {
    if (!Exists(kSamples + "/" + sample.file)) continue;
    MakeDirs(At(sample.file + ".dst"));
    jobs.push_back({sample.file, UnpackCommand(sample.type, kSamples + "/" + sample.file), At(sample.file + ".dst"),
                    sample.succeeds});
  }
  WriteFile(At("secret/s.txt"), "secret\n");
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", "-P", "pw", At("SECRET.ZIP"), "s.txt"}, At("secret")).ExitCode,
            0);
  ASSERT_EQ(RunProgram({"/usr/bin/arj", "a", "-y", "-gpw", At("SECRET.ARJ"), "s.txt"}, At("secret")).ExitCode,
            0);
  MakeDirs(At("secret.zip.dst"));
  MakeDirs(At("secret.arj.dst"));
  jobs.push_back({"encrypted ZIP", UnpackCommand(kZip, At("SECRET.ZIP")), At("secret.zip.dst"), false});
  jobs.push_back({"encrypted ARJ", UnpackCommand(kArj, At("SECRET.ARJ")), At("secret.arj.dst"), false});

  // One job after the other; each exit code lands in a file of its own.
  std::string batch = "PATH='" + SearchPath(Via::kReal) + "'; export PATH\n";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string job = At("job" + std::to_string(i)), rc = At("rc" + std::to_string(i));
    batch += "cd '" + jobs[i].cwd + "' && /bin/sh -c \"$(cat '" + job + "')\"; echo $? > '" + rc + "'\n";
    WriteFile(job, jobs[i].command);
  }
  const std::string socket = At("tmux.sock");
  batch += "tmux -S '" + socket + "' wait-for -S batch-done\n";
  WriteFile(At("batch.sh"), batch);
  RunResult started = RunProgram({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", "batch",
                                   "-x", "80", "-y", "25", "/bin/sh " + At("batch.sh")});
  ASSERT_EQ(started.ExitCode, 0) << started.Output;
  // A job that asks on the terminal never ends; timeout turns that into a
  // failure that shows the screen.
  RunResult waited = RunProgram({"timeout", "300", "tmux", "-S", socket, "wait-for", "batch-done"});
  if (waited.ExitCode != 0) {
    RunResult screen = RunProgram({"tmux", "-S", socket, "capture-pane", "-p", "-t", "batch"});
    ADD_FAILURE() << "the batch did not end; the screen:\n" << screen.Output;
  }
  RunProgram({"tmux", "-S", socket, "kill-server"});
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].name);
    std::string rc = ReadFile(At("rc" + std::to_string(i)));
    ASSERT_FALSE(rc.empty());
    EXPECT_EQ(rc == "0\n", jobs[i].succeeds) << rc;
  }
  for (const FormatCase& c : kFormats) {
    if (c.via != Via::kReal) continue;
    SCOPED_TRACE(c.name);
    const std::string expected = At(std::string(c.name) + "-expected");
    MakeTree(expected, c.tree);
    EXPECT_EQ(Keys(TakeSnapshot(At(std::string(c.name) + "/dst"))), Keys(TakeSnapshot(expected)));
  }
}

// A ZIP's members come out under the names the name rule gives them: the
// UTF-8 flag, the Unicode Path field, else the code page of the host (CP437
// for DOS and Windows, the bytes themselves for Unix), whichever tool
// extracts, and the listing's check sees those names.
TEST_F(ArchiverCommandTest, ZipNamesByTheRule) {
  const struct {
    const char* name;
    std::vector<ZipMember> members;
    std::vector<std::string> entries;  // as Listing gives them; empty: the unpack fails
  } cases[] = {
      {"CP437 from MS-DOS, directories too",
       {{"\x80\x90/"}, {"\x80\x90/\xA4.txt"}, {"Z\x81rich.txt"}, {"plain.txt"}},
       {"Zürich.txt:19", "plain.txt:18", "ÇÉ/", "ÇÉ/ñ.txt:17"}},
      {"CP437 from NTFS, backslashes as separators",
       {{"D\x81R\\\x81ge.txt", 0x0B14}, {"D\x81R\\sub\\"}},
       {"DüR/", "DüR/sub/", "DüR/üge.txt:20"}},
      {"the UTF-8 flag on a DOS host", {{"\xE6\x97\xA5.txt", 0x0014, 0x0800}}, {"日.txt:16"}},
      {"a Unicode Path field", {{"Gr\x94\xE1" "e", 0x0014, 0, UnicodePath("Gr\x94\xE1" "e", "Größe")}}, {"Größe:14"}},
      {"Unix bytes as stored", {{"\x8F\xE0.txt", 0x031E}, {"\xD0\x9F.txt", 0x031E}},
       {"\x8F\xE0.txt:15", "П.txt:15"}},
      // unzip would drop the 0xFF, making the first the second.
      {"a byte 0xFF beside the name without it", {{"a\xFF" "b", 0x031E}, {"ab", 0x031E}}, {"ab:11", "a\xFF" "b:12"}},
      {"two stored names that the rule makes one", {{"\x81.txt"}, {"\xC3\xBC.txt", 0x0014, 0x0800}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = At("NAMES.ZIP");
    WriteFile(archive, StoredZip(c.members));
    RemoveAll(At("dst"));
    const std::string unpack = UnpackCommand(kZip, archive);
    RunResult r = Sh(unpack, At("dst"), Via::kReal);
    if (c.entries.empty()) {
      ExpectFailureLine(r, unpack);
      EXPECT_EQ(Names(At("dst")), std::vector<std::string>{});
      continue;
    }
    ExpectSuccess(r, unpack);
    EXPECT_EQ(Listing(At("dst")), c.entries);
  }
  // One member by the name the rule gives it.
  WriteFile(At("ONE.ZIP"), StoredZip({{"Z\x81rich.txt"}, {"other.txt"}}));
  RemoveAll(At("dst"));
  const std::string one = UnpackCommand(kZip, At("ONE.ZIP"), "Zürich.txt");
  ExpectSuccess(Sh(one, At("dst"), Via::kReal), one);
  EXPECT_EQ(Listing(At("dst")), std::vector<std::string>{"Zürich.txt:19"});
}

// Names stored by the rule backwards: the DOS formats hold a name as its
// CP437 bytes and give it back whole, and refuse one with a character CP437
// lacks before anything is published; RAR and HPK hold such a name too.
TEST_F(ArchiverCommandTest, OwnWritersStoreNamesByTheRule) {
  const struct {
    const char* name;
    ArchiveType type;
    bool cp437;  // else the UTF-8 bytes are held
  } cases[] = {{"ARC", kArc, true}, {"PAK", kPak, true}, {"ZOO", kZoo, true}, {"HYP", kHyp, true},
               {"SQZ", kSqz, true}, {"UC2", kUc2, true}, {"RAR", kRar, false}, {"HPK", kHpk, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = At(c.name), archive = base + "/out/XKONVAT2." + c.name;
    WriteFile(base + "/src/GR\u00dc\u00df.TXT", "a name of CP437 letters\n");
    if (!c.cp437) WriteFile(base + "/src/\u65e5\u672c.TXT", "a name of no CP437 letters\n");
    MakeDirs(base + "/out");
    std::string pack = PackCommand(c.type, base + "/out/XKONVAT2", "*", true);
    ExpectSuccess(Sh(pack, base + "/src", Via::kReal), pack);
    const std::string bytes = ReadFile(archive);
    // UC2 compresses its directory, and keeps the 8.3 parts apart.
    if (c.type != kUc2) {
      EXPECT_EQ(bytes.find("GR\x9A\xE1.TXT") != std::string::npos, c.cp437);
    }
    std::string unpack = UnpackCommand(c.type, archive);
    ExpectSuccess(Sh(unpack, base + "/dst", Via::kReal), unpack);
    std::vector<std::string> names = {"GR\u00dc\u00df.TXT"};
    if (!c.cp437) names.push_back("\u65e5\u672c.TXT");
    EXPECT_EQ(Names(base + "/dst"), names);
    if (!c.cp437) continue;

    WriteFile(base + "/wide/\u65e5\u672c.TXT", "no CP437 byte for these\n");
    pack = PackCommand(c.type, base + "/out/WIDE", "*", true);
    RunResult r = Sh(pack, base + "/wide", Via::kReal);
    ExpectFailureLine(r, pack);
    EXPECT_NE(r.Output.find("a character without a CP437 byte"), std::string::npos) << r.Output;
    EXPECT_FALSE(Exists(base + "/out/WIDE." + c.name));
  }
}

}  // namespace

// An unpack told of a program in front accepts exactly the one its format's
// rule finds, and unpacks only what lies behind it; without being told, the
// program is damage. Each format behind the same program.
TEST_F(ArchiverCommandTest, AProgramInFrontOnlyWhereTheFormatFindsIt) {
  WriteFile(At("src/A.TXT"), "alpha\n");
  WriteFile(At("src/SUB/B.TXT"), "beta\n");
  const std::string program = "MZ" + RandomBytes(1998, 7);
  const struct {
    ArchiveType type;
    std::string made;
    std::vector<std::string> pack;  // run in src
  } kCases[] = {
      {kArj, At("made.arj"), {"/usr/bin/arj", "a", "-y", "-r", "-2d", At("made.arj")}},
      {kZip, At("made.zip"), {"/usr/bin/zip", "-q", "-r", At("made.zip"), "."}},
      {kLzh, At("made.lzh"), {"/usr/bin/lha", "aq", At("made.lzh"), "A.TXT", "SUB"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pack[0]);
    ASSERT_EQ(RunProgram(c.pack, At("src")).ExitCode, 0);
    WriteFile(At("SFX.EXE"), program + ReadFile(c.made));
    fs::remove(c.made);
    const std::string unpack = UnpackCommand(c.type, At("SFX.EXE"));
    const struct {
      const char* said;
      bool unpacks;
    } kSaid[] = {{"2000", true}, {"1999", false}, {"2001", false}, {"", false}, {"0", false}, {"2k", false}};
    for (const auto& s : kSaid) {
      SCOPED_TRACE(std::string("said ") + s.said);
      RemoveAll(At("dst"));
      RunResult r = Sh(unpack, At("dst"), Via::kReal, {std::string("KONVAT2_PROGRAM_IN_FRONT=") + s.said});
      if (s.unpacks) {
        ExpectSuccess(r, unpack);
        EXPECT_EQ(ReadFile(At("dst/A.TXT")), "alpha\n");
        EXPECT_EQ(ReadFile(At("dst/SUB/B.TXT")), "beta\n");
      } else {
        ExpectFailureLine(r, unpack);
        EXPECT_EQ(Names(At("dst")), std::vector<std::string>{});
      }
    }
    RemoveAll(At("dst"));
    ExpectFailureLine(Sh(unpack, At("dst"), Via::kReal), unpack);
  }
}
