// Self-extracting archives: named on their line and left alone without -x,
// converted with -x into BaseName.FMT holding what an independent reader
// finds in them, the program going with the source only after the check; a
// program with no archive behind it that covers the rest is no archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

class SelfExtractorTest : public InstalledProgramTest {
 protected:
  void Put(const std::string& name, const std::string& bytes) {
    WriteFile(At("in/") + name, bytes);
    fs::permissions(At("in/") + name, fs::perms::owner_read | fs::perms::owner_write);
  }
  // What a reader gives of an archive: the tree it unpacks, by relative
  // path in lower case (the DOS names are the same in either case, and the
  // readers differ in which they show), each file by its size and a hash.
  std::map<std::string, std::string> Unpacked(const std::string& command, const std::string& archive) {
    const std::string dir = At("look");
    RemoveAll(dir);
    fs::create_directories(dir);
    Shell(command + " " + Quote(archive) + " >/dev/null 2>&1", dir);
    std::map<std::string, std::string> tree;
    for (const auto& [path, contents] : TreeContents(dir)) {
      std::string lower = path;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      tree[lower] = contents.rfind("f:", 0) == 0 ? std::to_string(contents.size() - 2) + " bytes, hash " +
                                                       std::to_string(std::hash<std::string>()(contents))
                                                 : contents;
    }
    return tree;
  }
  // The status field of name's line, with the row it runs on into where it
  // is longer than the screen's 80 columns leave it.
  std::string Status(const RunResult& r, const std::string& name) {
    const std::string start = " Processing " + At("in/") + name + " ";
    std::size_t at = r.Output.find(start);
    if (at == std::string::npos) return "";
    std::size_t end = r.Output.find('\n', at);
    std::string row = r.Output.substr(at, end - at);
    if (!row.empty() && row.back() == '\r') row.pop_back();
    std::string field = row.size() > 66 ? row.substr(66) : "";
    if (row.size() == 80 && end != std::string::npos) {
      std::size_t next = r.Output.find('\n', end + 1);
      std::string more = r.Output.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
      if (!more.empty() && more.back() == '\r') more.pop_back();
      field += more;
    }
    return field;
  }
};

// The self-extractors of the field: whose program they carry, and which
// reader of Debian's finds their contents independently of konvat2.
TEST_F(SelfExtractorTest, TheFieldsSelfExtractors) {
  const std::string samples = KONVAT2_SAMPLES_DIR;
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples folder at " << samples;
  const struct {
    const char* file;
    const char* format;  // "" when it is no self-extractor konvat2 converts
    const char* reader;
    bool needs_unrar;  // only Debian's non-free unRAR reads it whole
  } kCases[] = {
      {"field/LZH/amiga122_sfx.run", "LZH", "/usr/bin/lhasa x", false},
      {"field/LZH/explzh_declha_sfx_ansi.exe", "LZH", "/usr/bin/7z x -y", false},
      {"field/LZH/larc333_sfx.com", "LZH", "/usr/bin/lhasa x", false},
      {"field/LZH/lh2_222_sfx.exe", "LZH", "/usr/bin/lhasa x", false},
      {"field/LZH/lha255e_sfx.exe", "LZH", "/usr/bin/lhasa x", false},
      {"field/LZH/lharc113_sfx.com", "LZH", "/usr/bin/lhasa x", false},
      {"field/LZH/lhmelt_sfx_winsfx32_213.exe", "LZH", "/usr/bin/lhasa x", false},
      {"field/LZH/x68k_213_sfx.x", "LZH", "/usr/bin/lhasa x", false},
      {"LZH/lha213_sfx.exe", "LZH", "/usr/bin/lhasa x", false},
      {"field/RAR/la_rar_sfx.exe", "RAR", "/usr/bin/unar -q -D", false},
      {"ZIP/test_read_format_zip_sfx.exe", "ZIP", "/usr/bin/7z x -y", false},
      // The extractor's program goes on behind the archive's end.
      {"field/LZH/atari313a_sfx.tos", "", "", false},
      // Programs blanked out: an archive behind 128,000 and 728,000 zero bytes.
      {"field/RAR/rarfile_rar5-crc.sfx", "RAR", "/usr/bin/unrar-nonfree x -y", true},
      {"field/RAR/rarfile_rar3-seektest.sfx", "RAR", "/usr/bin/unrar-nonfree x -y", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    // A short name, so that the path shows whole on its line.
    const std::string base = "SFX";
    const std::string name = base + fs::path(c.file).extension().string();
    const std::string bytes = ReadFile(samples + "/" + c.file);
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    Put(name, bytes);

    RunResult r = Konvat({name, "zip"});
    const std::string plain = *c.format ? std::string("self-extracting ") + c.format + ": -x converts it" : "archive?";
    EXPECT_EQ(Status(r, name), plain) << r.Output;
    EXPECT_EQ(ReadFile(At("in/") + name), bytes);

    r = Konvat({name, "zip", "-x"});
    if (c.needs_unrar && access("/usr/bin/unrar-nonfree", X_OK) != 0) {
      // No reader here extracts it whole: it fails, and stays.
      EXPECT_NE(Status(r, name), "ok") << r.Output;
      EXPECT_EQ(ReadFile(At("in/") + name), bytes);
      continue;
    }
    if (!*c.format) {
      EXPECT_EQ(Status(r, name), "archive?") << r.Output;
      EXPECT_EQ(ReadFile(At("in/") + name), bytes);
      continue;
    }
    ASSERT_EQ(Status(r, name), "ok") << r.Output;
    EXPECT_FALSE(Exists(At("in/") + name));
    WriteFile(At("orig"), bytes);
    const auto expected = Unpacked(c.reader, At("orig"));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Unpacked("/usr/bin/unzip -qq", At("in/") + base + ".ZIP"), expected);
  }
}

// What Debian's packers make: arj -je's self-extractor, a ZIP behind a stub
// with its offsets corrected by zip -A and one left as it was; beside them
// programs that only look like self-extractors.
TEST_F(SelfExtractorTest, MadeWithDebiansTools) {
  fs::create_directories(At("tree/sub"));
  WriteFile(At("tree/a.txt"), "alpha\n");
  WriteFile(At("tree/sub/b.txt"), std::string(5000, 'b'));
  const std::string stub = "MZ" + std::string(3000, '\x90');
  Shell("/usr/bin/arj a -je -y -r " + Quote(At("made")) + " a.txt sub >/dev/null", At("tree"));
  Shell("/usr/bin/zip -q -r " + Quote(At("plain.zip")) + " a.txt sub", At("tree"));
  Shell("/usr/bin/arj a -y -r " + Quote(At("plain.arj")) + " a.txt sub >/dev/null", At("tree"));
  const std::string arjSfx = ReadFile(At("made"));
  const std::string zip = ReadFile(At("plain.zip"));
  const std::string arj = ReadFile(At("plain.arj"));
  std::string stray(5000, '\0');
  stray[4000] = 'x';
  ASSERT_EQ(arjSfx.substr(0, 4), "\x7f" "ELF");

  WriteFile(At("adjusted"), stub + zip);
  Shell("/usr/bin/zip -q -A " + Quote(At("adjusted")), At("tree"));
  const struct {
    const char* name;
    std::string bytes;
    const char* target;
    const char* withX;  // the status field with -x
  } kCases[] = {
      {"ARJSFX", arjSfx, "zip", "ok"},
      // Into its own format too: the new archive is no program.
      {"OWN.EXE", arjSfx, "arj", "ok"},
      {"ADJUSTED.EXE", ReadFile(At("adjusted")), "zip", "ok"},
      {"SHIFTED.EXE", stub + zip, "rar", "ok"},
      {"PROGRAM.EXE", stub + "no archive in here", "zip", "archive?"},
      {"MORE.EXE", arjSfx + "the program goes on", "zip", "archive?"},
      {"ZIPMORE.EXE", stub + zip + std::string(2000, 'x'), "zip", "archive?"},
      // A program blanked out with zeros, and one that is not all zeros.
      {"BLANK.SFX", std::string(5000, '\0') + arj, "zip", "ok"},
      {"STRAY.SFX", stray + arj, "zip", "archive?"},
  };
  WriteFile(At("orig.zip"), zip);
  const auto tree = Unpacked("/usr/bin/unzip -qq", At("orig.zip"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    Put(c.name, c.bytes);
    RunResult r = Konvat({c.name, c.target});
    if (std::string(c.withX) == "ok") {
      EXPECT_EQ(Status(r, c.name).rfind("self-extracting ", 0), 0u) << r.Output;
    } else {
      EXPECT_EQ(Status(r, c.name), "archive?") << r.Output;
    }
    EXPECT_EQ(ReadFile(At("in/") + c.name), c.bytes);

    r = Konvat({c.name, c.target, "-x"});
    EXPECT_EQ(Status(r, c.name), c.withX) << r.Output;
    if (std::string(c.withX) != "ok") {
      EXPECT_EQ(ReadFile(At("in/") + c.name), c.bytes);
      continue;
    }
    EXPECT_FALSE(Exists(At("in/") + c.name));
    std::string upper = c.target;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string made = At("in/") + fs::path(c.name).stem().string() + "." + upper;
    const std::string reader = upper == "ZIP" ? "/usr/bin/unzip -qq" : upper == "ARJ" ? "/usr/bin/arj x -y" : "/usr/bin/unar -q -D";
    auto got = Unpacked(reader, made);
    EXPECT_EQ(got, tree);
  }

  // Side by side, each job knows its own program.
  RemoveAll(At("in"));
  fs::create_directories(At("in"));
  for (const auto& c : kCases) Put(c.name, c.bytes);
  RunResult r = Konvat({"*.*", "zip", "-x", "-j3"});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Status(r, c.name), c.withX) << r.Output;
  }
}

// The program goes with the source, and so only once the new archive has
// passed its check; and the check never takes a program in front of the new
// archive for anything but damage.
TEST_F(SelfExtractorTest, TheProgramGoesOnlyAfterTheCheck) {
  const std::string samples = KONVAT2_SAMPLES_DIR;
  const std::string file = samples + "/LZH/lha213_sfx.exe";
  if (!fs::exists(file)) GTEST_SKIP() << "no samples folder at " << samples;
  const std::string bytes = ReadFile(file);
  const struct {
    const char* name;
    const char* script;
    const char* said;  // by the check, and how the line ends
  } kCases[] = {
      {"a packer that changes a byte",
       "printf X | dd of=GPL-2 bs=1 seek=3 conv=notrunc 2>/dev/null\nexec \"$0.real\" \"$@\"\n",
       "t GPL-2\nerror 1002"},
      {"a packer that puts a program in front",
       "\"$0.real\" \"$@\" || exit\nfor a; do if [ -f \"$a.ZIP\" ]; then\n"
       "  { printf 'MZ'; cat \"$a.ZIP\"; } > \"$a.tmp\" && mv \"$a.tmp\" \"$a.ZIP\"\nfi; done\n",
       "2 bytes at offset 0 are not part of the archive\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveAll(At("inst"));
    program_ = MakeInstallation(At("inst"), false);
    const std::string folder = At("inst/archivers/");
    fs::rename(folder + "zip", folder + "zip.real");
    WriteFile(folder + "zip", std::string("#!/bin/sh\n") + c.script);
    fs::permissions(folder + "zip", fs::perms::owner_all);
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    Put("LHA.EXE", bytes);
    RunResult r = Konvat({"LHA.EXE", "zip", "-x"});
    EXPECT_NE(r.Output.find(c.said), std::string::npos) << r.Output;
    EXPECT_NE(Status(r, "LHA.EXE"), "ok") << r.Output;
    EXPECT_EQ(ReadFile(At("in/LHA.EXE")), bytes);
    EXPECT_FALSE(Exists(At("in/LHA.ZIP")));
  }
}

// The variable by which one unpack learns of a program in front is konvat2's
// to set: left in the user's environment it changes nothing.
TEST_F(SelfExtractorTest, TheUsersEnvironmentTellsNoUnpackOfAProgram) {
  fs::create_directories(At("tree"));
  WriteFile(At("tree/a.txt"), "alpha\n");
  Shell("/usr/bin/zip -q " + Quote(At("in/SRC.ZIP")) + " a.txt", At("tree"));
  fs::permissions(At("in/SRC.ZIP"), fs::perms::owner_read | fs::perms::owner_write);
  RunResult r = Konvat({"SRC.ZIP", "arj", "-x"}, {"KONVAT2_PROGRAM_IN_FRONT=2"});
  EXPECT_EQ(Status(r, "SRC.ZIP"), "ok") << r.Output;
  EXPECT_TRUE(Exists(At("in/SRC.ARJ")));
}

}  // namespace
