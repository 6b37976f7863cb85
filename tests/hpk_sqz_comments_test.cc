// The hpack and sqz commands hand the comments they find to konvat2 and
// store the ones it gives them, through the exchange files named in the
// environment; what a format cannot hold fails the pack.
#include <string>

#include "tests/test_support.h"

namespace {

const std::string kArchivers = KONVAT2_BUILD_DIR "/archivers";
const std::string kSamples = KONVAT2_SAMPLES_DIR;

// The exchange file for an archive comment and file comments (sorted by
// name), in the commands' own form.
std::string Exchange(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string text = "konvat2 comments 1\n";
  if (!archive.empty()) text += "A " + std::to_string(archive.size()) + "\n" + archive + "\n";
  for (const auto& [name, comment] : files) {
    text += "F " + std::to_string(name.size()) + " " + std::to_string(comment.size()) + "\n" + name + comment + "\n";
  }
  return text;
}

class CommandComments : public ScratchTest {
 protected:
  RunResult Run(const std::string& command, const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env) {
    std::vector<std::string> argv = {kArchivers + "/" + command};
    argv.insert(argv.end(), args.begin(), args.end());
    WriteFile(cwd + "/.keep", "");
    RemoveAll(cwd + "/.keep");
    return RunProgram(argv, cwd, env);
  }
};

TEST_F(CommandComments, HpkCommentsGoOutAndComeBack) {
  const std::string sample = kSamples + "/HPK/comment.hpk";
  if (!Exists(sample)) GTEST_SKIP() << "samples missing";
  RunResult r = Run("hpack", {"x", sample}, At("sample"), {"KONVAT2_COMMENTS_OUT=" + At("sample.comments")});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::string comment = ReadFile(At("sample.comments"));
  EXPECT_EQ(comment.rfind("konvat2 comments 1\nA 195\nThis archive was made with HPACK 0.79", 0), 0u) << comment;

  // Stored by the pack, found again by the unpack: the archive's, a file's
  // and a directory's.
  WriteFile(At("in/Sub/A.TXT"), "a file with a comment\n");
  WriteFile(At("in/B.TXT"), "one without\n");
  const std::string given = Exchange("two\r\nlines\x1A", {{"Sub", "of the folder"}, {"Sub/A.TXT", "of A"}});
  WriteFile(At("in.comments"), given);
  r = Run("hpack", {"a", "-R", At("NEW"), "Sub", "B.TXT"}, At("in"), {"KONVAT2_COMMENTS_IN=" + At("in.comments")});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  r = Run("hpack", {"x", At("NEW.HPK")}, At("out"), {"KONVAT2_COMMENTS_OUT=" + At("out.comments")});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(ReadFile(At("out.comments")), given);
  EXPECT_EQ(ReadFile(At("out/Sub/A.TXT")), "a file with a comment\n");

  // Without comments to store, the unpack still says it looked.
  r = Run("hpack", {"a", At("PLAIN"), "B.TXT"}, At("in"), {});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  r = Run("hpack", {"x", At("PLAIN.HPK")}, At("plain"), {"KONVAT2_COMMENTS_OUT=" + At("plain.comments")});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(ReadFile(At("plain.comments")), Exchange("", {}));
}

TEST_F(CommandComments, SqzGivesItsCommentAndRefusesToStoreOne) {
  const std::string sample = kSamples + "/SQZ/sqz1083_comment.sqz";
  if (!Exists(sample)) GTEST_SKIP() << "samples missing";
  RunResult r = Run("sqz", {"x", sample}, At("sample"), {"KONVAT2_COMMENTS_OUT=" + At("sample.comments")});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(ReadFile(At("sample.comments")),
            Exchange("konvat2 test archive comment.\nSecond line of the comment.\n", {}));

  WriteFile(At("in/A.TXT"), "a\n");
  const struct {
    const char* name;
    std::string comments;
    const char* why;
  } cases[] = {
      {"archive comment", Exchange("hello", {}), "SQZ cannot hold the archive comment\n"},
      {"file comment", Exchange("", {{"A.TXT", "of A"}}), "SQZ cannot hold the comment of A.TXT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(At("in.comments"), c.comments);
    r = Run("sqz", {"a", At("NEW"), "A.TXT"}, At("in"), {"KONVAT2_COMMENTS_IN=" + At("in.comments")});
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_EQ(r.Output, "sqz: cannot create " + At("NEW.SQZ") + ": " + c.why);
    EXPECT_FALSE(Exists(At("NEW.SQZ")));
    EXPECT_TRUE(Exists(At("in/A.TXT")));
  }
}

}  // namespace
