// The failure line, the command's own directories, signals and children.
#include "archiver/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "archiver/comments.h"
#include "archiver/files.h"

extern char** environ;

namespace archiver {
namespace {

std::string g_name = "archiver";
std::vector<std::string> g_own_dirs;
// Holds the first signal caught, 0 while there is none. The handler writes it and ordinary code
// reads it, hence the type.
volatile sig_atomic_t g_signal = 0;
// The running child, 0 when there is none. The handler checks for a positive value because kill
// with pid 0 would signal the command's whole process group.
volatile pid_t g_child = 0;

// Does no more than record the signal and pass SIGTERM to the child. Removing directories is not
// allowed in a handler, so that waits until CheckSignal runs in ordinary code.
void OnSignal(int signal) {
  if (g_signal == 0) g_signal = signal;
  pid_t child = g_child;
  if (child > 0) kill(child, SIGTERM);
}

// Calls come in pairs with the same saved: the first stores the old mask there, the second puts it
// back. Restoring the mask instead of unblocking keeps signals blocked that were blocked before.
void BlockSignals(bool block, sigset_t* saved) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(block ? SIG_BLOCK : SIG_SETMASK, block ? &set : saved, block ? saved : nullptr);
}

}  // namespace

void SetCommandName(std::string_view name) { g_name = std::string(name); }
const std::string& CommandName() { return g_name; }

std::string Escaped(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  auto escape = [&](unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
    out += buffer;
  };
  while (at < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    // A valid UTF-8 sequence stands as it is, but for the C1 controls; any
    // other byte of 0x80 and above is shown escaped, since a terminal may
    // take it for a control.
    std::size_t length = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is not valid, so its bytes are escaped one at a
    // time.
    bool valid = length != 0 && at + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i) valid = (static_cast<unsigned char>(text[at + i]) >> 6) == 2;
    // C2 followed by a byte below A0 encodes a C1 control, and C0 or C1 would be an overlong form
    // of an ASCII character. The bytes C2 9B come out as \xC2\x9B: the first is escaped here, the
    // second on the next round, as it cannot start a sequence.
    if (valid && !(c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) && c != 0xC0 && c != 0xC1) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      escape(c);
      ++at;
    }
  }
  return out;
}

// The newline is added after escaping, so it is the only raw one in the line. _Exit runs no
// destructors or exit handlers, so the directories have to be removed explicitly before it.
void Die(int status, std::string_view line) {
  std::string text = g_name + ": " + Escaped(line) + "\n";
  // One write, so that the line never interleaves with another's.
  ssize_t written = write(2, text.data(), text.size());
  (void)written;
  RemoveOwnDirectories();
  std::_Exit(status);
}

void Usage(std::string_view synopsis) { Die(2, "usage: " + std::string(synopsis)); }
void Lacking(std::string_view job) { Die(2, "no archiver on this system can " + std::string(job)); }

void RemoveOnExit(const std::string& dir) { g_own_dirs.push_back(dir); }

// Takes off the first match only and ignores a directory that is not listed.
void Forget(const std::string& dir) {
  for (auto it = g_own_dirs.begin(); it != g_own_dirs.end(); ++it) {
    if (*it == dir) {
      g_own_dirs.erase(it);
      return;
    }
  }
}

void RemoveOwnDirectories() {
  // A signal now must not cut the removal short.
  sigset_t saved;
  BlockSignals(true, &saved);
  // Works from the newest entry back, so a directory made inside an earlier one goes first. The
  // list ends empty, and a second call does nothing.
  while (!g_own_dirs.empty()) {
    RemoveTree(g_own_dirs.back());
    g_own_dirs.pop_back();
  }
  BlockSignals(false, &saved);
}

void CatchSignals() {
  struct sigaction action;
  // Zeroed flags mean that SA_RESTART is off. A signal then interrupts the waitpid in Run with
  // EINTR, which is how Run notices that it should stop waiting.
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Has to be called at points where cleaning up is possible, as Run does before and after a child.
// SIGINT, number 2, gives exit status 130.
void CheckSignal() {
  int signal = g_signal;
  if (signal == 0) return;
  RemoveOwnDirectories();
  std::_Exit(128 + signal);
}

namespace {
// The value konvat2 gave for this one command, taken out of the environment
// so that no tool started from here sees it.
std::optional<std::string> g_program_in_front;
}  // namespace

void PrepareEnvironment() {
  TakeCommentVariables();
  // The value is copied before unsetenv, after which the pointer may no longer be used.
  // ProgramInFront reads the copy, so this function must have run first.
  if (const char* value = std::getenv(kProgramInFrontVariable)) g_program_in_front = value;
  unsetenv(kProgramInFrontVariable);
  // Options that a user keeps for his own use of these tools would change
  // what the templates do (unzip -a would rewrite binary files), and the JVM
  // announces its own on stderr.
  for (const char* name : {"UNZIP", "UNZIPOPT", "ZIP", "ZIPOPT", "ARJ_SW", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
                           "JDK_JAVA_OPTIONS", "LANG", "LANGUAGE"}) {
    unsetenv(name);
  }
  // LC_ALL overrides the other locale variables, so any LC_ setting the user has left takes no
  // effect.
  setenv("LC_ALL", "C", 1);
}

std::optional<std::size_t> ProgramInFront() {
  if (!g_program_in_front) return std::nullopt;
  const std::string& text = *g_program_in_front;
  // A number of bytes, at least one, written plainly: anything else was not
  // written by konvat2 and is refused rather than read as some length.
  if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos ||
      text[0] == '0') {
    Fail(std::string(kProgramInFrontVariable) + " is not a length in bytes: " + text);
  }
  // At most 15 digits reach this point, so the number fits in 64 bits and stoull cannot throw. The
  // check for a leading zero has refused both "0" and forms like "007".
  return static_cast<std::size_t>(std::stoull(text));
}

namespace {
std::string g_program_file;
}  // namespace

void SetOwnProgramFile(const std::string& path) { g_program_file = path; }

std::string OwnProgramFile() {
  if (!g_program_file.empty()) return g_program_file;
  char buffer[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length. On failure
  // the result is empty.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void SetEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

ToolRun Run(const std::vector<std::string>& argv, const std::string& cwd,
            const std::vector<std::string>& extra_env) {
  ToolRun result;
  result.path = argv.empty() ? std::string() : argv[0];
  CheckSignal();
  // Output goes to a file in memory and not to a pipe, so the child cannot block on a full pipe
  // while the parent merely waits. The descriptor closes on exec; the child keeps the copies at 1
  // and 2, which share one offset and so keep both streams in order.
  int log = memfd_create("tool-output", MFD_CLOEXEC);
  if (log < 0) {
    result.start_error = errno;
    return result;
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      std::size_t eq = extra.find('=');
      // The comparison includes the '=', so an extra PATH=... replaces PATH but not PATHEXT.
      // Entries in extra_env must therefore have the form NAME=value.
      if (entry.substr(0, eq + 1) == std::string_view(extra).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const std::string& extra : extra_env) env_strings.push_back(extra);
  std::vector<char*> envp;
  // The pointers lead into the strings, so they are collected only after env_strings is complete;
  // a later push_back could move them.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The child is spawned while the signals are blocked and would inherit that mask, leaving the
  // handler's SIGTERM without effect. SIGPIPE goes back to its default because an ignored signal
  // stays ignored across exec.
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Blocked until the child is known, so that a signal cannot slip between.
  sigset_t saved;
  BlockSignals(true, &saved);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  if (error == 0) g_child = pid;
  BlockSignals(false, &saved);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    close(log);
    result.start_error = error;
    CheckSignal();
    return result;
  }
  result.started = true;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    if (g_signal == 0) continue;
    // Ended by the signal handler with SIGTERM; a tool that does not go
    // within five seconds is killed.
    bool gone = false;
    // One hundred ticks of 50 ms make the five seconds. WNOHANG lets the loop look without
    // blocking, and an error other than EINTR counts as gone, since nothing is left to wait for.
    for (int tick = 0; tick < 100 && !gone; ++tick) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      gone = done == pid || (done < 0 && errno != EINTR);
      if (!gone) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
    if (!gone) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    break;
  }
  // The child has been reaped and its number may be used again, so the handler must not signal it
  // any more.
  g_child = 0;
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.status = 128 + result.signal;
  }
  struct stat st;
  if (fstat(log, &st) == 0 && st.st_size > 0) {
    // The tail is enough for the failure line.
    off_t from = st.st_size > (1 << 20) ? st.st_size - (1 << 20) : 0;
    // With 3 MiB of output, reading starts at 2 MiB. pread takes the offset explicitly because the
    // child's writing has left the shared one at the end.
    result.output.resize(static_cast<std::size_t>(st.st_size - from));
    ssize_t n = pread(log, result.output.data(), result.output.size(), from);
    result.output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  close(log);
  // If a signal ended the tool, the command exits here as the signal asks, and the caller does not
  // report it as the tool's failure.
  CheckSignal();
  return result;
}

// Blank lines do not replace the last text found, so the result is the last line with something on
// it: "10%\r20%\r\n" gives "20%". Leading blanks go with each line, trailing ones at the end.
std::string LastLine(const std::string& output) {
  std::string last;
  std::size_t begin = 0;
  while (begin <= output.size()) {
    std::size_t end = output.find_first_of("\n\r\b", begin);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + begin, end - begin);
    std::size_t first = line.find_first_not_of(" \t\v\f");
    if (first != std::string_view::npos) last = std::string(line.substr(first));
    begin = end + 1;
  }
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.pop_back();
  if (last.size() > 160) last.resize(160);
  return last;
}

// The signal is checked before the exit code because Run also fills status for a killed tool:
// signal 9 would otherwise read as an exit with 137.
std::string Describe(const std::string& tool, const ToolRun& run) {
  if (!run.started) {
    if (run.start_error == ENOENT) return tool + " was not found: " + run.path + " is not installed";
    return tool + " cannot be started: " + std::strerror(run.start_error);
  }
  std::string said = LastLine(run.output);
  std::string text = run.signal != 0 ? tool + " was killed by signal " + std::to_string(run.signal)
                                     : tool + " exited with " + std::to_string(run.status);
  if (!said.empty()) text += ": " + said;
  return text;
}

void FailTool(std::string_view what, const std::string& tool, const ToolRun& run) {
  Fail(std::string(what) + " (" + Describe(tool, run) + ")");
}

}  // namespace archiver
