// The screen on a real terminal: the console demo and konvat2 itself run in
// tmux at 80x25 and the screen is read back; and the same programs writing
// into a pipe or a file give plain lines without escape sequences.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/settings.h"
#include "tests/test_support.h"

namespace {

// What the shell prints when the program has ended; no temporary name
// holds "<" or ">".
const std::string kDone = "<<done>>";
const std::string kDemo = std::string(KONVAT2_TEST_TOOLS_DIR) + "/console_demo";

std::string Repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string kRule = Repeat("\u2500", 79);
const std::string kTitleRow = "\u2500\u2500\u2500\u2524konvat to ZIP\u251C" + Repeat("\u2500", 61);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A log line with an ASCII path, as the status words leave it.
std::string LogLine(const std::string& path, const std::string& status) {
  return " Processing " + path + " " + std::string(53 - 1 - path.size(), '.') + " " + status;
}

// One cell read back from the terminal: its character and its SGR colours
// (-1 where the terminal's default stands).
struct Cell {
  std::string Text;
  int Foreground = -1;
  int Background = -1;
};

// Reads the rows of capture-pane -e: characters with the SGR state that
// stands when they come. The state carries over from one row to the next.
std::vector<std::vector<Cell>> ParseColouredRows(const std::string& capture) {
  std::vector<std::vector<Cell>> rows(1);
  int foreground = -1, background = -1;
  for (std::size_t i = 0; i < capture.size();) {
    unsigned char c = static_cast<unsigned char>(capture[i]);
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == 0x1B && i + 1 < capture.size() && capture[i + 1] == '[') {
      std::size_t end = capture.find_first_of("ABCDEFGHJKSTfmr", i + 2);
      if (end == std::string::npos) break;
      if (capture[end] == 'm') {
        std::vector<int> params;
        std::string digits;
        for (std::size_t j = i + 2; j <= end; ++j) {
          if (capture[j] == ';' || j == end) {
            params.push_back(digits.empty() ? 0 : std::stoi(digits));
            digits.clear();
          } else {
            digits += capture[j];
          }
        }
        for (std::size_t k = 0; k < params.size(); ++k) {
          int p = params[k];
          if (p == 0) {
            foreground = background = -1;
          } else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97)) {
            foreground = p;
          } else if (p == 39) {
            foreground = -1;
          } else if ((p >= 40 && p <= 47) || (p >= 100 && p <= 107)) {
            background = p;
          } else if (p == 49) {
            background = -1;
          } else if ((p == 38 || p == 48) && k + 2 < params.size() && params[k + 1] == 5) {
            (p == 38 ? foreground : background) = 1000 + params[k + 2];
            k += 2;
          }
        }
      }
      i = end + 1;
    } else {
      std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      rows.back().push_back(Cell{capture.substr(i, length), foreground, background});
      i += length;
    }
  }
  return rows;
}

class TmuxTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (RunProgram({"sh", "-c", "command -v tmux"}).ExitCode != 0) GTEST_SKIP() << "tmux is not installed";
    static int sessions = 0;
    socket_ = "konvat2-test-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
    config_ = At("tmux.conf");
    // No status line, so that the pane is the whole 80x25; the pane stays
    // when its command ends, so that its screen can still be read.
    WriteFile(config_,
              "set -g status off\n"
              "set -g remain-on-exit on\n"
              "set -g default-shell /bin/sh\n"
              "set -g default-terminal screen\n");
  }

  void TearDown() override {
    if (!socket_.empty()) Tmux({"kill-server"});
    ScratchTest::TearDown();
  }

  RunResult Tmux(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", config_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, "", {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TMUX"});
  }

  // Runs command in a fresh 80x25 pane. It should end by printing a mark and
  // then keep the pane alive (exec cat): a pane whose command has ended gets
  // tmux's own last line, which would scroll the screen.
  bool Start(const std::string& command) {
    RunResult r = Tmux({"new-session", "-d", "-x", "80", "-y", "25", "-e", "LANG=C.UTF-8", "-e",
                        "LC_ALL=C.UTF-8", "-c", Scratch(), command});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return r.ExitCode == 0;
  }

  std::string Capture(bool colours = false) {
    std::vector<std::string> args = {"capture-pane", "-p"};
    if (colours) args.push_back("-e");
    return Tmux(args).Output;
  }

  std::vector<std::string> Rows() {
    std::vector<std::string> rows = Lines(Capture());
    rows.resize(25);
    return rows;
  }

  std::string Format(const std::string& format) {
    std::string out = Tmux({"display-message", "-p", format}).Output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Waits until the screen shows text; false if it never comes.
  bool WaitForScreen(const std::string& text) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
      if (Capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void ExpectColours(const std::vector<std::vector<Cell>>& rows, int row, int from, int to, int foreground,
                     int background) {
    ASSERT_LT(static_cast<std::size_t>(row - 1), rows.size());
    const std::vector<Cell>& cells = rows[row - 1];
    for (int column = from; column <= to; ++column) {
      SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(column));
      ASSERT_LT(static_cast<std::size_t>(column - 1), cells.size());
      EXPECT_EQ(cells[column - 1].Foreground, foreground);
      EXPECT_EQ(cells[column - 1].Background, background);
    }
  }

 private:
  std::string socket_;
  std::string config_;
};

// The demo's 30 log lines scroll inside rows 4 to 23; the frame stays; a
// child's output stands where it was written and the next word follows it;
// at the end the whole screen is the scrolling region again and the shell
// writes in its own colours at the start of the last row.
TEST_F(TmuxTest, TheDemoScrollsInsideTheTextWindow) {
  ASSERT_TRUE(Start(Quoted(kDemo) + "; printf '" + kDone + "'; exec cat"));
  ASSERT_TRUE(WaitForScreen(kDone)) << Capture();
  std::vector<std::string> rows = Rows();
  std::vector<std::string> expected = {"", "Konvat/2 1.1  console demo, sch\u00F6n, K\u00E4se", kRule};
  for (int n = 13; n <= 28; ++n) expected.push_back(LogLine("/srv/in/FILE" + std::to_string(n) + ".ARJ", "ok"));
  // The name's escape byte shows as a glyph: the screen was not cleared.
  expected.push_back(" Processing /srv/in/F\u00FC\u2190[2J29.ARJ " + std::string(31, '.') + " ok");
  expected.push_back(LogLine("/srv/in/FILE30.ARJ", "child output"));
  expected.push_back("ok");
  expected.push_back("");
  expected.push_back(kTitleRow);
  expected.push_back(kDone);
  ASSERT_EQ(expected.size(), 25u);
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(rows[row - 1], expected[row - 1]) << "row " << row;

  EXPECT_EQ(Format("#{scroll_region_upper} #{scroll_region_lower}"), "0 24");
  EXPECT_EQ(Format("#{cursor_x} #{cursor_y}"), "8 24");

  auto cells = ParseColouredRows(Capture(true));
  ExpectColours(cells, 2, 1, 12, 93, 40);   // yellow banner
  ExpectColours(cells, 3, 1, 79, 97, 40);   // white rule
  ExpectColours(cells, 4, 1, 12, 92, 40);   // light green " Processing "
  ExpectColours(cells, 4, 13, 66, 96, 40);  // light cyan path field
  ExpectColours(cells, 4, 67, 68, 93, 40);  // yellow "ok"
  ExpectColours(cells, 24, 1, 79, 97, 40);
  ExpectColours(cells, 25, 1, 8, -1, -1);   // the shell's mark
}

// Ctrl-C ends the program at once, with the terminal reset and the cleanup
// run: the shell's next line scrolls the whole screen.
TEST_F(TmuxTest, CtrlCResetsTheTerminal) {
  std::string mark = At("cleanup-ran");
  ASSERT_TRUE(Start("trap : INT; " + Quoted(kDemo) + " wait " + Quoted(mark) + "; echo \"status $?\"; exec cat"));
  ASSERT_TRUE(WaitForScreen("waiting")) << Capture();
  ASSERT_EQ(Tmux({"send-keys", "C-c"}).ExitCode, 0);
  ASSERT_TRUE(WaitForScreen("status 130")) << Capture();
  EXPECT_TRUE(Exists(mark));
  EXPECT_EQ(Format("#{scroll_region_upper} #{scroll_region_lower}"), "0 24");
  std::vector<std::string> rows = Rows();
  EXPECT_EQ(rows[0], "Konvat/2 1.1  console demo, sch\u00F6n, K\u00E4se");
  EXPECT_EQ(rows[1], kRule);
  EXPECT_EQ(rows[2], "waiting");
  EXPECT_EQ(rows[22], kTitleRow);
  EXPECT_EQ(rows[23].substr(0, 10), "status 130");
  auto cells = ParseColouredRows(Capture(true));
  ExpectColours(cells, 24, 1, 10, -1, -1);
}

TEST(PlainOutput, TheDemoPipedThroughCatGivesPlainLines) {
  RunResult r = RunProgram({"/bin/sh", "-c", Quoted(kDemo) + " | cat"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output.find('\x1b'), std::string::npos);
  std::vector<std::string> expected = {"", "Konvat/2 1.1  console demo, sch\u00F6n, K\u00E4se", kRule, kTitleRow, ""};
  for (int n = 1; n <= 28; ++n) {
    expected.push_back(LogLine("/srv/in/FILE" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".ARJ", "ok"));
  }
  expected.push_back(" Processing /srv/in/F\u00FC\u2190[2J29.ARJ " + std::string(31, '.') + " ok");
  // The child writes straight into the pipe, before the line it interrupts.
  expected.push_back("child output");
  expected.push_back(LogLine("/srv/in/FILE30.ARJ", "ok"));
  EXPECT_EQ(Lines(r.Output), expected);
}

// konvat2 itself: 25 text files give 25 "archive?" lines, more than the
// window holds, so it scrolls inside the frame.
TEST_F(TmuxTest, KonvatScrollsItsLogInsideTheFrame) {
  std::set<std::string> names;
  for (int n = 1; n <= 25; ++n) {
    std::string name = "note" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".txt";
    WriteFile(At("in/" + name), "just text, no archive\n");
    names.insert(name);
  }
  const std::string dir = At("in") + "/";
  ASSERT_TRUE(Start(Quoted(KONVAT2_BINARY) + " " + Quoted(dir + "*") + " zip; printf '" + kDone + "'; exec cat"));
  ASSERT_TRUE(WaitForScreen(kDone)) << Capture();
  std::vector<std::string> rows = Rows();
  EXPECT_EQ(rows[0], "");
  EXPECT_EQ(rows[1], kBanner);
  EXPECT_EQ(rows[2], kRule);
  // The window's first row scrolled away with the first six lines; the
  // last line break left the bottom row of the window empty.
  std::set<std::string> shown;
  for (int row = 4; row <= 22; ++row) {
    const std::string& text = rows[row - 1];
    SCOPED_TRACE("row " + std::to_string(row) + ": " + text);
    ASSERT_EQ(text.substr(0, 12 + dir.size()), " Processing " + dir);
    std::string name = text.substr(12 + dir.size(), 10);
    EXPECT_EQ(names.count(name), 1u);
    shown.insert(name);
    EXPECT_EQ(text, LogLine(dir + name, "archive?"));
  }
  EXPECT_EQ(shown.size(), 19u);
  EXPECT_EQ(rows[22], "");
  EXPECT_EQ(rows[23], kTitleRow);
  EXPECT_EQ(rows[23].substr(9, 19), "\u2524konvat to ZIP\u251C");  // from column 4
  EXPECT_EQ(rows[24], kDone);

  EXPECT_EQ(Format("#{scroll_region_upper} #{scroll_region_lower}"), "0 24");
  auto cells = ParseColouredRows(Capture(true));
  ExpectColours(cells, 2, 1, 12, 93, 40);   // yellow banner
  ExpectColours(cells, 3, 1, 79, 97, 40);   // white rules
  ExpectColours(cells, 24, 1, 79, 97, 40);
  ExpectColours(cells, 4, 1, 12, 92, 40);   // light green " Processing "
  ExpectColours(cells, 4, 13, 66, 96, 40);  // light cyan path field
  ExpectColours(cells, 4, 67, 74, 91, 40);  // light red "archive?"
  ExpectColours(cells, 25, 1, 8, -1, -1);   // the shell's own colours after the run
}

// A real conversion on the real terminal: the status words overwrite one
// another in place, and the field ends "ok" in yellow.
TEST_F(TmuxTest, KonvatConvertsOnTheTerminal) {
  WriteFile(At("tree/A.TXT"), "inside the archive\n");
  WriteFile(At("tree/sub/B.TXT"), "deeper\n");
  RunResult zip = RunProgram({"/bin/sh", "-c", "mkdir -p ../in && /usr/bin/zip -q -r ../in/OLD.ZIP ."}, At("tree"));
  ASSERT_EQ(zip.ExitCode, 0) << zip.Output;
  const std::string dir = At("in") + "/";
  ASSERT_TRUE(Start("TMPDIR=" + Quoted(At("")) + " " + Quoted(KONVAT2_BINARY) + " " + Quoted(dir + "*") +
                    " arj -o" + Quoted(dir) + "; printf '" + kDone + "'; exec cat"));
  ASSERT_TRUE(WaitForScreen(kDone)) << Capture();
  std::vector<std::string> rows = Rows();
  EXPECT_EQ(rows[4], LogLine(dir + "OLD.ZIP", "ok")) << Capture();
  auto cells = ParseColouredRows(Capture(true));
  ExpectColours(cells, 5, 67, 68, 93, 40);  // yellow "ok"
  EXPECT_TRUE(Exists(dir + "OLD.ARJ"));
  EXPECT_FALSE(Exists(dir + "OLD.ZIP"));
}

// An unknown archiver ends the run with the text window still set; the
// terminal is reset all the same.
TEST_F(TmuxTest, KonvatLeavesTheTerminalUsableAfterAnUnknownArchiver) {
  ASSERT_TRUE(Start(Quoted(KONVAT2_BINARY) + " x FOO; printf '" + kDone + "'; exec cat"));
  ASSERT_TRUE(WaitForScreen(kDone)) << Capture();
  std::vector<std::string> rows = Rows();
  EXPECT_EQ(rows[1], kBanner);
  EXPECT_EQ(rows[3], "Unknown archiver: FOO");
  EXPECT_EQ(rows[23], kRule);
  EXPECT_EQ(rows[24], kDone);
  EXPECT_EQ(Format("#{scroll_region_upper} #{scroll_region_lower}"), "0 24");
  auto cells = ParseColouredRows(Capture(true));
  ExpectColours(cells, 4, 1, 21, 97, 40);
  ExpectColours(cells, 25, 1, 8, -1, -1);
}

class KonvatPlainTest : public ScratchTest {};

// Into a pipe or a file konvat2 writes plain lines: no escape sequence, no
// carriage return, no backspace, the title once, the log lines in order.
TEST_F(KonvatPlainTest, NoEscapeSequencesIntoPipesAndFiles) {
  for (int n = 1; n <= 25; ++n) WriteFile(At("in/note" + std::to_string(100 + n) + ".txt"), "text\n");
  const std::string dir = At("in") + "/";
  const std::string konvat = Quoted(KONVAT2_BINARY);
  const std::string log = At("log");
  struct Case {
    const char* name;
    std::string command;
    bool toFile;
  };
  const Case cases[] = {
      {"usage screen through cat", konvat + " | cat", false},
      {"no match, into a file", konvat + " x zip > " + Quoted(log), true},
      {"25 files through cat", konvat + " " + Quoted(dir + "*") + " zip | cat", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunProgram({"/bin/sh", "-c", c.command}, Scratch(), {"TERM=xterm"});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    std::string out = c.toFile ? ReadFile(log) : r.Output;
    EXPECT_EQ(out.find_first_of("\x1b\r\b"), std::string::npos) << out;
    std::vector<std::string> lines = Lines(out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], kBanner);
    if (std::string(c.name).rfind("usage", 0) == 0) {
      ASSERT_EQ(lines.size(), 19u);
      EXPECT_EQ(lines[3], "Description:  Konvats from one format to another:");
      EXPECT_EQ(lines[12], "Parameters:   -oPATH  Outputdir (-oPATH)");
      EXPECT_EQ(lines[14], "Parameters:   -s      Keep the source if the new archive is larger");
      continue;
    }
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], kRule);
    EXPECT_EQ(lines[3], kTitleRow);
    EXPECT_EQ(lines[4], "");
    std::vector<std::string> logLines(lines.begin() + 5, lines.end());
    std::sort(logLines.begin(), logLines.end());
    std::vector<std::string> expected;
    if (std::string(c.name).rfind("25", 0) == 0) {
      for (int n = 1; n <= 25; ++n) {
        expected.push_back(LogLine(dir + "note" + std::to_string(100 + n) + ".txt", "archive?"));
      }
    }
    EXPECT_EQ(logLines, expected);
  }
}

}  // namespace
