// The archivers' command templates: the substitution rule with its bounds,
// the quoting for sh, and the commands of every row, down to what a real
// child receives as its arguments.
#include "formats/archiver_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// Checks the command building from its smallest step up to its effect. Tables of cases first
// compare one substitution, then complete commands and then the quoting with exact expected text;
// separate tests take paths long enough to reach the 99-character and 255-byte limits and compare
// the cut command with its uncut form. The last test hands the commands to a real sh, where a
// recorder under the archivers' names writes down its arguments, so that the quoting is judged by
// what a program receives.
struct SubstituteCase {
  const char* name;
  std::string text;
  const char* placeholder;
  std::string value;
  std::string expected;
};

TEST(SubstitutePlaceholderTest, ReplacesTheFirstOccurrenceWithinItsBounds) {
  // One string on each side of the limit for text kept behind a placeholder.
  const std::string x99(99, 'x');
  const std::string x100(100, 'x');
  // The long-value case adds up to 150 + 100 + 1 = 251 bytes, so its "!" survives: the value does
  // not use up the 99. In "ab%acd" the result would be 2 + 255 + 2 = 259 bytes, so the cut leaves
  // 253 of the value and drops "cd".
  const SubstituteCase cases[] = {
      {"absent placeholder leaves the text", "unzip -o", "%a", "A", "unzip -o"},
      {"only the first occurrence", "%a and %a", "%a", "V", "V and %a"},
      {"capital %A is another text", "x %A %F %R", "%a", "V", "x %A %F %R"},
      {"capital %F", "x %F", "%f", "V", "x %F"},
      {"capital %R", "x %R", "%r", "V", "x %R"},
      {"bytes compared exactly, no partial match", "% a %", "%a", "V", "% a %"},
      {"empty value", "a %r b", "%r", "", "a  b"},
      {"placeholder at the end", "dwc mnwz * %r", "%r", "/s", "dwc mnwz * /s"},
      {"99 characters after it are kept", "%a" + x99, "%a", "V", "V" + x99},
      {"the 100th character after it is dropped", "%a" + x100 + "END", "%a", "V", "V" + x99},
      {"a long value does not count towards the 99", std::string(150, 'p') + "%r!", "%r",
       std::string(100, 'v'), (std::string(150, 'p') + std::string(100, 'v') + "!").substr(0, 255)},
      {"cut to 255 bytes", "ab%acd", "%a", std::string(255, 'v'), "ab" + std::string(253, 'v')},
      {"exactly 255 bytes stay", "%a", "%a", std::string(255, 'v'), std::string(255, 'v')},
  };
  for (const SubstituteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubstitutePlaceholder(c.text, c.placeholder, c.value).Str(), c.expected);
  }
}

// The pack field chooses between the two expansions; recurse has no effect on an unpack case,
// since that expansion takes no such argument.
struct CommandCase {
  const char* name;
  bool pack;
  ArchiveType type;
  const char* archive;
  const char* files;
  bool recurse;
  const char* expected;
};

// The worked examples with Linux paths, where "*" is quoted for sh, and the
// commands of the rows the examples leave out.
TEST(ExpandCommandTest, GivesTheCommandOfEveryRow) {
  // Blanks count in the expected text. An empty switch leaves the template's blanks around it,
  // hence two in "-S  /a" and one at the end of the HYP command. ARJ's unpack template has no
  // "%f", so its file list disappears.
  const CommandCase cases[] = {
      {"ZIP unpack", false, kZip, "/in/OLD.ZIP", "*", false, "unzip -o /in/OLD.ZIP '*'"},
      {"ARJ unpack takes no file list", false, kArj, "/in/OLD.ARJ", "*", false, "unarj2 x /in/OLD.ARJ"},
      {"ZIP pack, recurse", true, kZip, "/out/NEW", "*", true, "zip -m -S -r /out/NEW '*'"},
      {"LZH pack, recurse: switch inside a word", true, kLzh, "/out/NEW", "*", true,
       "lh a /sasoe /out/NEW '*'"},
      {"ZOO pack, recurse: empty switch", true, kZoo, "/out/NEW", "*", true, "zoo ahMq /out/NEW '*'"},
      {"HPK pack, recurse: two switches", true, kHpk, "/out/NEW", "*", true,
       "hpack A -K -A -D -R /out/NEW '*'"},
      {"DWC pack, recurse: switch joined to the list", true, kDwc, "/out/NEW", "*", true,
       "dwc mnwz /out/NEW '*'/s"},
      {"ARC pack, no recursion: the word mnw", true, kArc, "/out/NEW", "*", false, "arc2 mnw /out/NEW '*'"},
      {"HYP pack, no recursion: ends in a blank", true, kHyp, "/out/NEW", "*", false,
       "hyper -m /out/NEW '*' "},
      {"a DOS path is quoted for its backslashes", false, kZip, "C:\\IN\\OLD.ZIP", "*", false,
       "unzip -o 'C:\\IN\\OLD.ZIP' '*'"},
      {"a plain file list stays unquoted", false, kZip, "/in/OLD.ZIP", "README", false,
       "unzip -o /in/OLD.ZIP README"},
      {"LZH unpack", false, kLzh, "/a", "*", false, "lh x /m /a '*'"},
      {"HYP unpack", false, kHyp, "/a", "*", false, "hyper -xo /a '*'"},
      {"ARC unpack", false, kArc, "/a", "*", false, "arc2 -x /a '*'"},
      {"RAR unpack", false, kRar, "/a", "*", false, "rar x -std -c- -o- /a '*'"},
      {"UC2 unpack", false, kUc2, "/a", "*", false, "uc2 x -S -F /a '*'"},
      {"ZOO unpack", false, kZoo, "/a", "*", false, "zoo x:O// /a '*'"},
      {"SQZ unpack", false, kSqz, "/a", "*", false, "sqz x /o1 /a '*'"},
      {"HPK unpack", false, kHpk, "/a", "*", false, "hpack x -r /a '*'"},
      {"PAK unpack", false, kPak, "/a", "*", false, "pak e /i /a '*'"},
      {"DWC unpack", false, kDwc, "/a", "*", false, "dwc x /a '*'"},
      {"ARJ pack", true, kArj, "/a", "*", true, "arj m -r -jm -a1 -+ /a '*'"},
      {"HYP pack, recurse", true, kHyp, "/a", "*", true, "hyper -m /a '*' -r"},
      {"ARC pack, recurse", true, kArc, "/a", "*", true, "arc2 mznw /a '*'"},
      {"RAR pack", true, kRar, "/a", "*", true, "rar m -std -m5 -r /a '*'"},
      {"UC2 pack", true, kUc2, "/a", "*", true, "uc2 A -M -S /a '*'"},
      {"SQZ pack", true, kSqz, "/a", "*", true, "sqz a -s /a '*'"},
      {"PAK pack", true, kPak, "/a", "*", true, "pak m /I /a '*'"},
      {"ZIP pack, no recursion", true, kZip, "/a", "*", false, "zip -m -S  /a '*'"},
      {"DWC pack, no recursion", true, kDwc, "/a", "*", false, "dwc mnwz /a '*'"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = c.pack ? ExpandPackCommand(c.type, c.archive, c.files, c.recurse).Str()
                             : ExpandUnpackCommand(c.type, c.archive, c.files).Str();
    EXPECT_EQ(got, c.expected);
    // The uncut form must match as well: these commands stay far below both limits, so a
    // difference would mean that the two forms expand differently.
    std::string uncut = c.pack ? ExpandPackCommandUncut(c.type, c.archive, c.files, c.recurse)
                               : ExpandUnpackCommandUncut(c.type, c.archive, c.files);
    EXPECT_EQ(uncut, c.expected) << "nothing was cut, so both forms agree";
  }
}

TEST(ExpandCommandTest, ThePackSwitchStepKeepsOnly99CharactersBehindIt) {
  // "/" and 99 more: a path of 100 characters that needs no quotes.
  const std::string path = "/" + std::string(99, 'p');
  // The steps run in the order "%a", "%f", "%r", so the path and the list already stand behind
  // "%r" when it is replaced. That tail is 1 + 100 + 4 = 105 characters; the 99 kept are the blank
  // and 98 of the path, which loses the path's end and the whole list.
  BoundedString<255> command = ExpandPackCommand(kZip, path, "*", true);
  EXPECT_EQ(command.Str(), "zip -m -S -r " + path.substr(0, 98));
  EXPECT_EQ(ExpandPackCommandUncut(kZip, path, "*", true), "zip -m -S -r " + path + " '*'");
}

TEST(ExpandCommandTest, TheBoundOf255BytesCanDropTheFileList) {
  // A path of 250 characters behind the 9 of "unzip -o " makes 259, so the cut falls inside the
  // path after 246 of them. The template's "%f" is cut off in that same step, and the file-list
  // step then finds nothing to replace.
  const std::string path = "/" + std::string(249, 'p');
  BoundedString<255> command = ExpandUnpackCommand(kZip, path, "*");
  EXPECT_EQ(command.Str(), "unzip -o " + path.substr(0, 246));
  EXPECT_EQ(ExpandUnpackCommandUncut(kZip, path, "*"), "unzip -o " + path + " '*'");
}

TEST(ExpandCommandTest, AValueNeverSuppliesAPlaceholderToALaterStep) {
  // Were "%f" in the path found by the file-list step, the list would land
  // inside the path and the template's own "%f" would stay.
  EXPECT_EQ(ExpandUnpackCommand(kZip, "/in/a%fb.zip", "*").Str(), "unzip -o '/in/a%''fb.zip' '*'");
  // In this template "%r" stands last, so a "%r" in the path would be found first and take the
  // switch. The quotes put between "%" and "r" prevent the match, and sh joins the two pieces
  // again.
  EXPECT_EQ(ExpandPackCommand(kHyp, "/out/x%r", "*", true).Str(), "hyper -m '/out/x%''r' '*' -r");
  // Both values look like placeholders here; each must come out as quoted text, with the switch
  // still landing in its own place.
  EXPECT_EQ(ExpandPackCommand(kZip, "/out/%a", "%f", true).Str(), "zip -m -S -r '/out/%''a' '%''f'");
}

struct QuoteCase {
  const char* name;
  std::string value;
  std::string expected;
};

TEST(QuoteArgumentTest, QuotesWhatShWouldTakeApart) {
  // The expected text is what sh reads, not what the program gets. For "it's" the quote is closed,
  // an escaped quote is added and the quote is opened again. "100%" ends in an extra empty pair,
  // because a "%" closes and reopens the quotes even when nothing follows. The empty value needs
  // its two quotes, or the argument would vanish.
  const QuoteCase cases[] = {
      {"plain name", "OLD.ZIP", "OLD.ZIP"},
      {"path with harmless punctuation", "/in/a-b_c.d,e:f@g+h=i", "/in/a-b_c.d,e:f@g+h=i"},
      {"leading dash means nothing to sh", "-x.zip", "-x.zip"},
      {"empty value", "", "''"},
      {"blank", "my file.zip", "'my file.zip'"},
      {"single quote", "it's", "'it'\\''s'"},
      {"only quotes", "''", "''\\'''\\'''"},
      {"asterisk", "*", "'*'"},
      {"percent kept apart from its letter", "a%fb", "'a%''fb'"},
      {"percent at the end", "100%", "'100%'''"},
      {"byte above 0x7F", "\x84.zip", "'\x84.zip'"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteArgument(c.value), c.expected);
  }
  // The single quote and "%" are left out because they change the quoted text itself; the table
  // above covers them. The characters here just need quotes around the value.
  for (char special : std::string("*?[]\"\\$`;&|<>(){}~#!^ \t\n")) {
    SCOPED_TRACE(std::string("special character ") + special);
    std::string value = std::string("a") + special + "b";
    EXPECT_EQ(QuoteArgument(value), "'" + value + "'");
  }
}

class ExpandCommandChildTest : public ScratchTest {};

// What the archiver receives, not only how the command reads: sh runs each
// command and the recorder, installed as the template's program, writes
// down its arguments.
TEST_F(ExpandCommandChildTest, EachPathReachesTheArchiverAsOneArgumentUnchanged) {
  const std::string bin = At("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string recorder = std::string(KONVAT2_TEST_TOOLS_DIR) + "/argv_recorder";
  // These are the first words of the templates used below: ZIP unpack, HYP pack and DWC pack.
  for (const char* name : {"unzip", "hyper", "dwc"}) {
    ASSERT_EQ(symlink(recorder.c_str(), (bin + "/" + name).c_str()), 0);
  }
  const std::string record = At("record");
  // The bin folder comes first in PATH, so that the recorder's link is found before an installed
  // unzip.
  const std::vector<std::string> env = {"PATH=" + bin + ":/usr/bin:/bin", "KONVAT2_RECORD=" + record,
                                        "KONVAT2_RECORD_EXIT"};

  // Names that sh would expand, split, redirect or treat as a comment if they were not quoted,
  // along with placeholders, quotes, an empty name, high bytes and repeated blanks.
  const std::string values[] = {
      "plain.zip", "my file.zip", "it's.zip", "say \"hi\".zip", "$HOME.zip", "`id`.zip",
      "$(id).zip", "a;b.zip", "a&b.zip", "a|b.zip", "a\nb.zip", "-x.zip", "a\tb.zip",
      "~root", "#c.zip", "!x.zip", "a\\b.zip", "*.zip", "{a,b}.zip", "<in>.zip",
      "%a%f%r.zip", "'", "", "\x84\x94.zip", "  two  blanks  "};
  for (const std::string& value : values) {
    SCOPED_TRACE("value [" + value + "]");
    // The four runs for a value share one record; entries left from the previous value would upset
    // the count below. On the first pass there is no file yet, and the failed removal does not
    // matter.
    std::remove(record.c_str());
    struct Expected {
      std::string command;
      std::vector<std::string> argv;
    };
    const Expected expectations[] = {
        {ExpandUnpackCommand(kZip, value, "*").Str(), {"unzip", "-o", value, "*"}},
        {ExpandUnpackCommand(kZip, "/in/a.zip", value).Str(), {"unzip", "-o", "/in/a.zip", value}},
        {ExpandPackCommand(kHyp, value, "*", true).Str(), {"hyper", "-m", value, "*", "-r"}},
        {ExpandPackCommand(kDwc, value, "*.*", true).Str(), {"dwc", "mnwz", value, "*.*/s"}},
    };
    for (const Expected& e : expectations) {
      RunResult result = RunProgram({"/bin/sh", "-c", e.command}, Scratch(), env);
      EXPECT_EQ(result.ExitCode, 0) << e.command << "\n" << result.Output;
    }
    std::vector<RecordedRun> runs = ReadRecordedRuns(record);
    // Must stop the test on a mismatch, because the loop pairs runs and expectations by index, in
    // the order in which they were run.
    ASSERT_EQ(runs.size(), std::size(expectations));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].Argv, expectations[i].argv) << expectations[i].command;
    }
  }
}

}  // namespace
