// Archives of every kind of name (code pages, a UTF-8 flag, Unicode fields,
// UTF-16 headers) convert into another format and back to ZIP with the
// names the name rule gives them; a name a target cannot hold fails the
// conversion with the source kept.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/zip_fixture.h"

namespace fs = std::filesystem;

namespace {

class NamesTest : public InstalledProgramTest {
 protected:
  // The paths in the ZIP that zip made, as unzip gives them.
  std::vector<std::string> ZipPaths(const std::string& zip) {
    RemoveAll(At("look"));
    fs::create_directories(At("look"));
    RunResult r = RunProgram({"/usr/bin/unzip", "-qq", zip, "-d", At("look")});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    std::vector<std::string> paths;
    for (const auto& [path, value] : TreeContents(At("look"))) paths.push_back(value == "d" ? path + "/" : path);
    return paths;
  }
};

TEST_F(NamesTest, EveryKindOfNameConvertsAndComesBack) {
  const std::string samples = KONVAT2_SAMPLES_DIR;
  struct Case {
    const char* name;
    std::string file;  // in the input folder
    std::string bytes;  // its contents; empty: the sample of that name
    const char* via;   // the format in between
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"CP437 of a DOS ZIP", "DOS.ZIP",
       StoredZip({{"\x80\x90/"}, {"\x80\x90/\xA4.txt"}, {"Z\x81rich.txt"}}), "lzh",
       {"Z\u00fcrich.txt", "\u00c7\u00c9/", "\u00c7\u00c9/\u00f1.txt"}},
      {"CP437 into ARC and back", "FLAT.ZIP", StoredZip({{"Z\x81RICH.TXT"}, {"\x9A" "BER.TXT"}}), "arc",
       {"Z\u00fcRICH.TXT", "\u00dc" "BER.TXT"}},
      {"the UTF-8 flag and a Unicode Path field", "WIDE.ZIP",
       StoredZip({{"\xE6\x97\xA5.txt", 0x0014, 0x0800}, {"Gr\x94\xE1" "e", 0x0014, 0, UnicodePath("Gr\x94\xE1" "e", "Gr\u00f6\u00dfe")}}),
       "rar", {"Gr\u00f6\u00dfe", "\u65e5.txt"}},
      {"CP866 bytes of a Unix ZIP, kept", "la_zip_filename_cp866.zip", "", "arj",
       {"\x8F\x90\x88\x82\x85\x92", "\xAF\xE0\xA8\xA2\xA5\xE2"}},
      {"Shift-JIS by the LZH code page header", "la_filename_cp932.lzh", "", "lzh",
       {"\u6f22\u5b57.txt", "\u8868.txt"}},
      {"the LZH UTF-16 headers", "la_filename_utf16.lzh", "", "rar",
       {"\u00dc\u00d6\u00c4\u00fc\u00f6\u00e4/", "\u00dc\u00d6\u00c4\u00fc\u00f6\u00e4/\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc.txt",
        "\u00dc\u00d6\u00c4\u00fc\u00f6\u00e4/\u30c6\u30b9\u30c8.txt", "\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc.txt",
        "\u30c6\u30b9\u30c8/", "\u30c6\u30b9\u30c8/\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc.txt"}},
  };
  std::size_t converted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    if (c.bytes.empty()) {
      const std::string sample = samples + (c.file.find(".lzh") != std::string::npos ? "/field/LZH/" : "/field/ZIP/") + c.file;
      if (!fs::exists(sample)) continue;
      WriteFile(At("in/") + c.file, ReadFile(sample));
    } else {
      WriteFile(At("in/") + c.file, c.bytes);
    }
    const std::string base = c.file.substr(0, c.file.rfind('.'));
    std::string via = c.via;
    for (char& ch : via) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Into the format in between (-f: an LZH into LZH), then into ZIP.
    RunResult r = Konvat({c.file, c.via, "-f"});
    ASSERT_EQ(StatusFields(r.Output)[At("in/") + c.file], "ok") << r.Output;
    r = Konvat({base + "." + via, "zip", "-f"});
    ASSERT_EQ(StatusFields(r.Output)[At("in/") + base + "." + via], "ok") << r.Output;
    EXPECT_EQ(ZipPaths(At("in/") + base + ".ZIP"), c.paths);
    ++converted;
  }
  if (fs::is_directory(samples)) {
    EXPECT_EQ(converted, std::size(cases)) << "a sample is missing";
  }
}

// A name with a character that CP437 lacks does not go into ARC; the
// source stays as it was.
TEST_F(NamesTest, ANameATargetCannotHoldKeepsTheSource) {
  const std::string zip = StoredZip({{"\xE6\x97\xA5.TXT", 0x031E}});
  WriteFile(At("in/JP.ZIP"), zip);
  RunResult r = Konvat({"JP.ZIP", "arc"});
  EXPECT_NE(StatusFields(r.Output)[At("in/JP.ZIP")], "ok") << r.Output;
  EXPECT_NE(r.Output.find("a character without a CP437 byte"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFile(At("in/JP.ZIP")), zip);
  EXPECT_FALSE(Exists(At("in/JP.ARC")));
}

}  // namespace
