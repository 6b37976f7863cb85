// LZH archives from many archivers and systems (the field samples) into ZIP:
// each sound one converts with the contents lhasa gives, where lhasa reads
// it right; the damaged, cut and unreadable ones fail with their sources
// kept.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

const char* const kGpl = "f:8177f97513213526df2cf6184d8ff986c675afb514d4e68a404010521b880643";

class LzhFieldTest : public InstalledProgramTest {
 protected:
  // Every entry below dir, its path in lower case (lhasa lowers the names
  // of DOS archivers; konvat2 keeps them): "d", "l:" + target, "f:" + SHA-256.
  std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& [path, value] : TreeContents(dir)) {
      std::string lower = path;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value.rfind("f:", 0) == 0) {
        RunResult sum = RunProgram({"sha256sum", dir + "/" + path});
        tree[lower] = "f:" + sum.Output.substr(0, 64);
      } else {
        tree[lower] = value;
      }
    }
    return tree;
  }
};

TEST_F(LzhFieldTest, EverySoundArchiveConvertsToZip) {
  const std::string samples = std::string(KONVAT2_SAMPLES_DIR) + "/field/LZH";
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples folder at " << samples;
  if (!fs::exists("/usr/bin/lhasa")) GTEST_SKIP() << "lhasa is not installed";
  // What must fail, and the line that says why.
  const std::map<std::string, std::string> kFailing = {
      {"regression_truncated.lzh", "truncated LZH member data"},
      {"unlha32_lh2.lzh", "unsupported LZH method -lh2-"},
      {"unlha32_lh3.lzh", "unsupported LZH method -lh3-"},
      {"la_withjunk.lzh", "14 bytes at offset 420 are not part of the archive"},
  };
  // 4.7 GB of zeros: the reader's own test decodes it.
  const std::set<std::string> kSkipped = {"morphos_h2_huge.lzh"};
  // Where lhasa reads less or otherwise than the archive holds, the entries
  // that differ: "" where lhasa's entry is wrong, "=PATH" for the contents
  // lhasa gave another path.
  const std::map<std::string, std::map<std::string, std::string>> kCorrections = {
      // lhasa stops at the first directory entry of Amiga LhA.
      {"amiga122_lh0_dirs_bug.lzh",
       {{"maindir/02_emptydir", "d"},
        {"maindir/03_dir", "d"},
        {"maindir/03_dir/file01.txt", "=maindir/00_file.txt"},
        {"maindir/04_file.txt", "=maindir/00_file.txt"}}},
      // lhasa writes the directory's extended attributes as a file "subdir"
      // and then fails.
      {"lh2_222_easubdir.lzh",
       {{"subdir", "d"},
        {"subdir/subdir2", "d"},
        {"subdir/subdir2/hello.txt", "f:0d74c782a0fd750336d9703eb9995985255bb5dd383c28d1828a6379a5418e4e"},
        {"apply-ea.cmd", "f:adefe51df25fac42bc35fb8c07c8121b97b5f2b89741499178d535eb64f680e9"}}},
      // LHARK's own "-lh7-", which lhasa decodes as the standard one.
      {"lhark04d_lh7.lzh", {{"gpl-2", kGpl}}},
      // The member as stored, a MacBinary file (its CRC checks); lhasa
      // gives the data fork alone.
      {"maclha_l2_full_subdir.lzh",
       {{"untitled/subdir/subdir2/hello.txt", "f:0c5c76c4ab0b88815f3b77ac9e8fac869afbcd966fcd5aabe7c89b5cc303c2b0"}}},
      // Names by their code page header and UTF-16 headers; lhasa writes the
      // byte names as they are.
      {"la_filename_cp932.lzh",
       {{"\x8a\xbf\x8e\x9a.txt", ""},
        {"\x95\\.txt", ""},
        {"\u6f22\u5b57.txt", "=\x8a\xbf\x8e\x9a.txt"},
        // Its hash written out: sha256sum escapes the output line of a name
        // with a "\\".
        {"\u8868.txt", "f:a330395cc0a53ad1207736546afff4735940937564bbf75ce1edad40780d9139"}}},
      {"la_filename_utf16.lzh",
       {{"______", ""},
        {"______.txt", ""},
        {"______/______.txt", ""},
        {"______/\x83" "e\x83x\x83g.txt", ""},
        {"\x83" "e\x83x\x83g", ""},
        {"\x83" "e\x83x\x83g/______.txt", ""},
        {"\u00dc\u00d6\u00c4\u00fc\u00f6\u00e4", "d"},
        {"\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc.txt", "=______.txt"},
        {"\u00dc\u00d6\u00c4\u00fc\u00f6\u00e4/\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc.txt", "=______/______.txt"},
        {"\u00dc\u00d6\u00c4\u00fc\u00f6\u00e4/\u30c6\u30b9\u30c8.txt", "=______/\x83" "e\x83x\x83g.txt"},
        {"\u30c6\u30b9\u30c8", "d"},
        {"\u30c6\u30b9\u30c8/\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc.txt", "=\x83" "e\x83x\x83g/______.txt"}}},
      // ".." parts are dropped, as for every format; lhasa resolves them.
      {"regression_dotdot.lzh", {{"evil2.txt", ""}, {"foo", "d"}, {"foo/evil2.txt", "=evil2.txt"}}},
  };
  int converted = 0, failed = 0;
  for (const auto& sample : fs::directory_iterator(samples)) {
    const std::string name = sample.path().filename().string();
    if (kSkipped.count(name)) continue;
    SCOPED_TRACE(name);
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    fs::copy_file(sample.path(), At("in/") + name);
    fs::permissions(At("in/") + name, fs::perms::owner_read | fs::perms::owner_write);
    const std::string original = ReadFile(At("in/") + name);
    RunResult r = Konvat({name, "zip"});
    const std::string status = StatusFields(r.Output)[At("in/") + name];
    const std::string extension = name.substr(name.rfind('.') + 1);
    // Self-extractors are not found by their first bytes.
    const bool program = extension == "exe" || extension == "com" || extension == "run" || extension == "tos" ||
                         extension == "x";
    auto failing = kFailing.find(name);
    if (program || failing != kFailing.end()) {
      EXPECT_NE(status, "ok") << r.Output;
      EXPECT_EQ(ReadFile(At("in/") + name), original) << "the source stays as it was";
      if (failing != kFailing.end()) {
        EXPECT_NE(r.Output.find(failing->second), std::string::npos) << r.Output;
        ++failed;
      }
      continue;
    }
    ASSERT_EQ(status, "ok") << r.Output;
    ++converted;
    const std::string zip = At("in/") + name.substr(0, name.rfind('.')) + ".ZIP";
    RemoveAll(At("got"));
    fs::create_directories(At("got"));
    ASSERT_EQ(RunProgram({"/usr/bin/unzip", "-qq", zip, "-d", At("got")}).ExitCode, 0);
    RemoveAll(At("lhasa"));
    fs::create_directories(At("lhasa"));
    RunProgram({"/usr/bin/lhasa", "xq", sample.path().string()}, At("lhasa"));
    std::map<std::string, std::string> expected = Tree(At("lhasa"));
    auto corrections = kCorrections.find(name);
    if (corrections != kCorrections.end()) {
      const std::map<std::string, std::string> lhasa = expected;
      for (const auto& [path, value] : corrections->second) {
        if (value.empty()) {
          expected.erase(path);
        } else if (value[0] == '=') {
          expected[path] = lhasa.at(value.substr(1));
        } else {
          expected[path] = value;
        }
      }
    }
    EXPECT_EQ(Tree(At("got")), expected);
  }
  EXPECT_EQ(converted, 43);
  EXPECT_EQ(failed, static_cast<int>(kFailing.size()));
}

}  // namespace
