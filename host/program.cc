// Synchronous start of a program through posix_spawn.
#include "host/program.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/environment.h"
#include "host/error_codes.h"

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

}  // namespace

int StartProgram(std::string_view program, std::string_view arguments, std::int32_t& exitCode) {
  exitCode = 0;
  std::string path(program);
  std::vector<std::string> args{path};
  if (arguments.substr(0, 3) == "/C ") {
    args.push_back("-c");
    args.emplace_back(arguments.substr(3));
  } else if (!arguments.empty()) {
    args.emplace_back(arguments);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (path.empty()) return HostCode(ENOENT);
  FlushConsole();  // what the program wrote must stand before the child's output
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return HostCode(rc);
  RunningChild = pid;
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

void EndRunningProgram() {
  pid_t child = RunningChild;
  if (child <= 0) return;
  kill(child, SIGTERM);
  int saved = errno;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = saved;
}
