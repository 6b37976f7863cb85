// Draws a frame like konvat2's and fills its text window, through the real
// console, so that tests can look at a terminal (or a pipe) afterwards.
//
//   console_demo              frame, 30 log lines (the window scrolls), one
//                             of them interrupted by a child's output
//   console_demo wait FILE    frame and one line "waiting", then waits for a
//                             signal; the fatal-signal cleanup creates FILE
#include "host/console.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

const std::string kRule(79, '\xC4');
const char* CleanupFile = nullptr;

void DrawFrame() {
  SetTextBackground(0);
  SetTextColor(7);
  ClearWindow();
  GotoXY(1, 1);
  SetTextColor(14);
  WriteLine("");
  WriteLine("Konvat/2 1.1  console demo, sch\x94n, K\x84se");
  SetTextColor(15);
  WriteText(kRule);
  GotoXY(1, 24);
  WriteText(kRule);
  SetWindow(1, 4, 80, 23);
  SetWindow(1, 1, 80, 25);
  GotoXY(4, 24);
  WriteText("\xB4konvat to ZIP\xC3");
  SetWindow(1, 4, 80, 23);
}

// " Processing " and the path field up to the status field, as the scan
// writes them.
void StartLogLine(const std::string& path) {
  SetTextColor(10);
  WriteText("\r\n Processing ");
  SetTextColor(11);
  std::string field = path.size() < 53 ? path + " " + std::string(53 - path.size() - 1, '.') : path;
  WriteName(field);
  WriteText(" ");
}

void StatusWord(int colour, const std::string& word) {
  SetTextColor(colour);
  WriteText(word + std::string(word.size(), '\b'));
}

void RunChild(const char* command) {
  FlushConsole();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status;
  while (pid > 0 && waitpid(pid, &status, 0) < 0) {
  }
}

void CreateCleanupFile() {
  int fd = open(CleanupFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  OpenConsole();
  DrawFrame();
  if (argc >= 3 && std::string(argv[1]) == "wait") {
    CleanupFile = argv[2];
    SetFatalSignalCleanup(CreateCleanupFile);
    SetTextColor(10);
    WriteLine("waiting");
    FlushConsole();
    for (;;) pause();
  }
  for (int n = 1; n <= 30; ++n) {
    std::string number = (n < 10 ? "0" : "") + std::to_string(n);
    if (n == 29) {
      // A name's bytes are characters, never controls.
      StartLogLine("/srv/in/F\xC3\xBC\x1b[2J" + number + ".ARJ");
    } else {
      StartLogLine("/srv/in/FILE" + number + ".ARJ");
    }
    StatusWord(10, "unpack");
    if (n == 30) RunChild("printf 'child output\\n'");
    StatusWord(14, "ok    ");
    StatusWord(11, "pack");
    StatusWord(12, "del");
    StatusWord(14, "time");
    StatusWord(14, "ok  ");
    SetTextColor(14);
    WriteText("ok    ");
    SetTextColor(7);
  }
  WriteText("\r\n");
  SetWindow(1, 1, 80, 25);
  GotoXY(1, 1);
  CloseConsole();
  return 0;
}
