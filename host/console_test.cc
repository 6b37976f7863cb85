// The console: the 80x25 model on the recording screen (cursor rules, wrap,
// scrolling, code page 437, names, the pending-code rule), and the bytes
// the terminal and plain back ends write to a real pty, file or pipe.
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/io_result.h"
#include "tests/test_support.h"

namespace {

int CodePoints(const std::string& text) {
  int count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Fills an expected row up to the full screen width, since ScreenRow gives a row with its trailing
// blanks. The fill is worked out from characters: one rule character takes 79 spaces although it
// is three bytes long. The text must not have more than kScreenColumns characters, because a
// negative difference would become a huge size_t.
std::string Padded(std::string text) {
  text.append(static_cast<std::size_t>(kScreenColumns - CodePoints(text)), ' ');
  return text;
}

// Needed for multi-byte characters: the count-and-char constructor of std::string repeats a single
// byte only.
std::string Repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// The same rule in two encodings: the code page 437 bytes that the program writes, and the UTF-8
// in which rows are read back. At 79 cells it stops short of column 80, where filling the cell
// would move the cursor to the next row at once.
const std::string kRuleBytes(79, '\xC4');
const std::string kRule = Repeat("\u2500", 79);

// The frame as the program draws it, with the title.
void DrawFrame() {
  SetTextBackground(0);
  SetTextColor(7);
  ClearWindow();
  GotoXY(1, 1);
  SetTextColor(14);
  // The empty line leaves row 1 blank, so the program's title lands on row 2 and the first rule on
  // row 3.
  WriteLine("");
  WriteLine("Konvat/2 1.1");
  SetTextColor(15);
  WriteText(kRuleBytes);
  // Row 24 lies just below the text window set next, so the scrolling of the log never touches
  // this rule.
  GotoXY(1, 24);
  WriteText(kRuleBytes);
  // Setting a window also puts the cursor in its top left corner, so the text that follows starts
  // at screen row 4.
  SetWindow(1, 4, 80, 23);
}

void DrawTitle() {
  // Row 24 is outside the text window and GotoXY ignores positions outside the window, so the
  // whole screen has to be the window while the title is drawn. The title takes 15 cells, columns
  // 4 to 18, which leaves 3 rule cells before it and 61 after it.
  SetWindow(1, 1, 80, 25);
  GotoXY(4, 24);
  SetTextColor(15);
  WriteText("\xB4konvat to ZIP\xC3");
  SetWindow(1, 4, 80, 23);
}

// A log line as the scan and the conversion write it, every status word
// overwriting the one before.
void LogLine(const std::string& path) {
  // The line break comes before the text, not after it, so the cursor stays on the log line while
  // its status changes.
  SetTextColor(10);
  WriteText("\r\n Processing ");
  SetTextColor(11);
  // Path, space and dots together make 53 characters, so the status begins at column 12 + 53 + 1 +
  // 1 = 67 for a path of single-byte characters. A path of 15 gets 37 dots. The path may have at
  // most 52 bytes; beyond that the count of dots wraps round to a huge number.
  WriteName(path + " " + std::string(53 - path.size() - 1, '.') + " ");
  // Trailing spaces blank the rest of a longer word: "ok    " covers the six letters of "unpack",
  // and "ok  " the four of "time".
  const char* const words[] = {"unpack", "ok    ", "pack", "del", "time", "ok  "};
  for (const char* word : words) {
    SetTextColor(14);
    // As many backspaces as the word has characters bring the cursor back to its first cell, ready
    // for the next word.
    WriteText(std::string(word) + std::string(std::strlen(word), '\b'));
  }
  WriteText("ok    ");
  SetTextColor(7);
}

class RecordingTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // Clears a code left pending by earlier work, since a pending code suppresses text and the
    // screen would stay blank.
    TakeIoResult();
    OpenRecordingConsole();
  }
  void TearDown() override {
    TakeIoResult();
    ScratchTest::TearDown();
  }
};

TEST_F(RecordingTest, StartsBlankInLightGreyOnBlack) {
  EXPECT_EQ(CurrentConsoleMode(), ConsoleMode::kRecording);
  for (int row = 1; row <= kScreenRows; ++row) {
    EXPECT_EQ(ScreenRow(row), std::string(80, ' '));
    // ASSERT ends the test at the first wrong cell; EXPECT could report 2000 of them.
    for (int column = 1; column <= kScreenColumns; ++column) ASSERT_EQ(ScreenAttr(column, row), 0x07);
  }
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 1);
}

TEST_F(RecordingTest, CarriageReturnLineFeedAndBackspace) {
  struct Case {
    const char* name;
    int left, top, right, bottom;  // the window
    int column, row;               // start, relative to the window
    const char* text;
    int expectRow;                 // whole screen
    const char* expectText;        // that row, from column 1
    int expectColumn, expectCursorRow;
  };
  // Starts are relative to the window, results are screen positions. In the first case column 3 of
  // a window that begins at column 5 is screen column 7: "ab" fills columns 7 and 8, CR goes back
  // to column 5, X is put there and the cursor ends at 6. In the status case the last word, "del",
  // has no padding, so the k of "pack" stays visible behind it.
  const Case cases[] = {
      {"CR goes to the window's left edge", 5, 2, 40, 10, 3, 1, "ab\rX", 2, "    X ab", 6, 2},
      {"LF goes a row down in the same column", 1, 1, 80, 25, 1, 1, "abc\nde", 2, "   de", 6, 2},
      {"CR LF starts the next row", 1, 1, 80, 25, 1, 1, "ab\r\ncd", 2, "cd", 3, 2},
      {"BS goes left and erases nothing", 1, 1, 80, 25, 1, 1, "abcd\b\bX", 1, "abXd", 4, 1},
      {"BS stops at the window's left edge", 10, 1, 80, 25, 1, 1, "a\b\b\bX", 1, "         X", 11, 1},
      {"BS never goes back a row", 1, 1, 10, 5, 1, 1, "0123456789\bX", 2, "X", 2, 2},
      {"status words overwrite in place", 1, 1, 80, 25, 67, 3,
       "unpack\b\b\b\b\b\bok    \b\b\b\b\b\bpack\b\b\b\bdel\b\b\b", 3,
       "                                                                  delk  ", 67, 3},
      {"LF at the bottom keeps the column", 1, 4, 80, 23, 5, 20, "x\ny", 23, "     y", 7, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh screen for each case also brings back the full window, the home position and the
    // default colours.
    OpenRecordingConsole();
    SetWindow(c.left, c.top, c.right, c.bottom);
    GotoXY(c.column, c.row);
    WriteText(c.text);
    EXPECT_EQ(ScreenRow(c.expectRow), Padded(c.expectText));
    EXPECT_EQ(CursorColumn(), c.expectColumn);
    EXPECT_EQ(CursorRow(), c.expectCursorRow);
  }
}

TEST_F(RecordingTest, TheLastColumnWrapsAtOnce) {
  GotoXY(79, 1);
  // The letters a and b take columns 79 and 80; the cursor is then already on row 2, where c takes
  // column 1 and leaves it at column 2.
  WriteText("abc");
  EXPECT_EQ(ScreenRow(1), std::string(78, ' ') + "ab");
  EXPECT_EQ(ScreenRow(2), Padded("c"));
  EXPECT_EQ(CursorColumn(), 2);
  EXPECT_EQ(CursorRow(), 2);

  // Filling the last column already moved the cursor, so a line end after
  // it leaves an empty row.
  OpenRecordingConsole();
  GotoXY(80, 1);
  WriteText("x\r\ny");
  EXPECT_EQ(ScreenRow(2), Padded(""));
  EXPECT_EQ(ScreenRow(3), Padded("y"));

  // In a narrow window the window's right edge is the last column.
  OpenRecordingConsole();
  SetWindow(11, 2, 15, 6);
  // The window is five columns wide, 11 to 15: "abcde" fills its first row, "fgh" takes columns 11
  // to 13 of the next, and the cursor rests at 14.
  WriteText("abcdefgh");
  EXPECT_EQ(ScreenRow(2), Padded("          abcde"));
  EXPECT_EQ(ScreenRow(3), Padded("          fgh"));
  EXPECT_EQ(CursorColumn(), 14);
}

TEST_F(RecordingTest, WrappingOnTheBottomRowScrollsAtOnce) {
  SetWindow(1, 4, 80, 23);
  // Row 20 of a window that begins at row 4 is screen row 4 + 20 - 1 = 23, its bottom row. The
  // 80th character scrolls the window without waiting for another one, so the filled row is found
  // on row 22.
  GotoXY(1, 20);
  WriteText(std::string(80, 'x'));
  EXPECT_EQ(ScreenRow(22), std::string(80, 'x'));
  EXPECT_EQ(ScreenRow(23), Padded(""));
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 23);
}

TEST_F(RecordingTest, TheWindowScrollsInsideItsRows) {
  DrawFrame();
  DrawTitle();
  for (int n = 1; n <= 25; ++n) WriteText("\r\nline " + std::to_string(n));
  EXPECT_EQ(ScreenRow(2), Padded("Konvat/2 1.1"));
  EXPECT_EQ(ScreenRow(3), Padded(kRule));
  // The first row of the window was left empty and has scrolled away.
  for (int row = 4; row <= 23; ++row) {
    EXPECT_EQ(ScreenRow(row), Padded("line " + std::to_string(row + 2))) << "row " << row;
  }
  EXPECT_EQ(ScreenRow(24), Padded("\u2500\u2500\u2500\u2524konvat to ZIP\u251C" + Repeat("\u2500", 61)));
  EXPECT_EQ(ScreenRow(25), Padded(""));

  // The new bottom row is blank in the current colours; the rows above
  // keep theirs.
  SetTextBackground(1);
  SetTextColor(14);
  WriteText("\r\n");
  // The attribute holds the background in its high four bits and the text colour in its low four:
  // background 1 and colour 14 give 0x1E.
  for (int column = 1; column <= 80; ++column) ASSERT_EQ(ScreenAttr(column, 23), 0x1E) << column;
  // Stops at column 79 because the rule does: column 80 was never drawn in colour 15.
  for (int column = 1; column <= 79; ++column) ASSERT_EQ(ScreenAttr(column, 24), 0x0F) << column;
  EXPECT_EQ(ScreenAttr(1, 22), 0x0F);
  EXPECT_EQ(ScreenRow(22), Padded("line 25"));
}

TEST_F(RecordingTest, ANarrowWindowScrollsOnlyItsColumns) {
  for (int row = 1; row <= 10; ++row) {
    GotoXY(1, row);
    // Row n is filled with the nth letter, so row 3 is made of c and a cell's letter tells which
    // row it came from.
    WriteText(std::string(30, static_cast<char>('a' + row - 1)));
  }
  SetWindow(11, 3, 20, 5);
  // The digits 1, 2 and 3 fill the window's three rows, and the last line break scrolls once
  // before 4 is written. The 1 is lost, 2 and 3 move up with the letters beside them, and the
  // freed bottom row is blank except for the 4.
  WriteText("1\r\n2\r\n3\r\n4");
  EXPECT_EQ(ScreenRow(2), Padded(std::string(30, 'b')));
  // Each row of the window took the window's part of the row below.
  EXPECT_EQ(ScreenRow(3), Padded(std::string(10, 'c') + "2" + std::string(9, 'd') + std::string(10, 'c')));
  EXPECT_EQ(ScreenRow(4), Padded(std::string(10, 'd') + "3" + std::string(9, 'e') + std::string(10, 'd')));
  EXPECT_EQ(ScreenRow(5), Padded(std::string(10, 'e') + "4         " + std::string(10, 'e')));
  EXPECT_EQ(ScreenRow(6), Padded(std::string(30, 'f')));
}

TEST_F(RecordingTest, ClearWindowAndCursorPositions) {
  for (int row = 1; row <= 25; ++row) {
    GotoXY(1, row);
    // The 80th character on row 25 scrolls the whole screen, so the bottom row ends up blank. Rows
    // 2 to 5, which are compared below, are still full of '#'.
    WriteText(std::string(80, '#'));
  }
  SetWindow(5, 3, 10, 4);
  EXPECT_EQ(CursorColumn(), 5);
  EXPECT_EQ(CursorRow(), 3);
  SetTextBackground(4);
  SetTextColor(15);
  ClearWindow();
  EXPECT_EQ(ScreenRow(2), std::string(80, '#'));
  EXPECT_EQ(ScreenRow(3), "####      " + std::string(70, '#'));
  EXPECT_EQ(ScreenRow(4), "####      " + std::string(70, '#'));
  EXPECT_EQ(ScreenRow(5), std::string(80, '#'));
  EXPECT_EQ(ScreenAttr(5, 3), 0x4F);
  // Column 11 is the first one to the right of the window, so it keeps the colours it was written
  // in.
  EXPECT_EQ(ScreenAttr(11, 3), 0x07);
  EXPECT_EQ(CursorColumn(), 5);
  EXPECT_EQ(CursorRow(), 3);

  GotoXY(6, 2);  // relative to the window
  EXPECT_EQ(CursorColumn(), 10);
  EXPECT_EQ(CursorRow(), 4);
  // Positions outside the window are ignored, and so are impossible windows.
  const int outside[][2] = {{7, 1}, {1, 3}, {0, 1}, {1, 0}, {-5, 2}};
  // The window is 6 columns by 2 rows, so {7, 1} and {1, 3} lie one step past its edges. An
  // ignored move leaves the cursor where it was; it is not clamped to the nearest edge.
  for (const auto& p : outside) {
    GotoXY(p[0], p[1]);
    EXPECT_EQ(CursorColumn(), 10);
    EXPECT_EQ(CursorRow(), 4);
  }
  // These have a zero edge, a right edge past 80, a bottom past 25, left beyond right, and top
  // beyond bottom. A window that was accepted would have moved the cursor to its own top left
  // corner.
  const int windows[][4] = {{0, 1, 80, 25}, {1, 1, 81, 25}, {1, 1, 80, 26}, {10, 1, 9, 25}, {1, 5, 80, 4}};
  for (const auto& w : windows) {
    SetWindow(w[0], w[1], w[2], w[3]);
    EXPECT_EQ(CursorColumn(), 10);
    EXPECT_EQ(CursorRow(), 4);
  }
}

TEST_F(RecordingTest, NothingIsWrittenWhileAFileCodeIsPending) {
  WriteText("before");
  SetIoResult(5);
  WriteText("text");
  WriteName("name");
  WriteLine("line");
  EXPECT_EQ(ScreenRow(1), Padded("before"));
  EXPECT_EQ(ScreenRow(2), Padded(""));
  EXPECT_EQ(CursorColumn(), 7);
  EXPECT_EQ(CursorRow(), 1);
  // The other operations still run.
  GotoXY(1, 3);
  SetTextColor(12);
  EXPECT_EQ(CursorRow(), 3);
  EXPECT_EQ(TakeIoResult(), 5);
  // Taking the code clears it, and text flows again. It appears on row 3 in colour 12, which shows
  // that the move and the colour change made while the code was pending did take effect.
  WriteText("after");
  EXPECT_EQ(ScreenRow(3), Padded("after"));
  EXPECT_EQ(ScreenAttr(1, 3), 0x0C);
}

TEST_F(RecordingTest, ProgramTextIsCodePage437) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string shown;
  };
  // Some literals are split because a hex escape takes in the hex digits that follow: "\x94"
  // directly before "ffnet" would swallow both f's. The text with a zero byte is given its length,
  // since it would otherwise end at that byte.
  const Case cases[] = {
      {"rule", "\xC4", "\u2500"},
      {"title brackets", "\xB4\xC3", "\u2524\u251C"},
      {"umlauts", "\x94\x84", "\u00F6\u00E4"},
      {"the German messages", "ge\x94" "ffnet, Verzeichnis ung\x81ltig", "ge\u00F6ffnet, Verzeichnis ung\u00FCltig"},
      {"controls other than CR LF BS are glyphs", std::string("\x00\x01\x07\x1b\x7f", 5),
       " \u263A\u2022\u2190\u2302"},
      {"the last byte", "\xFF\xFE", "\u00A0\u25A0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRecordingConsole();
    WriteText(c.bytes);
    EXPECT_EQ(ScreenRow(1), Padded(c.shown));
    // The cursor advances one cell for a character, however many UTF-8 bytes the row holds for it.
    EXPECT_EQ(CursorColumn(), CodePoints(c.shown) + 1);
  }
}

// Every byte from 0x80 up reads as the system's own code page 437 converter
// reads it.
TEST_F(RecordingTest, TheUpperHalfMatchesTheSystemConverter) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 converter";
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    char in = static_cast<char>(byte);
    // Zero-filled, so that the converted bytes are already a terminated string when they are
    // compared.
    char out[8] = {};
    char* inp = &in;
    char* outp = out;
    // iconv advances both pointers and counts down both sizes, so they are set up anew for each
    // byte.
    std::size_t inLeft = 1, outLeft = sizeof out;
    ASSERT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<std::size_t>(-1)) << byte;
    OpenRecordingConsole();
    WriteText(std::string(1, in));
    EXPECT_EQ(ScreenRow(1), Padded(out)) << "byte " << byte;
  }
  iconv_close(cd);
}

TEST_F(RecordingTest, NamesAreUtf8WhereValidAndCodePage437Elsewhere) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string shown;
  };
  // A valid UTF-8 sequence is one character; a byte that belongs to none is read as code page 437.
  // So the overlong C0 AF shows as two glyphs and not as a slash. The C1 control C2 9B is
  // well-formed UTF-8 but still a control, and shows as U+FFFD.
  const Case cases[] = {
      {"UTF-8, one cell per character", "Gr\xC3\xBC\xC3\x9F" "e.zip", "Gr\u00FC\u00DFe.zip"},
      {"four-byte character", "a\xF0\x9F\x98\x80" "b", "a\U0001F600b"},
      {"a code page byte", "FOO\x94.ARJ", "FOO\u00F6.ARJ"},
      {"UTF-8 and a stray byte", "caf\xC3\xA9\xE9", "caf\u00E9\u0398"},
      {"a sequence cut short", "ab\xC3", "ab\u251C"},
      {"an overlong form", "\xC0\xAF", "\u2514\u00BB"},
      {"a surrogate", "\xED\xA0\x80", "\u03C6\u00E1\u00C7"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\u2320\u00C9\u00C7\u00C7"},
      {"a C1 control", "x\xC2\x9By", "x\uFFFDy"},
      {"controls never move the cursor", "a\r\nb\bc\x1b[2J", "a\u266A\u25D9b\u25D8c\u2190[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRecordingConsole();
    // Starting on row 2 leaves a row on either side, so text that strayed up or down would show on
    // row 1 or 3.
    GotoXY(1, 2);
    WriteName(c.bytes);
    EXPECT_EQ(ScreenRow(2), Padded(c.shown));
    EXPECT_EQ(CursorColumn(), CodePoints(c.shown) + 1);
    EXPECT_EQ(CursorRow(), 2);
    EXPECT_EQ(ScreenRow(1), Padded(""));
    EXPECT_EQ(ScreenRow(3), Padded(""));
  }
}

TEST_F(RecordingTest, ColoursMakeTheAttributeByte) {
  // Background, text colour and the expected attribute, background * 16 + colour: 4 and 12 give
  // 0x4C.
  const int pairs[][3] = {{0, 7, 0x07}, {0, 14, 0x0E}, {1, 15, 0x1F}, {7, 0, 0x70}, {4, 12, 0x4C}};
  int column = 1;
  for (const auto& p : pairs) {
    SetTextBackground(p[0]);
    SetTextColor(p[1]);
    WriteText("x");
    EXPECT_EQ(ScreenAttr(column++, 1), p[2]);
  }
  // The cell after the last x was never written and keeps the default attribute. Asking outside
  // the screen gives 0 for an attribute and an empty string for a row.
  EXPECT_EQ(ScreenAttr(column, 1), 0x07);
  EXPECT_EQ(ScreenAttr(0, 1), 0);
  EXPECT_EQ(ScreenRow(26), "");
}

// --- The real back ends, with standard output on a pty, a file or a pipe ---

// Points standard output at fd for as long as it lives.
class StdoutOn {
 public:
  explicit StdoutOn(int fd) {
    // Text still in the stdio buffer belongs to the old target and has to leave before the
    // descriptor changes. The destructor flushes for the same reason in the other direction.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutOn() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  // A duplicate of the original standard output, owned here and closed after it is put back. The
  // descriptor given to the constructor stays the caller's to close.
  int saved_;
};

// The slave plays the terminal that the console writes to, and the master is the end the tests
// read from. -1 means not open.
struct Pty {
  int Master = -1;
  int Slave = -1;
};

// On failure the result has a Slave of -1, which callers check; a Master that did open is still in
// it for ClosePty. O_NOCTTY keeps the pty from becoming the test's controlling terminal.
Pty OpenPty(int columns, int rows) {
  Pty pty;
  pty.Master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.Master < 0 || grantpt(pty.Master) != 0 || unlockpt(pty.Master) != 0) return pty;
  pty.Slave = open(ptsname(pty.Master), O_RDWR | O_NOCTTY);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  ioctl(pty.Master, TIOCSWINSZ, &size);
  // Raw, so that the bytes read are the bytes written.
  termios mode;
  tcgetattr(pty.Slave, &mode);
  // Raw mode also turns off output processing, which would otherwise send "\n" as "\r\n" and spoil
  // the comparisons byte for byte.
  cfmakeraw(&mode);
  tcsetattr(pty.Slave, TCSANOW, &mode);
  return pty;
}

// The console's output must not contain this text, or ReadPty would stop early. It is an array so
// that sizeof less one is its length without the closing zero.
const char kEndMark[] = "<end of output>";

// Everything written to the pty's slave so far: a mark is written after it,
// and the master is read up to the mark.
std::string ReadPty(const Pty& pty) {
  (void)!write(pty.Slave, kEndMark, sizeof kEndMark - 1);
  std::string out;
  char buffer[4096];
  // The slave is still open, so the master reports no end of data and only the mark tells when to
  // stop. The search runs over all the text gathered so far because the mark may be split between
  // two reads.
  while (out.find(kEndMark) == std::string::npos) {
    pollfd p{pty.Master, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;
    ssize_t n = read(pty.Master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out.substr(0, out.find(kEndMark));
}

// Resetting both ends to -1 makes a second call harmless.
void ClosePty(Pty& pty) {
  if (pty.Slave >= 0) close(pty.Slave);
  if (pty.Master >= 0) close(pty.Master);
  pty = Pty{};
}

class BackEndTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    TakeIoResult();
    environment_.Save({"TERM", "LANG", "LC_ALL", "LC_CTYPE"});
    // LC_ALL and LC_CTYPE take precedence over LANG, so they must be gone for the LANG of a test
    // to decide the character set.
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("TERM", "xterm", 1);
    setenv("LANG", "C.UTF-8", 1);
  }
  void TearDown() override {
    environment_.Restore();
    OpenRecordingConsole();
    ScratchTest::TearDown();
  }

  // Opens the console on a pty of that size, runs body, closes the console
  // and returns what reached the terminal.
  std::string OnPty(int columns, int rows, const std::function<void()>& body,
                    ConsoleMode* mode = nullptr) {
    Pty pty = OpenPty(columns, rows);
    EXPECT_GE(pty.Slave, 0);
    {
      // The inner block puts standard output back before the result is read. Closing the console
      // inside it makes the closing sequences part of the result. The pty is read only after that,
      // so a body must not write more than a pty holds unread, or its write would block.
      StdoutOn redirect(pty.Slave);
      OpenConsole();
      if (mode != nullptr) *mode = CurrentConsoleMode();
      body();
      CloseConsole();
    }
    std::string out = ReadPty(pty);
    ClosePty(pty);
    return out;
  }
  std::string OnTerminal(const std::function<void()>& body) { return OnPty(80, 25, body); }

  // The same with standard output a file.
  std::string OnFile(const std::function<void()>& body, ConsoleMode* mode = nullptr) {
    std::string path = At("stdout");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    {
      StdoutOn redirect(fd);
      OpenConsole();
      if (mode != nullptr) *mode = CurrentConsoleMode();
      body();
      CloseConsole();
    }
    close(fd);
    return ReadFile(path);
  }

 private:
  SavedEnvironment environment_;
};

TEST_F(BackEndTest, TheBackEndFollowsStandardOutput) {
  struct Case {
    const char* name;
    int columns, rows;  // 0: not a terminal
    const char* term;   // nullptr: unset
    ConsoleMode expected;
  };
  // 80x25 is the smallest terminal that counts; 79 columns or 24 rows already mean plain output.
  const Case cases[] = {
      {"terminal of 80x25", 80, 25, "xterm", ConsoleMode::kTerminal},
      {"larger terminal", 132, 50, "screen", ConsoleMode::kTerminal},
      {"too narrow", 79, 25, "xterm", ConsoleMode::kPlain},
      {"too low", 80, 24, "xterm", ConsoleMode::kPlain},
      {"size unknown", 0, 0, "xterm", ConsoleMode::kPlain},
      {"TERM=dumb", 80, 25, "dumb", ConsoleMode::kPlain},
      {"TERM empty", 80, 25, "", ConsoleMode::kPlain},
      {"TERM unset", 80, 25, nullptr, ConsoleMode::kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.term) {
      setenv("TERM", c.term, 1);
    } else {
      unsetenv("TERM");
    }
    // Starts at a mode that no case expects, so a mode that was never filled in shows up.
    ConsoleMode mode = ConsoleMode::kRecording;
    std::string out = OnPty(c.columns, c.rows, [] { WriteText("x\x1b"); }, &mode);
    EXPECT_EQ(mode, c.expected);
    if (c.expected == ConsoleMode::kPlain) {
      // Plain output turns the escape byte into its glyph and ends the unfinished line when the
      // console closes.
      EXPECT_EQ(out, "x\u2190\n");
    }
  }
  // The last case left TERM unset. With it restored, only the kind of standard output can make the
  // file and the pipe plain.
  setenv("TERM", "xterm", 1);
  ConsoleMode mode = ConsoleMode::kRecording;
  EXPECT_EQ(OnFile([] {}, &mode), "");
  EXPECT_EQ(mode, ConsoleMode::kPlain);

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  {
    StdoutOn redirect(pipefd[1]);
    OpenConsole();
    mode = CurrentConsoleMode();
    CloseConsole();
  }
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_EQ(mode, ConsoleMode::kPlain);
}

// Opening the console writes nothing: the usage screen starts at the cursor
// the shell left, in the terminal's own colours.
TEST_F(BackEndTest, TheTerminalIsLeftAsItIsUntilTheProgramDraws) {
  EXPECT_EQ(OnTerminal([] { WriteLine("usage"); }), "usage\r\n\x1b[0m");
}

TEST_F(BackEndTest, TerminalSequences) {
  struct Case {
    const char* name;
    const char* lang;
    std::function<void()> body;
    std::string expected;
  };
  // What closing the console adds once a text window was set: the scrolling region is lifted, the
  // colours are reset and the cursor goes to row 25. Cases that leave the window alone end with
  // the colour reset only.
  const std::string reset = "\x1b[r\x1b[0m\x1b[25;1H";
  // A lone line feed goes out as ESC D, which moves down and keeps the column whatever the
  // terminal's newline handling. Characters that do not take exactly one cell become '?', so
  // columns on the terminal agree with the 80x25 model: each of the two wide characters gives one
  // '?', and "e" with a combining accent gives "e?".
  const Case cases[] = {
      {"clearing the screen in light grey on black", "C.UTF-8",
       [] {
         SetTextBackground(0);
         SetTextColor(7);
         ClearWindow();
       },
       "\x1b[0;37;40m\x1b[H\x1b[2J\x1b[1;1H\x1b[0m"},
      {"the text window is a scrolling region", "C.UTF-8", [] { SetWindow(1, 4, 80, 23); },
       "\x1b[4;23r\x1b[4;1H" + reset},
      {"clearing the text window clears its rows", "C.UTF-8",
       [] {
         // The window covers only rows 22 and 23, so they are erased one at a time with ESC [2K;
         // ESC [2J would wipe the rest of the screen too.
         SetWindow(1, 22, 80, 23);
         ClearWindow();
       },
       "\x1b[22;23r\x1b[22;1H\x1b[22;1H\x1b[2K\x1b[23;1H\x1b[2K\x1b[22;1H" + reset},
      {"positions are relative to the window", "C.UTF-8",
       [] {
         SetWindow(1, 4, 80, 23);
         // Column 3, row 2 of a window that begins at row 4 is screen row 5, and the sequence
         // names the row first: ESC [5;3H.
         GotoXY(3, 2);
         GotoXY(1, 21);  // outside: ignored
       },
       "\x1b[4;23r\x1b[4;1H\x1b[5;3H" + reset},
      {"CR LF and BS go to the terminal as they are", "C.UTF-8", [] { WriteText("ab\r\ncd\b\bX"); },
       "ab\r\ncd\b\bX\x1b[0m"},
      {"a lone line feed keeps the column", "C.UTF-8", [] { WriteText("ab\ncd"); },
       "ab\x1b" "Dcd\x1b[0m"},
      {"code page 437 as UTF-8", "C.UTF-8", [] { WriteText("\xC4\xB4\xC3 \x94\x84"); },
       "\u2500\u2524\u251C \u00F6\u00E4\x1b[0m"},
      {"ASCII where the locale is not UTF-8", "C", [] { WriteText("\xC4\xC4\xB4konvat\xC3 sch\x94n"); },
       "--|konvat| sch?n\x1b[0m"},
      {"control bytes in text are glyphs", "C.UTF-8", [] { WriteText(std::string("\x1b[2J\x07\x00", 6)); },
       "\u2190[2J\u2022 \x1b[0m"},
      {"names cannot send controls", "C.UTF-8", [] { WriteName("a\x1b]0;x\x07\xC2\x9B" "1m\r\n\xFF"); },
       "a\u2190]0;x\u2022\uFFFD1m\u266A\u25D9\u00A0\x1b[0m"},
      {"characters wider or narrower than a cell", "C.UTF-8",
       [] { WriteName("\xE6\x97\xA5\xE6\x9C\xAC|e\xCC\x81|\xE2\x80\xAE"); }, "??|e?|?\x1b[0m"},
      {"names in ASCII where the locale is not UTF-8", "C", [] { WriteName("Gr\xC3\xBC\xC3\x9F" "e"); },
       "Gr??e\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(OnTerminal(c.body), c.expected);
  }
}

TEST_F(BackEndTest, TextColoursMapToAnsiColours) {
  // Text colour order: black, blue, green, cyan, red, magenta, brown, grey.
  const int foreground[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
  const int background[8] = {40, 44, 42, 46, 41, 45, 43, 47};
  std::string expected;
  for (int b = 0; b < 8; ++b) {
    for (int f = 0; f < 16; ++f) {
      // The sequence begins with 0, a reset, so it gives the full colours and does not depend on
      // the ones before.
      expected += "\x1b[0;" + std::to_string(foreground[f]) + ";" + std::to_string(background[b]) + "mx";
    }
  }
  expected += "\x1b[0m";
  EXPECT_EQ(OnTerminal([] {
              for (int b = 0; b < 8; ++b) {
                SetTextBackground(b);
                for (int f = 0; f < 16; ++f) {
                  SetTextColor(f);
                  WriteText("x");
                }
              }
            }),
            expected);
  // Colours go out once, when text needs them.
  EXPECT_EQ(OnTerminal([] {
              // Colour 14 is replaced before there is text to show in it, so it never reaches the
              // terminal. No background was chosen here, so the sequence names none and the
              // terminal keeps its own.
              SetTextColor(14);
              SetTextColor(10);
              WriteText("ab");
              WriteText("c");
            }),
            "\x1b[0;92mabc\x1b[0m");
}

// A child that writes to the terminal moves the real cursor; the next word
// goes where the child left it, and the colours are set again.
TEST_F(BackEndTest, AChildsOutputStandsBetweenTheProgramsText) {
  std::string out = OnTerminal([] {
    SetTextBackground(0);
    SetTextColor(10);
    WriteText("unpack\b\b\b\b\b\b");
    // Has to come before the child runs: text still held back would otherwise reach the terminal
    // after the child's output. The backspaces left the cursor on the u, so that is where the
    // child begins.
    FlushConsole();
    ASSERT_EQ(std::system("printf 'child output\\n'"), 0);
    WriteText("ok");
  });
  EXPECT_EQ(out, "\x1b[0;92;40munpack\b\b\b\b\b\bchild output\n\x1b[0;92;40mok\x1b[0m");

  std::string plain = OnFile([] {
    WriteLine("first");
    // In plain mode a flush writes out the finished line but holds back the one still being
    // changed. The child's output therefore comes before this line, which appears later with "ok"
    // in place of "unpack" and without the trailing blanks.
    WriteText(" Processing x unpack\b\b\b\b\b\b");
    FlushConsole();
    ASSERT_EQ(std::system("printf 'child output\\n'"), 0);
    WriteText("ok    \r\n");
  });
  EXPECT_EQ(plain, "first\nchild output\n Processing x ok\n");
}

// Plain lines: the frame and its title once each, in screen order, then one
// line per log line with its status words resolved.
TEST_F(BackEndTest, PlainLinesOfAConversionRun) {
  // The rule on row 24 is still held when DrawTitle writes into it, so it comes out once, with the
  // title in it. The empty line after it is row 4, where the cursor stood before the first log
  // line's break.
  std::string out = OnFile([] {
    DrawFrame();
    DrawTitle();
    LogLine("/srv/in/FOO.ARJ");
    LogLine("/srv/in/BAR.LZH");
    WriteText("\r\n");
    SetWindow(1, 1, 80, 25);
    GotoXY(1, 1);
  });
  const std::string title = "\u2500\u2500\u2500\u2524konvat to ZIP\u251C" + Repeat("\u2500", 61);
  // The path has 15 characters, and 53 - 15 - 1 = 37.
  const std::string dots(37, '.');
  EXPECT_EQ(out, "\nKonvat/2 1.1\n" + kRule + "\n" + title + "\n\n" +
                     " Processing /srv/in/FOO.ARJ " + dots + " ok\n" +
                     " Processing /srv/in/BAR.LZH " + dots + " ok\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(BackEndTest, PlainLinesInOtherCases) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string expected;
  };
  const Case cases[] = {
      {"an unknown archiver: the rules, then the message",
       [] {
         // Leaves the text window at rows 4 to 23, so the GotoXY(1, 1) below means screen row 4.
         // No title is drawn this time, and the bottom rule comes out unchanged ahead of the
         // message.
         DrawFrame();
         SetTextColor(15);
         GotoXY(1, 1);
         WriteText("Unknown archiver: ");
         WriteName("foo");
         WriteText("\r\n");
       },
       "\nKonvat/2 1.1\n" + kRule + "\n" + kRule + "\nUnknown archiver: foo\n"},
      {"the usage screen, line by line", [] { for (const char* line : {"", "a", "", "  b"}) WriteLine(line); },
       "\na\n\n  b\n"},
      {"a long line wraps into two", [] { WriteLine(std::string(100, 'x')); },
       std::string(80, 'x') + "\n" + std::string(20, 'x') + "\n"},
      {"a last line without a line end", [] { WriteText("last"); }, "last\n"},
      {"an untouched screen writes nothing", [] { GotoXY(1, 5); SetWindow(1, 4, 80, 23); }, ""},
      {"rows left by the cursor come out before text elsewhere",
       [] {
         // Row 10 comes out when text is written on row 3, although it is lower on the screen.
         // "THREE" then replaces "three" in a row that is still held, so only the later word is
         // seen.
         GotoXY(1, 10);
         WriteText("ten");
         GotoXY(1, 3);
         WriteText("three");
         GotoXY(1, 3);
         WriteText("THREE");
       },
       "ten\nTHREE\n"},
      {"a row written in twice comes out once, finished",
       [] {
         // Moving to row 5 without writing there does not release row 1. The X therefore lands on
         // the b of a row still held, and "aXc" comes out once.
         WriteText("abc");
         GotoXY(1, 5);
         GotoXY(2, 1);
         WriteText("X");
       },
       "aXc\n"},
      {"clearing writes out what it would blank",
       [] {
         WriteText("gone soon");
         ClearWindow();
         WriteText("new");
       },
       "gone soon\nnew\n"},
      {"a scroll keeps rows waiting to come out",
       [] {
         // Each of the three line breaks at the bottom of this three-row window scrolls it, and
         // "middle" leaves by the top before "bottom" is written. Between them lie the untouched
         // third row and the two rows passed over, hence three empty lines.
         SetWindow(1, 1, 80, 3);
         GotoXY(1, 2);
         WriteText("middle");
         GotoXY(1, 3);
         WriteText("\r\n\r\n\r\nbottom");
       },
       "middle\n\n\n\nbottom\n"},
      {"controls and escapes never come out raw",
       [] {
         WriteText("\x1b[2J\x07");
         WriteName("\x1b]0;t\x07\xC2\x9B\xC2\x85");
       },
       "\u2190[2J\u2022\u2190]0;t\u2022\uFFFD\uFFFD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OnFile(c.body), c.expected);
  }
}

// The console is closed at exit also when the program does not close it.
TEST_F(BackEndTest, PlainTextStillComesOutAtExit) {
  std::string path = At("stdout");
  // Buffered test output would be copied into the child by fork and written a second time, here
  // into the file being checked.
  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    OpenConsole();
    WriteText("no line end");
    // std::exit runs the exit handlers, which _exit would skip; the held line comes out only
    // through them.
    std::exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ReadFile(path), "no line end\n");
}

// Uses write and not stdio, because it runs while a signal is ending the program, when stdio may
// be in the middle of other work.
void MarkCleanup() { (void)!write(STDOUT_FILENO, "[cleanup]", 9); }

// A signal that ends the program resets the terminal, runs the cleanup and
// still ends the process with the signal.
TEST_F(BackEndTest, FatalSignalsResetTheTerminalAndRunTheCleanup) {
  struct Case {
    const char* name;
    int signal;
    bool terminal;
    bool ignoredAtStart;
    std::string expected;
  };
  // The order in the output matters: the terminal is reset first and the cleanup runs after it. In
  // plain mode the x is still held when the signal comes and is not written. With the signal
  // ignored, "[alive]" precedes the reset, which then comes from CloseConsole, and the cleanup
  // does not run.
  const Case cases[] = {
      {"SIGINT on the terminal", SIGINT, true, false, "\x1b[4;23r\x1b[4;1Hx\x1b[r\x1b[0m\x1b[25;1H[cleanup]"},
      {"SIGTERM on the terminal", SIGTERM, true, false, "\x1b[4;23r\x1b[4;1Hx\x1b[r\x1b[0m\x1b[25;1H[cleanup]"},
      {"SIGHUP on the terminal", SIGHUP, true, false, "\x1b[4;23r\x1b[4;1Hx\x1b[r\x1b[0m\x1b[25;1H[cleanup]"},
      {"SIGQUIT on the terminal", SIGQUIT, true, false, "\x1b[4;23r\x1b[4;1Hx\x1b[r\x1b[0m\x1b[25;1H[cleanup]"},
      {"SIGINT in plain mode", SIGINT, false, false, "[cleanup]"},
      {"a signal ignored at the start stays ignored", SIGHUP, true, true,
       "\x1b[4;23r\x1b[4;1Hx[alive]\x1b[r\x1b[0m\x1b[25;1H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty = OpenPty(80, 25);
    ASSERT_GE(pty.Slave, 0);
    // Without TERM the console opens in plain mode although standard output is a pty. The end of
    // the loop sets it again for the next case.
    if (!c.terminal) unsetenv("TERM");
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(pty.Slave, STDOUT_FILENO);
      // SIGQUIT normally leaves a core file; a limit of zero prevents that.
      rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      // Set before OpenConsole, so that the console finds the signal already ignored, as a program
      // started under nohup would.
      if (c.ignoredAtStart) signal(c.signal, SIG_IGN);
      OpenConsole();
      SetFatalSignalCleanup(MarkCleanup);
      SetWindow(1, 4, 80, 23);
      WriteText("x");
      raise(c.signal);
      (void)!write(STDOUT_FILENO, "[alive]", 7);
      CloseConsole();
      // Leaves without the exit handlers and stdio buffers that the child inherited from the test
      // process. Status 7 is reached only when the signal did not end the child.
      _exit(7);
    }
    int status = 0;
    // The child has to be gone before ReadPty writes its end mark, or its output could land behind
    // the mark and be cut off.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.ignoredAtStart) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 7);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      // The parent must see death by the signal itself, not an exit status, as a shell does when
      // it decides whether to stop a script.
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    EXPECT_EQ(ReadPty(pty), c.expected);
    ClosePty(pty);
    setenv("TERM", "xterm", 1);
  }
}

}  // namespace
