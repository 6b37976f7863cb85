// Synchronous start of a program through posix_spawn, or of an own archiver
// command in a child of this process.
#include "host/program.h"

#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archiver/entry.h"
#include "host/console.h"
#include "host/environment.h"
#include "host/error_codes.h"
#include "host/signals.h"

extern char** environ;

namespace {

volatile sig_atomic_t RunningChild = 0;

// The program's environment with the archiver folder in front of PATH, so
// that the commands the templates name are ours, not whatever else is found.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  std::string folder = ArchiverFolder();
  bool pathSeen = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (!folder.empty() && !pathSeen && entry.compare(0, 5, "PATH=") == 0) {
      pathSeen = true;
      std::string rest = entry.substr(5);
      entry = "PATH=" + folder + (rest.empty() ? "" : ":" + rest);
    }
    env.push_back(std::move(entry));
  }
  if (!folder.empty() && !pathSeen) env.push_back("PATH=" + folder + ":/usr/local/bin:/usr/bin:/bin");
  return env;
}

// The value PATH has for a command: the archiver folder in front.
std::string CommandPath() {
  std::string folder = ArchiverFolder();
  const char* inherited = std::getenv("PATH");
  if (inherited == nullptr) return folder.empty() ? std::string() : folder + ":/usr/local/bin:/usr/bin:/bin";
  if (folder.empty()) return inherited;
  return *inherited == '\0' ? folder : folder + ":" + inherited;
}

// Shows what the started child writes to the pipe, through the console's
// filter, until it closes it; then waits for the child to end.
int CollectAndWait(pid_t pid, int output, std::int32_t& exitCode) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteChildOutput(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  EndChildOutput();
  close(output);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      RunningChild = 0;
      return HostCode(errno);
    }
  }
  RunningChild = 0;
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 0;
}

// Starts path with args, its output and errors read through a pipe and
// shown by the console's filter, so that no byte of it reaches the terminal
// raw; waits for it to end.
int SpawnAndWait(const std::string& path, std::vector<std::string> args, std::int32_t& exitCode) {
  exitCode = 0;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (path.empty()) return HostCode(ENOENT);
  FlushConsole();  // what the program wrote must stand before the child's output
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return HostCode(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (rc != 0) {
    close(output[0]);
    return HostCode(rc);
  }
  RunningChild = pid;
  return CollectAndWait(pid, output[0], exitCode);
}

// The archiver program's file when path is that very file (one of the
// links to it in the archiver folder), empty otherwise: a user's own
// command put there under a command's name is a program of its own.
std::string OwnArchiverProgram(const std::string& path) {
  std::string folder = ArchiverFolder();
  if (folder.empty()) return std::string();
  std::string program = folder + "/" + archiver::kArchiverProgramName;
  struct stat command, own;
  if (stat(path.c_str(), &command) != 0 || stat(program.c_str(), &own) != 0) return std::string();
  if (command.st_dev != own.st_dev || command.st_ino != own.st_ino) return std::string();
  return program;
}

// Runs an archiver command of this program's own in a child of this
// process: what its program would do, without loading one. The child is
// what the started program would be: its output into the pipe, no other
// file of this process open, the ending signals at their defaults until
// the command takes them, the archiver folder in front of PATH.
int ForkAndWait(const archiver::Command& command, const std::string& program, const std::vector<std::string>& args,
                std::int32_t& exitCode) {
  exitCode = 0;
  const std::string path = CommandPath();
  const std::vector<std::string> commandArgs(args.begin() + 1, args.end());
  FlushConsole();
  std::fflush(nullptr);  // nothing buffered may be written twice
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return HostCode(errno);
  // Held until the child has its own handlers and its parent knows it, so
  // that neither takes a signal meant for the other.
  HoldEndingSignals();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    close_range(3, ~0U, 0);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
      struct sigaction previous;
      if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) std::signal(s, SIG_DFL);
    }
    if (!path.empty()) setenv("PATH", path.c_str(), 1);
    ReleaseEndingSignals();
    int status = archiver::RunAsCommand(command, commandArgs, program);
    std::fflush(nullptr);
    _exit(status);
  }
  int error = errno;
  if (pid > 0) RunningChild = pid;
  ReleaseEndingSignals();
  close(output[1]);
  if (pid < 0) {
    close(output[0]);
    return HostCode(error);
  }
  return CollectAndWait(pid, output[0], exitCode);
}

// Runs path as a program, or as this program's own archiver command.
int RunAndWait(const std::string& path, std::vector<std::string> args, std::int32_t& exitCode) {
  std::string program = OwnArchiverProgram(path);
  if (!program.empty()) {
    if (const archiver::Command* command = archiver::FindCommand(args[0])) {
      return ForkAndWait(*command, program, args, exitCode);
    }
  }
  return SpawnAndWait(path, std::move(args), exitCode);
}

// Characters that sh takes as they are in an unquoted word.
bool IsPlainWordCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '_' || c == '-' || c == '.' || c == '/' || c == ',' || c == ':' || c == '@' || c == '+' || c == '=';
}

// The words of a line made of blanks, plain characters and single quotes,
// as sh would split it; false for anything else (sh must run that).
bool SplitWords(std::string_view line, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      word.append(line.substr(i + 1, end - i - 1));
      inWord = true;
      i = end;
    } else if (IsPlainWordCharacter(c)) {
      word += c;
      inWord = true;
    } else {
      return false;
    }
  }
  if (inWord) words.push_back(word);
  // An assignment in front of a command, and sh's own commands and words,
  // are sh's business.
  static const char* const kShellWords[] = {
      ".", ":", "[", "alias", "bg", "break", "cd", "chdir", "command", "continue", "echo", "eval",
      "exec", "exit", "export", "false", "fc", "fg", "getopts", "hash", "jobs", "kill", "local",
      "printf", "pwd", "read", "readonly", "return", "set", "shift", "test", "times", "trap", "true",
      "type", "ulimit", "umask", "unalias", "unset", "wait", "!", "case", "do", "done", "elif", "else",
      "esac", "fi", "for", "if", "in", "then", "until", "while", "{", "}"};
  if (words.empty() || words[0].find('=') != std::string::npos) return false;
  for (const char* shellWord : kShellWords) {
    if (words[0] == shellWord) return false;
  }
  return true;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// What sh would say on its standard error, and its result.
void ShellComplaint(const std::string& name, const char* what, int code, std::int32_t& exitCode) {
  WriteChildOutput("/bin/sh: 1: " + name + ": " + what + "\n");
  EndChildOutput();
  exitCode = code;
}

}  // namespace

int StartProgram(std::string_view program, std::string_view arguments, std::int32_t& exitCode) {
  std::string path(program);
  std::vector<std::string> args{path};
  if (arguments.substr(0, 3) == "/C ") {
    args.push_back("-c");
    args.emplace_back(arguments.substr(3));
  } else if (!arguments.empty()) {
    args.emplace_back(arguments);
  }
  return SpawnAndWait(path, std::move(args), exitCode);
}

int StartCommandLine(std::string_view commandLine, std::int32_t& exitCode) {
  std::vector<std::string> words;
  if (!SplitWords(commandLine, words)) {
    return StartProgram("/bin/sh", "/C " + std::string(commandLine), exitCode);
  }
  std::string name = words[0];
  std::string path;
  if (name.find('/') != std::string::npos) {
    path = name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      ShellComplaint(name, "not found", 127, exitCode);
      return 0;
    }
  } else {
    // The archiver folder first, then PATH, as the child's PATH says.
    std::string folders = ArchiverFolder();
    const char* inherited = std::getenv("PATH");
    std::string rest = inherited != nullptr ? inherited : "/usr/local/bin:/usr/bin:/bin";
    folders = folders.empty() ? rest : folders + ":" + rest;
    std::size_t start = 0;
    while (start <= folders.size() && path.empty()) {
      std::size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      std::string dir = folders.substr(start, end - start);
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (IsExecutableFile(candidate)) path = candidate;
      start = end + 1;
    }
    if (path.empty()) {
      ShellComplaint(name, "not found", 127, exitCode);
      return 0;
    }
  }
  if (!IsExecutableFile(path)) {
    ShellComplaint(name, "Permission denied", 126, exitCode);
    return 0;
  }
  int code = RunAndWait(path, words, exitCode);
  if (code == HostCode(ENOEXEC)) {
    // A script without its interpreter line: sh runs it itself.
    words.insert(words.begin(), "/bin/sh");
    words[1] = path;
    return SpawnAndWait("/bin/sh", std::move(words), exitCode);
  }
  return code;
}

void EndRunningProgram() {
  pid_t child = RunningChild;
  if (child <= 0) return;
  kill(child, SIGTERM);
  int saved = errno;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = saved;
}
