// Comments through a conversion: what the source's unpack tells goes to the
// pack and must come back out of the new archive; a target that cannot hold
// one fails before the pack with the source kept; -c drops them; a command
// that does not take part in the exchange carries none.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kFirst = "konvat2 comments 1\n";
// The archive comment "about\n", and "of B" for sub/B.TXT.
const std::string kSourceComments = kFirst + "A 6\nabout\n\nF 9 4\nsub/B.TXTof B\n";

class CommentsTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(At("tmp"));
    WriteFile(At("tree/A.TXT"), "a file\n");
    WriteFile(At("tree/sub/B.TXT"), "another file\n");
    program_ = MakeInstallation(At("inst"), false);
  }
  // The command runs script first and then the shipped one; the script
  // sees the exchange variables and may take them away.
  void Replace(const std::string& command, const std::string& script) {
    const std::string path = At("inst/archivers/" + command);
    if (!Exists(path + ".real")) fs::rename(path, path + ".real");
    WriteFile(path, "#!/bin/sh\n" + script + "exec \"$0.real\" \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  // An unpack that tells comments of its own making (the file at fixture)
  // for the archive SRC.ZIP only, and none for any other.
  void TellSourceComments(const std::string& comments) {
    WriteFile(At("source.cmt"), comments);
    Replace("unzip", "case \"$*\" in *SRC.ZIP*) [ -n \"$KONVAT2_COMMENTS_OUT\" ] && cp " + Quote(At("source.cmt")) +
                         " \"$KONVAT2_COMMENTS_OUT\"; unset KONVAT2_COMMENTS_OUT;; esac\n");
  }
  void MakeSource() {
    RemoveAll(At("in"));
    fs::create_directories(At("in"));
    Shell("/usr/bin/zip -q -r " + Quote(At("in/SRC.ZIP")) + " .", At("tree"));
    source_ = ReadFile(At("in/SRC.ZIP"));
  }
  RunResult Konvat(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, At("in"), {"TMPDIR=" + At("tmp"), "COMSPEC"});
  }
  std::string Field(const RunResult& r) { return StatusFields(r.Output)[At("in/SRC.ZIP")]; }
  // The source alone is left, as it was, and the scratch folder is gone.
  void ExpectSourceKept() {
    EXPECT_EQ(ReadFile(At("in/SRC.ZIP")), source_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(At("in"))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"SRC.ZIP"});
    EXPECT_TRUE(fs::is_empty(At("tmp")));
  }
  std::string program_;
  std::string source_;
};

TEST_F(CommentsTest, ATargetThatHoldsNoneFailsBeforeThePackWithALine) {
  const std::string longName(60, 'n');
  WriteFile(At("tree/" + longName), "long\n");
  const struct {
    const char* name;
    std::string comments;
    std::string line;
  } kCases[] = {
      {"archive comment", kFirst + "A 5\nabout\n", "its archive comment cannot go into HYP: -c drops comments"},
      {"file comment", kFirst + "F 9 4\nsub/B.TXTof B\n",
       "the comment of sub/B.TXT cannot go into HYP: -c drops comments"},
      {"file comment of a long name",
       kFirst + "F 60 1\n" + longName + "x\n",
       "the comment of " + longName.substr(0, 79 - 15 - 38 - 3) + "... cannot go into HYP: -c drops comments"},
  };
  Replace("hyper", "echo packed > " + Quote(At("packer-ran")) + "\n");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TellSourceComments(c.comments);
    MakeSource();
    RunResult r = Konvat({"SRC.ZIP", "hyp"});
    EXPECT_EQ(Field(r), "error 1005") << r.Output;
    EXPECT_NE(r.Output.find("\n" + c.line + "\n"), std::string::npos) << r.Output;
    EXPECT_LE(c.line.size(), 79u);
    ExpectSourceKept();
  }
  EXPECT_FALSE(Exists(At("packer-ran")));
  // The same with jobs: the job's parent writes the line under the job's.
  MakeSource();
  RunResult r = Konvat({"SRC.ZIP", "hyp", "-j2"});
  EXPECT_EQ(Field(r), "error 1005") << r.Output;
  EXPECT_NE(r.Output.find("\n" + kCases[2].line + "\n"), std::string::npos) << r.Output;
  ExpectSourceKept();
  // What the source's unpack wrote is no exchange file: nothing is packed.
  TellSourceComments(kFirst + "A 99\nshort\n");
  MakeSource();
  r = Konvat({"SRC.ZIP", "hyp"});
  EXPECT_EQ(Field(r), "error 1006") << r.Output;
  ExpectSourceKept();
  EXPECT_FALSE(Exists(At("packer-ran")));
}

TEST_F(CommentsTest, DropOptionAndCommandsOutsideTheExchangeConvertWithoutComments) {
  // What the variables were when each command ran.
  const std::string log = At("variables");
  const std::string record = "echo \"$(basename \"$0\") out=${KONVAT2_COMMENTS_OUT-unset} in=${KONVAT2_COMMENTS_IN-unset}\" >> " +
                             Quote(log) + "\n";
  Replace("hyper", record);
  TellSourceComments(kSourceComments);
  Replace("unzip", record);
  MakeSource();
  RunResult r = Konvat({"SRC.ZIP", "hyp", "-c"});
  EXPECT_EQ(Field(r), "ok") << r.Output;
  EXPECT_TRUE(Exists(At("in/SRC.HYP")));
  EXPECT_EQ(ReadFile(log), "unzip out=unset in=unset\nhyper out=unset in=unset\nhyper out=unset in=unset\n");

  // An unpack of the user's that writes no exchange file: its comments are
  // unknown, and the archive converts as it did before comments were kept.
  RemoveAll(At("inst"));
  program_ = MakeInstallation(At("inst"), false);
  Replace("unzip", "unset KONVAT2_COMMENTS_OUT\n");
  MakeSource();
  Shell("printf 'about\\n' | /usr/bin/zip -q -z SRC.ZIP", At("in"));
  r = Konvat({"SRC.ZIP", "hyp"});
  EXPECT_EQ(Field(r), "ok") << r.Output;
  EXPECT_TRUE(Exists(At("in/SRC.HYP")));
  EXPECT_FALSE(Exists(At("in/SRC.ZIP")));
}

// The check's unpack must give back the comments that went into the pack;
// the replacement check unpacks stand for a pack that lost or changed one.
TEST_F(CommentsTest, TheCheckComparesTheCommentsThatCameBack) {
  const struct {
    const char* name;
    std::string back;  // what the check's unpack writes; "-" for no file
    const char* field;
    const char* difference;
  } kCases[] = {
      {"the same", kSourceComments, "ok", ""},
      {"archive comment lost", kFirst + "F 9 4\nsub/B.TXTof B\n", "error 1002", "missing archive comment"},
      {"file comment changed", kFirst + "A 6\nabout\n\nF 9 4\nsub/B.TXTof b\n", "error 1002",
       "changed comment of sub/B.TXT"},
      {"a comment added", kSourceComments + "F 5 1\nA.TXTx\n", "error 1002", "added comment of A.TXT"},
      {"none told", "-", "error 1002", "comments not given back"},
      {"no exchange file", "konvat2 comments 2\n", "error 1002", "unreadable comments"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveAll(At("inst"));
    program_ = MakeInstallation(At("inst"), false);
    TellSourceComments(kSourceComments);
    // What the pack was given, and what the check's unpack tells.
    Replace("arj", "cp \"$KONVAT2_COMMENTS_IN\" " + Quote(At("given")) + "\n");
    WriteFile(At("back.cmt"), c.back);
    Replace("unarj2", std::string(c.back == "-" ? "" : "cp " + Quote(At("back.cmt")) + " \"$KONVAT2_COMMENTS_OUT\"\n") +
                          "unset KONVAT2_COMMENTS_OUT\n");
    MakeSource();
    RunResult r = Konvat({"SRC.ZIP", "arj"});
    EXPECT_EQ(ReadFile(At("given")), kSourceComments);
    if (std::string(c.field) == "ok") {
      EXPECT_EQ(Field(r), "ok") << r.Output;
      EXPECT_TRUE(Exists(At("in/SRC.ARJ")));
      continue;
    }
    const std::string shown = Field(r);
    EXPECT_FALSE(shown.empty()) << r.Output;
    EXPECT_EQ(std::string(c.difference).substr(0, shown.size()), shown) << r.Output;
    EXPECT_NE(r.Output.find(std::string("\n") + c.field), std::string::npos) << r.Output;
    ExpectSourceKept();
  }
}

// Whether the installed unpack command tells the comments of archive.
bool TellsComments(const std::string& installation, const std::string& command, const std::string& archive,
                   const std::string& scratch) {
  const std::string out = scratch + "/probe.cmt";
  RemoveAll(scratch + "/probe");
  fs::create_directories(scratch + "/probe");
  RunProgram({installation + "/archivers/" + command, command == "unzip" ? "-o" : "x", archive}, scratch + "/probe",
             {std::string("KONVAT2_COMMENTS_OUT=") + out});
  RemoveAll(scratch + "/probe");
  const bool told = Exists(out);
  RemoveAll(out);
  return told;
}

// zipnote's listing by member, in any order: each name with the comment
// below it, and "" for the archive comment.
std::map<std::string, std::string> ZipNotes(const std::string& zip) {
  const std::string text = RunProgram({"/usr/bin/zipnote", zip}).Output;
  const std::string below = "@ (zip file comment below this line)\n";
  std::map<std::string, std::string> notes;
  std::size_t at = 0, end = text.find(below);
  if (end == std::string::npos) return notes;
  notes[""] = text.substr(end + below.size());
  while (at < end) {
    std::size_t line = text.find('\n', at);
    std::string name = text.substr(at + 2, line - at - 2);
    std::size_t close = text.find("@ (comment above this line)\n", line + 1);
    if (close == std::string::npos || close > end) break;
    notes[name] = text.substr(line + 1, close - line - 1);
    at = close + 28;
  }
  return notes;
}

// Through the real commands: comments made with zip and zipnote go into ARJ
// and come back into ZIP as they were.
TEST_F(CommentsTest, ZipToArjAndBackKeepsThem) {
  MakeSource();
  const std::string notes =
      "@ A.TXT\nthe comment of A\n@ (comment above this line)\n@ sub/\n@ (comment above this line)\n"
      "@ sub/B.TXT\nof B,\nin two lines\n@ (comment above this line)\n"
      "@ (zip file comment below this line)\nthe archive comment\n";
  WriteFile(At("notes"), notes);
  Shell("/usr/bin/zipnote -w SRC.ZIP < " + Quote(At("notes")), At("in"));
  const std::string made = RunProgram({"/usr/bin/zipnote", At("in/SRC.ZIP")}).Output;
  ASSERT_NE(made.find("in two lines"), std::string::npos) << made;
  Shell("/usr/bin/arj a -y -+ " + Quote(At("probe.arj")) + " A.TXT >/dev/null", At("tree"));
  if (!TellsComments(At("inst"), "unzip", At("in/SRC.ZIP"), Scratch()) ||
      !TellsComments(At("inst"), "unarj2", At("probe.arj"), Scratch())) {
    GTEST_SKIP() << "the unzip and unarj2 commands tell no comments";
  }
  // A pack that drops the comments is caught by the check.
  Replace("arj", "unset KONVAT2_COMMENTS_IN\n");
  source_ = ReadFile(At("in/SRC.ZIP"));
  RunResult dropped = Konvat({"SRC.ZIP", "arj"});
  // The difference is written from the status field on, wrapped at the screen's edge.
  const std::string shown = Field(dropped);
  EXPECT_FALSE(shown.empty()) << dropped.Output;
  EXPECT_EQ(std::string("missing archive comment").substr(0, shown.size()), shown) << dropped.Output;
  EXPECT_NE(dropped.Output.find("\nerror 1002"), std::string::npos) << dropped.Output;
  ExpectSourceKept();
  fs::rename(At("inst/archivers/arj.real"), At("inst/archivers/arj"));
  std::vector<std::string> sources = {At("in/SRC.ZIP")};
  const std::string sample = std::string(KONVAT2_SAMPLES_DIR) + "/field/ZIP/la_zip_comment_stored_1.zip";
  if (Exists(sample)) {
    fs::copy_file(sample, At("in/SAMPLE.ZIP"));
    // A read-only source would be passed over.
    fs::permissions(At("in/SAMPLE.ZIP"), fs::perms::owner_read | fs::perms::owner_write);
    sources.push_back(At("in/SAMPLE.ZIP"));
  }
  std::vector<std::map<std::string, std::string>> before;
  for (const std::string& zip : sources) before.push_back(ZipNotes(zip));
  EXPECT_EQ(before[0]["sub/B.TXT"], "of B,\nin two lines\n");
  RunResult r = Konvat({"*.ZIP", "arj"});
  for (const std::string& zip : sources) EXPECT_EQ(StatusFields(r.Output)[zip], "ok") << r.Output;
  const std::string listing = RunProgram({"/usr/bin/arj", "v", "-+", At("in/SRC.ARJ")}).Output;
  EXPECT_NE(listing.find("the archive comment"), std::string::npos) << listing;
  EXPECT_NE(listing.find("in two lines"), std::string::npos) << listing;
  r = Konvat({"*.ARJ", "zip"});
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i]);
    const std::string arj = sources[i].substr(0, sources[i].size() - 3) + "ARJ";
    EXPECT_EQ(StatusFields(r.Output)[arj], "ok") << r.Output;
    EXPECT_EQ(ZipNotes(sources[i]), before[i]);
  }
}

}  // namespace
