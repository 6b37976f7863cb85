// The console: one 80x25 model of cells behind three back ends, chosen once
// at OpenConsole: VT sequences for a terminal, plain lines for pipes and
// files, and the model alone for tests.
#include "host/console.h"

#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/io_result.h"

namespace {

// Code page 437 as Unicode. The control bytes have their glyphs, so that no
// byte of the program's text or of a file name can reach a terminal as a
// control; 0x00 is a blank.
constexpr char32_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr std::uint8_t kStartAttr = 0x07;  // light grey on black
constexpr char32_t kReplacement = 0xFFFD;

struct Cell {
  char32_t Code = U' ';
  std::uint8_t Attr = kStartAttr;
};

// The model, in whole-screen coordinates from 1,1.
ConsoleMode Mode = ConsoleMode::kRecording;
// Rows are reached through RowAt, so that scrolling the window turns its
// rows over instead of copying every cell: a plain log scrolls once for
// every line it writes.
Cell ScreenRows[kScreenRows + 1][kScreenColumns + 1];
int RowAt[kScreenRows + 1] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
Cell& ScreenCell(int row, int column) { return ScreenRows[RowAt[row]][column]; }
int WindowLeft = 1, WindowTop = 1, WindowRight = kScreenColumns, WindowBottom = kScreenRows;
int CursorX = 1, CursorY = 1;
int Foreground = 7, Background = 0;

// Terminal: output gathered per call and written with write(2), so that a
// child sharing the terminal never finds text of ours still held back.
std::string TerminalOut;
bool TerminalUtf8 = false;
locale_t TerminalLocale = nullptr;
// The terminal's own colours stand until the program sets one of them.
bool ForegroundSet = false, BackgroundSet = false;
// What the terminal was last told; false once a child may have changed it.
bool TerminalColoursKnown = false;
int TerminalForeground = -1, TerminalBackground = -1;
bool AfterCarriageReturn = false;
volatile sig_atomic_t TerminalActive = 0;
volatile sig_atomic_t RegionChanged = 0;

// Plain: rows whose contents have not been written out yet, and the rows the
// cursor has left without a line feed, in the order it left them.
bool RowUnemitted[kScreenRows + 1];
int LeftRows[kScreenRows];
int LeftRowCount = 0;

void (*volatile FatalCleanup)() = nullptr;
bool HandlersInstalled = false;
bool ExitHookInstalled = false;

std::uint8_t CurrentAttr() {
  return static_cast<std::uint8_t>(Background * 16 + Foreground);
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence of two or more bytes at the
// start of bytes, with its code point; 0 when there is none (overlong forms,
// surrogates and values past U+10FFFF are not well-formed).
std::size_t DecodeUtf8(std::string_view bytes, char32_t& code) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// --- Terminal output ---

void WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      (void)poll(&p, 1, -1);
    } else {
      return;  // the terminal is gone; nothing useful is left to do
    }
  }
}

void SendTerminal() {
  if (TerminalOut.empty()) return;
  WriteAll(TerminalOut.data(), TerminalOut.size());
  TerminalOut.clear();
}

void AppendNumber(std::string& out, int n) {
  char text[12];
  std::snprintf(text, sizeof text, "%d", n);
  out += text;
}

void EmitCursorPosition(int column, int row) {
  TerminalOut += "\x1b[";
  AppendNumber(TerminalOut, row);
  TerminalOut += ';';
  AppendNumber(TerminalOut, column);
  TerminalOut += 'H';
  AfterCarriageReturn = false;
}

// ANSI numbers its colours red before blue; the text colours number blue first.
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void EmitColours() {
  if (!ForegroundSet && !BackgroundSet) return;
  if (TerminalColoursKnown && TerminalForeground == Foreground && TerminalBackground == Background) {
    return;
  }
  TerminalOut += "\x1b[0";
  if (ForegroundSet) {
    TerminalOut += ';';
    AppendNumber(TerminalOut, (Foreground >= 8 ? 90 : 30) + kAnsiColour[Foreground & 7]);
  }
  if (BackgroundSet) {
    TerminalOut += ';';
    AppendNumber(TerminalOut, 40 + kAnsiColour[Background & 7]);
  }
  TerminalOut += 'm';
  TerminalColoursKnown = true;
  TerminalForeground = Foreground;
  TerminalBackground = Background;
}

// What stands in for a character the terminal cannot show in one column.
char AsciiFallback(char32_t code) {
  switch (code) {
    case 0x2500: case 0x2550:
      return '-';
    case 0x2502: case 0x2551: case 0x2524: case 0x251C: case 0x2561: case 0x2562:
    case 0x2563: case 0x255E: case 0x255F: case 0x2560:
      return '|';
    case 0x00A0:
      return ' ';
    default:
      return '?';
  }
}

bool TakesOneColumn(char32_t code) {
  if (TerminalLocale == nullptr) return false;
  locale_t previous = uselocale(TerminalLocale);
  int width = wcwidth(static_cast<wchar_t>(code));
  uselocale(previous);
  return width == 1;
}

void EmitCharacter(char32_t code) {
  EmitColours();
  AfterCarriageReturn = false;
  if (code >= 0x20 && code < 0x7F) {
    TerminalOut += static_cast<char>(code);
  } else if (TerminalUtf8 && code >= 0xA0 && TakesOneColumn(code)) {
    // One cell per character on the model: a wide or zero-width one would
    // shift everything after it on the terminal's row.
    AppendUtf8(TerminalOut, code);
  } else {
    TerminalOut += AsciiFallback(code);
  }
}

// --- Plain output ---

void EmitRow(int row) {
  int end = kScreenColumns;
  while (end > 0 && ScreenCell(row, end).Code == U' ') --end;
  // One row for every file a scan looks at: built in place, without a
  // string of its own.
  char line[kScreenColumns * 4 + 1];
  std::size_t size = 0;
  for (int column = 1; column <= end; ++column) {
    const char32_t code = ScreenCell(row, column).Code;
    if (code < 0x80) {
      line[size++] = static_cast<char>(code);
    } else {
      std::string bytes;
      AppendUtf8(bytes, code);
      for (char byte : bytes) line[size++] = byte;
    }
  }
  line[size++] = '\n';
  std::fwrite(line, 1, size, stdout);
  RowUnemitted[row] = false;
}

// Writes the rows the cursor has left, except row keep, which it has come
// back to and which stays open.
void EmitLeftRows(int keep) {
  for (int i = 0; i < LeftRowCount; ++i) {
    int row = LeftRows[i];
    if (row != keep && RowUnemitted[row]) EmitRow(row);
  }
  LeftRowCount = 0;
}

void NoteRowLeft(int row) {
  if (Mode != ConsoleMode::kPlain || !RowUnemitted[row]) return;
  for (int i = 0; i < LeftRowCount; ++i) {
    if (LeftRows[i] == row) return;
  }
  LeftRows[LeftRowCount++] = row;
}

// --- The model ---

void MoveCursor(int column, int row) {
  if (row != CursorY) NoteRowLeft(CursorY);
  CursorX = column;
  CursorY = row;
}

void BlankRow(int row, int left, int right, std::uint8_t attr) {
  for (int column = left; column <= right; ++column) ScreenCell(row, column) = Cell{U' ', attr};
}

void ScrollWindowUp() {
  // A row waiting to be written out may be about to leave the screen.
  if (Mode == ConsoleMode::kPlain) EmitLeftRows(0);
  if (WindowLeft == 1 && WindowRight == kScreenColumns && WindowBottom > WindowTop) {
    // Whole rows: the top one becomes the new bottom one.
    int top = RowAt[WindowTop];
    std::memmove(&RowAt[WindowTop], &RowAt[WindowTop + 1],
                 sizeof(RowAt[0]) * static_cast<std::size_t>(WindowBottom - WindowTop));
    RowAt[WindowBottom] = top;
    std::memmove(&RowUnemitted[WindowTop], &RowUnemitted[WindowTop + 1],
                 sizeof(RowUnemitted[0]) * static_cast<std::size_t>(WindowBottom - WindowTop));
  } else {
    for (int row = WindowTop; row < WindowBottom; ++row) {
      for (int column = WindowLeft; column <= WindowRight; ++column) {
        ScreenCell(row, column) = ScreenCell(row + 1, column);
      }
      RowUnemitted[row] = RowUnemitted[row + 1];
    }
  }
  BlankRow(WindowBottom, WindowLeft, WindowRight, CurrentAttr());
  RowUnemitted[WindowBottom] = false;
}

// A row down, scrolling at the window's bottom; the row left is complete.
void ModelLineFeed() {
  if (Mode == ConsoleMode::kPlain) {
    EmitLeftRows(CursorY);
    EmitRow(CursorY);
  }
  if (CursorY >= WindowBottom) {
    ScrollWindowUp();
  } else {
    ++CursorY;
  }
}

void PutCharacter(char32_t code) {
  if (Mode == ConsoleMode::kPlain && LeftRowCount > 0) EmitLeftRows(CursorY);
  if (Mode == ConsoleMode::kTerminal) EmitCharacter(code);
  ScreenCell(CursorY, CursorX) = Cell{code, CurrentAttr()};
  RowUnemitted[CursorY] = true;
  // The last column wraps at once. The terminal wraps on its own, when the
  // next character comes, so nothing is sent for it.
  if (CursorX >= WindowRight) {
    CursorX = WindowLeft;
    ModelLineFeed();
  } else {
    ++CursorX;
  }
}

void CarriageReturn() {
  CursorX = WindowLeft;
  if (Mode != ConsoleMode::kTerminal) return;
  TerminalOut += '\r';
  if (WindowLeft > 1) {
    TerminalOut += "\x1b[";
    AppendNumber(TerminalOut, WindowLeft - 1);
    TerminalOut += 'C';
  }
  AfterCarriageReturn = true;
}

void LineFeed() {
  ModelLineFeed();
  if (Mode != ConsoleMode::kTerminal) return;
  // A tty turns "\n" into CR LF; a line feed of its own keeps the column,
  // which the index sequence does.
  TerminalOut += AfterCarriageReturn ? "\n" : "\x1b" "D";
  AfterCarriageReturn = false;
}

void Backspace() {
  if (CursorX > WindowLeft) --CursorX;
  if (Mode != ConsoleMode::kTerminal) return;
  // Sent even at the model's left edge: a child may have moved the real
  // cursor, and the terminal stops at its own left edge.
  TerminalOut += '\b';
  AfterCarriageReturn = false;
}

void ResetModel() {
  for (int row = 0; row <= kScreenRows; ++row) {
    RowAt[row] = row;
    for (Cell& cell : ScreenRows[row]) cell = Cell{};
  }
  WindowLeft = 1, WindowTop = 1, WindowRight = kScreenColumns, WindowBottom = kScreenRows;
  CursorX = 1, CursorY = 1;
  Foreground = 7, Background = 0;
  for (bool& unemitted : RowUnemitted) unemitted = false;
  LeftRowCount = 0;
}

void EndWrite() {
  if (Mode == ConsoleMode::kTerminal) SendTerminal();
}

// --- Signals ---

constexpr char kResetColours[] = "\x1b[0m";
// The region reset homes the cursor; the row under the frame is free.
constexpr char kResetAll[] = "\x1b[r\x1b[0m\x1b[25;1H";

void OnFatalSignal(int number) {
  if (TerminalActive) {
    if (RegionChanged) {
      (void)!write(STDOUT_FILENO, kResetAll, sizeof kResetAll - 1);
    } else {
      (void)!write(STDOUT_FILENO, kResetColours, sizeof kResetColours - 1);
    }
  }
  void (*cleanup)() = FatalCleanup;
  if (cleanup != nullptr) cleanup();
  // The handler was reset to the default on entry and the signal is not
  // blocked, so this ends the process with the signal, as the shell expects.
  raise(number);
}

void InstallSignalHandlers() {
  if (HandlersInstalled) return;
  HandlersInstalled = true;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int s : signals) sigaddset(&action.sa_mask, s);
  for (int s : signals) {
    struct sigaction previous;
    // A signal ignored by whoever started us (nohup, a background job)
    // stays ignored.
    if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

void CloseAtExit() { CloseConsole(); }

bool StdoutIsLargeTerminal() {
  if (!isatty(STDOUT_FILENO)) return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
  winsize size;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return false;
  return size.ws_col >= kScreenColumns && size.ws_row >= kScreenRows;
}

void OpenTerminalLocale() {
  if (TerminalLocale != nullptr) freelocale(TerminalLocale);
  TerminalLocale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  // The program's own locale stays "C": only the console reads the user's.
  TerminalUtf8 = TerminalLocale != nullptr &&
                 std::strcmp(nl_langinfo_l(CODESET, TerminalLocale), "UTF-8") == 0;
}

}  // namespace

void OpenConsole() {
  ResetModel();
  Mode = StdoutIsLargeTerminal() ? ConsoleMode::kTerminal : ConsoleMode::kPlain;
  TerminalOut.clear();
  ForegroundSet = BackgroundSet = false;
  TerminalColoursKnown = false;
  AfterCarriageReturn = false;
  RegionChanged = 0;
  if (Mode == ConsoleMode::kTerminal) OpenTerminalLocale();
  TerminalActive = Mode == ConsoleMode::kTerminal;
  InstallSignalHandlers();
  if (!ExitHookInstalled) {
    ExitHookInstalled = true;
    std::atexit(CloseAtExit);
  }
}

void OpenRecordingConsole() {
  ResetModel();
  Mode = ConsoleMode::kRecording;
  TerminalActive = 0;
  RegionChanged = 0;
  TerminalOut.clear();
}

ConsoleMode CurrentConsoleMode() { return Mode; }

// Also called at exit, so a second call must do no harm.
void CloseConsole() {
  if (Mode == ConsoleMode::kPlain) {
    EmitLeftRows(CursorY);
    if (RowUnemitted[CursorY]) EmitRow(CursorY);
    std::fflush(stdout);
  } else if (Mode == ConsoleMode::kTerminal && TerminalActive) {
    TerminalActive = 0;
    TerminalOut += RegionChanged ? kResetAll : kResetColours;
    SendTerminal();
    std::fflush(stdout);
  }
}

void FlushConsole() {
  if (Mode == ConsoleMode::kTerminal) {
    SendTerminal();
    // A child may set colours of its own, and a line end of its own.
    TerminalColoursKnown = false;
    AfterCarriageReturn = false;
  }
  std::fflush(stdout);
}

void SetFatalSignalCleanup(void (*cleanup)()) { FatalCleanup = cleanup; }

void SetTextColor(int foreground) {
  Foreground = foreground & 0x0F;
  ForegroundSet = true;
}

void SetTextBackground(int background) {
  Background = background & 0x07;
  BackgroundSet = true;
}

void ClearWindow() {
  if (Mode == ConsoleMode::kPlain) {
    // Rows about to be blanked are written out first, whatever they hold.
    EmitLeftRows(0);
    if (RowUnemitted[CursorY]) EmitRow(CursorY);
  }
  for (int row = WindowTop; row <= WindowBottom; ++row) {
    BlankRow(row, WindowLeft, WindowRight, CurrentAttr());
    RowUnemitted[row] = false;
  }
  CursorX = WindowLeft;
  CursorY = WindowTop;
  if (Mode != ConsoleMode::kTerminal) return;
  EmitColours();
  bool fullWidth = WindowLeft == 1 && WindowRight == kScreenColumns;
  if (fullWidth && WindowTop == 1 && WindowBottom == kScreenRows) {
    TerminalOut += "\x1b[H\x1b[2J";
  } else {
    for (int row = WindowTop; row <= WindowBottom; ++row) {
      EmitCursorPosition(WindowLeft, row);
      if (fullWidth) {
        TerminalOut += "\x1b[2K";
      } else {
        TerminalOut += "\x1b[";
        AppendNumber(TerminalOut, WindowRight - WindowLeft + 1);
        TerminalOut += 'X';
      }
    }
  }
  EmitCursorPosition(WindowLeft, WindowTop);
  SendTerminal();
}

void SetWindow(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > kScreenColumns || bottom > kScreenRows || left > right ||
      top > bottom) {
    return;
  }
  WindowLeft = left, WindowTop = top, WindowRight = right, WindowBottom = bottom;
  MoveCursor(left, top);
  if (Mode != ConsoleMode::kTerminal) return;
  // Only rows scroll on the terminal; the program's windows are full width.
  TerminalOut += "\x1b[";
  AppendNumber(TerminalOut, top);
  TerminalOut += ';';
  AppendNumber(TerminalOut, bottom);
  TerminalOut += 'r';
  RegionChanged = 1;
  EmitCursorPosition(left, top);
  SendTerminal();
}

void GotoXY(int column, int row) {
  int x = WindowLeft + column - 1;
  int y = WindowTop + row - 1;
  if (column < 1 || row < 1 || x > WindowRight || y > WindowBottom) return;
  MoveCursor(x, y);
  if (Mode != ConsoleMode::kTerminal) return;
  EmitCursorPosition(x, y);
  SendTerminal();
}

void WriteText(std::string_view text) {
  if (IoResultPending()) return;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      CarriageReturn();
    } else if (byte == '\n') {
      LineFeed();
    } else if (byte == '\b') {
      Backspace();
    } else {
      PutCharacter(kCp437[byte]);
    }
  }
  EndWrite();
}

void WriteName(std::string_view name) {
  if (IoResultPending()) return;
  // A name never moves the cursor: every byte of it is a character.
  while (!name.empty()) {
    char32_t code;
    std::size_t length = DecodeUtf8(name, code);
    if (length == 0) {
      PutCharacter(kCp437[static_cast<unsigned char>(name[0])]);
      name.remove_prefix(1);
      continue;
    }
    // The C1 controls are well-formed UTF-8 but act on terminals.
    PutCharacter(code < 0xA0 ? kReplacement : code);
    name.remove_prefix(length);
  }
  EndWrite();
}

namespace {

std::string HeldBack;  // the start of a UTF-8 sequence that a child's next write ends
bool ChildAfterCr = false;

// The length of an incomplete UTF-8 sequence that ends text, or 0.
std::size_t IncompleteTail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    std::size_t need = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
    return byte >= 0xC2 && need > back ? back : 0;
  }
  return 0;
}

}  // namespace

bool PlainChildLineOpen = false;

// A pipe or a file gets the child's lines between the program's own, as the
// characters the screen would show.
void WritePlainChildText(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    char c = text[0];
    if (c == '\n' || c == '\r') {
      if (c == '\n' || (text.size() > 1 && text[1] != '\n')) out += '\n';
      PlainChildLineOpen = false;
      text.remove_prefix(1);
      continue;
    }
    PlainChildLineOpen = true;
    if (c == '\t') {
      out += ' ';
      text.remove_prefix(1);
      continue;
    }
    char32_t code;
    std::size_t length = DecodeUtf8(text, code);
    if (length == 0) {
      code = kCp437[static_cast<unsigned char>(c)];
      length = 1;
    } else if (code < 0xA0) {
      code = kReplacement;
    }
    AppendUtf8(out, code);
    text.remove_prefix(length);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void WriteChildOutput(std::string_view bytes) {
  std::string text = HeldBack + std::string(bytes);
  HeldBack.clear();
  std::size_t tail = IncompleteTail(text);
  HeldBack = text.substr(text.size() - tail);
  text.resize(text.size() - tail);
  if (Mode == ConsoleMode::kPlain) {
    WritePlainChildText(text);
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : '\0';
    bool moves = c == '\r' || c == '\n' || c == '\b' || c == '\t';
    if (i < text.size() && !moves) continue;
    if (i > start) {
      WriteName(std::string_view(text).substr(start, i - start));
      ChildAfterCr = false;
    }
    start = i + 1;
    if (i == text.size()) break;
    if (c == '\n') {
      WriteText(ChildAfterCr ? "\n" : "\r\n");
    } else if (c == '\t') {
      WriteText(" ");
    } else {
      WriteText(std::string(1, c));
    }
    ChildAfterCr = c == '\r';
  }
}

void EndChildOutput() {
  if (Mode == ConsoleMode::kPlain) {
    if (!HeldBack.empty()) WritePlainChildText(HeldBack);
    if (PlainChildLineOpen) std::fwrite("\n", 1, 1, stdout);
    PlainChildLineOpen = false;
    std::fflush(stdout);
    HeldBack.clear();
    return;
  }
  if (!HeldBack.empty()) WriteName(HeldBack);
  HeldBack.clear();
  ChildAfterCr = false;
}

void WriteLine(std::string_view text) {
  if (IoResultPending()) return;
  WriteText(text);
  WriteText("\r\n");
}

std::string ScreenRow(int row) {
  std::string text;
  if (row < 1 || row > kScreenRows) return text;
  for (int column = 1; column <= kScreenColumns; ++column) AppendUtf8(text, ScreenCell(row, column).Code);
  return text;
}

std::uint8_t ScreenAttr(int column, int row) {
  if (column < 1 || column > kScreenColumns || row < 1 || row > kScreenRows) return 0;
  return ScreenCell(row, column).Attr;
}

int CursorColumn() { return CursorX; }
int CursorRow() { return CursorY; }
