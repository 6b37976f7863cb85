// The 80x25 text console: a window, a cursor, colours, and text in code page
// 437. Three back ends share this interface: a real terminal, plain text for
// pipes and files, and a recording screen of cells for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

// The text colours the program uses (background black throughout).
constexpr int kLightGrey = 7;
constexpr int kLightGreen = 10;
constexpr int kLightCyan = 11;
constexpr int kLightRed = 12;
constexpr int kYellow = 14;
constexpr int kWhite = 15;

enum class ConsoleMode { kTerminal, kPlain, kRecording };

// Chooses the back end: a terminal of at least 80x25 with TERM not "dumb"
// is driven with VT sequences; anything else gets plain lines.
// Opening writes nothing; it installs handlers for SIGINT, SIGTERM, SIGHUP
// and SIGQUIT (one ignored at the start stays ignored) and closes the
// console at exit as well.
void OpenConsole();
// For tests: a recording screen, all blanks in light grey on black.
void OpenRecordingConsole();
ConsoleMode CurrentConsoleMode();
// Resets the terminal's scrolling region and colours; flushes plain text.
// After a frame was drawn, the terminal's cursor goes to the start of row 25.
void CloseConsole();

void SetTextColor(int foreground);
void SetTextBackground(int background);
// Clears the window in the current colours; cursor to its top left.
void ClearWindow();
// Sets the window (whole-screen coordinates); cursor to its top left.
void SetWindow(int left, int top, int right, int bottom);
// Cursor position relative to the window, from 1,1.
void GotoXY(int column, int row);

// Writes program text (code page 437 bytes) at the cursor. CR goes to the
// window's left edge, LF a row down (scrolling at the bottom), BS a column
// left without erasing. Nothing is written while a file code is pending.
void WriteText(std::string_view text);
// The same for a file name: valid UTF-8 is shown as it stands, other bytes
// of 0x80 and above are read as code page 437.
void WriteName(std::string_view name);
// What a child program wrote, shown like a name (no byte of it reaches the
// terminal raw: escape sequences show as glyphs), except that CR, LF and
// BS move the cursor as in program text and a lone LF starts a new line.
// A character split between two calls is held back for the next one.
void WriteChildOutput(std::string_view bytes);
// Writes out a character still held back by WriteChildOutput.
void EndChildOutput();
// Called by the handler of a signal that ends the program, after the
// terminal has been reset; must be async-signal-safe.
void SetFatalSignalCleanup(void (*cleanup)());

// Writes out whatever is buffered, before a child shares the console.
void FlushConsole();

// Text, then CR LF.
void WriteLine(std::string_view text);

// The recording screen, for tests: row r (1..25) as UTF-8, trailing blanks
// kept, and the attribute byte (background * 16 + foreground) of a cell.
std::string ScreenRow(int row);
std::uint8_t ScreenAttr(int column, int row);
int CursorColumn();  // whole-screen coordinates
int CursorRow();
