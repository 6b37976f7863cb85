// Real archives of the formats konvat2 reads with its own code, made by the
// original programs: each converts to ZIP with every member's content as the
// samples' notes give it, and back into its own format where konvat2 writes
// that, the check passing on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Member path -> SHA-256, per sample ("UC2/uc2r305_tt.uc2").
using Expected = std::map<std::string, std::map<std::string, std::string>>;

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) {
    std::size_t a = cell.find_first_not_of(" `"), b = cell.find_last_not_of(" `");
    cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
  }
  if (!cells.empty() && cells.back().empty()) cells.pop_back();
  return cells;
}

std::string AsPath(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// The notes on the samples made by the original programs.
Expected ReadNotes(const std::string& samples) {
  Expected expected;
  std::ifstream contents(samples + "/CONTENTS.md");
  std::string line, sample;
  while (std::getline(contents, line)) {
    if (line.rfind("## ", 0) == 0) {
      sample = line.substr(3, line.find(' ', 3) - 3);
      continue;
    }
    std::vector<std::string> cells = Cells(line);
    if (sample.empty() || cells.size() != 5 || cells[4].size() != 64) continue;
    std::string member = cells[0];
    std::size_t note = member.find(" (");
    if (note != std::string::npos) member = member.substr(0, note);
    expected[sample][AsPath(member)] = cells[4];
  }
  std::ifstream hpk(samples + "/HPK_MEMBERS.md");
  while (std::getline(hpk, line)) {
    std::vector<std::string> cells = Cells(line);
    if (cells.size() != 6 || cells[3].size() != 64) continue;
    // An archive comment is listed too, but it is no member.
    if (cells[1].find(" (") != std::string::npos) continue;
    expected["HPK/" + cells[0]][AsPath(cells[1])] = cells[3];
  }
  return expected;
}

class SamplesTest : public InstalledProgramTest {
 protected:
  // Every member's SHA-256 in the ZIP archive, unpacked by unzip.
  std::map<std::string, std::string> ZipHashes(const std::string& archive) {
    RemoveAll(At("look"));
    fs::create_directories(At("look"));
    RunResult r = RunProgram({"/usr/bin/unzip", "-qq", "-V", archive, "-d", At("look")});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    std::map<std::string, std::string> hashes;
    for (const auto& [path, kind] : TreeContents(At("look"))) {
      if (kind.rfind("f:", 0) != 0) continue;
      RunResult sum = RunProgram({"sha256sum", At("look/") + path});
      hashes[path] = sum.Output.substr(0, 64);
    }
    return hashes;
  }
};

TEST_F(SamplesTest, OwnFormatsConvertToZipAndBack) {
  const std::string samples = KONVAT2_SAMPLES_DIR;
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples folder at " << samples;
  const Expected expected = ReadNotes(samples);
  ASSERT_GT(expected.size(), 15u) << "the notes were not read";
  // The formats konvat2 reads itself, and whether it writes them too.
  const std::map<std::string, std::string> kOwn = {{"HYP", "hyp"}, {"SQZ", "sqz"}, {"UC2", "uc2"},
                                                   {"HPK", "hpk"}, {"ZOO", "zoo"}, {"ARC", "arc"},
                                                   {"PAK", "pak"}};
  for (const auto& [format, target] : kOwn) {
    for (const auto& sample : fs::directory_iterator(samples + "/" + format)) {
      const std::string name = sample.path().filename().string();
      const std::string key = format + "/" + name;
      SCOPED_TRACE(key);
      RemoveAll(At("in"));
      fs::create_directories(At("in"));
      fs::copy_file(sample.path(), At("in/") + name);
      fs::permissions(At("in/") + name, fs::perms::owner_read | fs::perms::owner_write);
      RunResult r = Konvat({name, "zip"});
      const std::string status = StatusFields(r.Output)[At("in/") + name];
      const bool encrypted = name.find("crypt") != std::string::npos;
      if (encrypted) {
        EXPECT_NE(status.rfind("error", 0), std::string::npos) << r.Output;
        EXPECT_NE(r.Output.find("encrypted"), std::string::npos) << r.Output;
        EXPECT_TRUE(Exists(At("in/") + name)) << "an encrypted source stays";
        continue;
      }
      ASSERT_EQ(status, "ok") << r.Output;
      const std::string base = name.substr(0, name.rfind('.'));
      const std::string zip = At("in/") + base + ".ZIP";
      std::map<std::string, std::string> hashes = ZipHashes(zip);
      EXPECT_FALSE(hashes.empty());
      auto notes = expected.find(key);
      if (notes != expected.end()) {
        for (const auto& [member, sha] : notes->second) {
          SCOPED_TRACE(member);
          ASSERT_EQ(hashes.count(member), 1u);
          EXPECT_EQ(hashes.at(member), sha);
        }
      }

      // Back into the sample's own format, and once more to ZIP. An older
      // revision, NAME;N, has no place in UC2's 8.3 names: that conversion
      // fails and its source stays.
      if (format == "UC2" && notes != expected.end() && notes->second.count("REV.TXT;1") != 0) {
        r = Konvat({base + ".ZIP", target});
        const std::string back = StatusFields(r.Output)[zip];
        EXPECT_NE(back, "ok") << r.Output;
        EXPECT_FALSE(back.empty()) << r.Output;
        EXPECT_NE(r.Output.find("REV.TXT;1"), std::string::npos) << r.Output;
        EXPECT_EQ(ZipHashes(zip), hashes);
        continue;
      }
      r = Konvat({base + ".ZIP", target});
      if (format == "SQZ" && StatusFields(r.Output)[zip] == "error 1005") {
        // An SQZ writer stores no comment: the comment the sample brought
        // goes back only with the user's word.
        EXPECT_NE(r.Output.find("-c drops comments"), std::string::npos) << r.Output;
        EXPECT_EQ(ZipHashes(zip), hashes);
        r = Konvat({base + ".ZIP", target, "-c"});
      }
      ASSERT_EQ(StatusFields(r.Output)[zip], "ok") << r.Output;
      std::string upper = target;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      r = Konvat({base + "." + upper, "zip"});
      ASSERT_EQ(StatusFields(r.Output)[At("in/") + base + "." + upper], "ok") << r.Output;
      EXPECT_EQ(ZipHashes(zip), hashes);
    }
  }
}

std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One entry of an archive as 7z lists it (-slt).
struct Listed {
  bool directory = false, link = false;
  std::string size, crc;  // crc in upper-case hex, empty where the archive keeps none
  std::string copy_of;    // a RAR 5 hard link's or file copy's member
};

std::map<std::string, Listed> SevenZipListing(const std::string& archive) {
  RunResult r = RunProgram({"/usr/bin/7z", "l", "-slt", "-p", "--", archive});
  std::map<std::string, Listed> entries;
  std::stringstream in(r.Output);
  std::string line, path;
  bool body = false;
  auto value = [&line](const char* key) -> std::optional<std::string> {
    const std::string prefix = std::string(key) + " = ";
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    return line.substr(prefix.size());
  };
  while (std::getline(in, line)) {
    if (line == "----------") body = true;
    if (!body) continue;
    if (auto v = value("Path")) path = *v;
    if (path.empty()) continue;
    Listed& e = entries[path];
    if (auto v = value("Folder")) e.directory = *v == "+";
    if (auto v = value("Size")) e.size = *v;
    if (auto v = value("CRC")) e.crc = *v;
    // The Unix mode follows the DOS letters: " lrwxr-xr-x" for a link.
    if (auto v = value("Attributes")) e.link = v->find(" l") != std::string::npos;
    for (const char* key : {"Hard Link", "Copy Link"}) {
      if (auto v = value(key); v && !v->empty()) e.copy_of = *v;
    }
  }
  return entries;
}

// What the notes on the field samples say of each: "password", a first
// volume, a self-extracting file, and so on.
std::map<std::string, std::string> FieldNotes(const std::string& samples, const std::string& format) {
  std::map<std::string, std::string> notes;
  std::ifstream in(samples + "/field/SOURCES.md");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells = Cells(line);
    // Cells drops an empty note.
    if ((cells.size() == 10 || cells.size() == 11) && cells[0] == format) notes[cells[1]] = cells.size() == 11 ? cells[10] : "";
  }
  return notes;
}

// The RAR archives of other projects' test suites to ZIP: every whole,
// readable one converts with the entries 7z lists and the data of their
// CRCs (a reference holds its member's data, a link its target; where the
// archive keeps no CRC-32, the data unar extracts), while the encrypted ones
// and single volumes of a set fail with the source kept, as does, where
// unRAR is not installed, what unar cannot extract. Self-extracting
// files and file versions are other work: either they convert whole, or
// the source stays.
TEST_F(SamplesTest, FieldRarArchivesConvertToZip) {
  const std::string samples = KONVAT2_SAMPLES_DIR;
  if (!fs::is_directory(samples + "/field/RAR")) GTEST_SKIP() << "no field samples at " << samples;
  const std::map<std::string, std::string> notes = FieldNotes(samples, "RAR");
  ASSERT_GT(notes.size(), 20u) << "the notes were not read";
  const bool unrar = access("/usr/bin/unrar-nonfree", X_OK) == 0;
  for (const auto& sample : fs::directory_iterator(samples + "/field/RAR")) {
    const std::string name = sample.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_EQ(notes.count(name), 1u) << "a sample without a note";
    const std::string note = notes.at(name);
    const bool refused = note.find("password") != std::string::npos || note.find("volume") != std::string::npos;
    const bool elsewhere = note.find("SFX") != std::string::npos || note.find("versions") != std::string::npos;
    // A short name, so that the log line shows the whole path.
    const std::string source = At("in/S") + sample.path().extension().string();
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    fs::copy_file(sample.path(), source);
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
    RunResult r = Konvat({"S*", "zip"});
    std::string status = StatusFields(r.Output)[source];
    // A packed file comment that no tool here reads is never dropped
    // unread: the source stays, and -c converts it without its comments.
    if (status != "ok" && r.Output.find("cannot read the packed comment") != std::string::npos) {
      EXPECT_TRUE(Exists(source)) << "the source stays";
      EXPECT_FALSE(Exists(At("in/S.ZIP")));
      r = Konvat({"S*", "zip", "-c"});
      status = StatusFields(r.Output)[source];
    }
    // Without unRAR (Debian's non-free unrar), what unar cannot extract
    // either fails as well.
    bool unreadable = false;
    if (!unrar && status != "ok") {
      RemoveAll(At("unar"));
      unreadable = RunProgram({"/usr/bin/unar", "-q", "-D", "-o", At("unar"), sample.path().string()}).ExitCode != 0;
    }
    if (refused || unreadable || (elsewhere && status != "ok")) {
      if (refused) {
        EXPECT_EQ(status.rfind("error", 0), 0u) << r.Output;
      }
      EXPECT_TRUE(Exists(source)) << "the source stays";
      EXPECT_FALSE(Exists(At("in/S.ZIP")));
      continue;
    }
    ASSERT_EQ(status, "ok") << r.Output;
    EXPECT_FALSE(Exists(source));
    const std::string zip = At("in/S.ZIP");
    RemoveAll(At("look"));
    fs::create_directories(At("look"));
    // -V keeps the ";N" of a file version's name.
    ASSERT_EQ(RunProgram({"/usr/bin/unzip", "-qq", "-V", zip, "-d", At("look")}).ExitCode, 0);
    const std::map<std::string, std::string> got = TreeContents(At("look"));
    const std::map<std::string, Listed> listed = SevenZipListing(sample.path().string());
    ASSERT_FALSE(listed.empty());
    std::map<std::string, std::string> unar;  // the second reader, where 7z gives no CRC
    for (const auto& [path, e] : listed) {
      SCOPED_TRACE(path);
      auto it = got.find(path);
      ASSERT_NE(it, got.end()) << "missing from the ZIP archive";
      if (e.directory) {
        EXPECT_EQ(it->second, "d");
        continue;
      }
      const std::string kind = e.link ? "l:" : "f:";
      ASSERT_EQ(it->second.rfind(kind, 0), 0u) << it->second.substr(0, 2);
      const std::string data = it->second.substr(2);
      EXPECT_EQ(std::to_string(data.size()), e.size);
      std::string crc = e.crc;
      if (!e.copy_of.empty()) crc = listed.count(e.copy_of) ? listed.at(e.copy_of).crc : "?";
      if (crc.empty()) {
        if (unar.empty()) {
          RemoveAll(At("unar"));
          ASSERT_EQ(RunProgram({"/usr/bin/unar", "-q", "-D", "-o", At("unar"), sample.path().string()}).ExitCode, 0);
          unar = TreeContents(At("unar"));
        }
        EXPECT_TRUE(unar[path] == it->second) << "the data differs from unar's";
        continue;
      }
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08X", Crc32(data));
      EXPECT_EQ(hex, crc);
    }
    // Nothing else but the directories above the entries.
    for (const auto& [path, value] : got) {
      bool parent = false;
      for (const auto& [other, e] : listed) parent = parent || other.rfind(path + "/", 0) == 0;
      EXPECT_TRUE(listed.count(path) == 1 || (value == "d" && parent)) << path << " is not in the archive";
    }
  }
}

// A tree through each own format and back to ZIP, as a user converts: what
// each format can hold comes back whole (names with a blank and a UTF-8
// character, an empty file, 300 KiB of random bytes, compressible texts and,
// where the format has them, subdirectories).
TEST_F(SamplesTest, TreesRoundTripThroughEveryOwnFormat) {
  const struct {
    const char* format;
    bool subdirectories;
    bool longNames;  // more than 8.3, and a blank
  } kFormats[] = {{"zoo", true, true}, {"pak", true, true}, {"arc", false, true}, {"rar", true, true},
                  {"hyp", true, true}, {"sqz", true, true}, {"hpk", true, true}, {"uc2", true, false}};
  std::string random(300 * 1024, '\0');
  unsigned state = 12345;
  for (char& c : random) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of a text that repeats itself\r\n";
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.format);
    RemoveAll(At("tree"));
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    WriteFile(At("tree/TEXT1.TXT"), text);
    WriteFile(At("tree/TEXT2.TXT"), text.substr(500) + text.substr(0, 500));
    WriteFile(At("tree/EMPTY.DAT"), "");
    WriteFile(At("tree/RANDOM.BIN"), random);
    WriteFile(At("tree/GR\xC3\x9c\xC3\x9f.TXT"), "a UTF-8 name\n");
    if (f.longNames) WriteFile(At("tree/a blank.txt"), "a name with a blank\n");
    if (f.subdirectories) WriteFile(At("tree/SUB/DEEP/C.TXT"), "two levels down\n");
    const auto before = TreeContents(At("tree"));
    Shell("/usr/bin/zip -q -r -y " + Quote(At("in/TREE.ZIP")) + " .", At("tree"));
    RunResult r = Konvat({"TREE.ZIP", f.format});
    ASSERT_EQ(StatusFields(r.Output)[At("in/TREE.ZIP")], "ok") << r.Output;
    std::string upper = f.format;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r = Konvat({"TREE." + upper, "zip"});
    ASSERT_EQ(StatusFields(r.Output)[At("in/TREE.") + upper], "ok") << r.Output;
    RemoveAll(At("look"));
    fs::create_directories(At("look"));
    ASSERT_EQ(RunProgram({"/usr/bin/unzip", "-qq", At("in/TREE.ZIP"), "-d", At("look")}).ExitCode, 0);
    EXPECT_EQ(TreeContents(At("look")), before);
  }
}

}  // namespace
