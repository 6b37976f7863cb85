// Shared test support.
#include "tests/test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error_state.h"
#include "host/fence.h"

namespace fs = std::filesystem;

// Gives a test a private directory, helpers to fill and inspect it, and a way to run child
// programs and collect their output, exit status and peak memory. SetUp must succeed in creating
// the directory before its path is stored, so an empty scratch_ tells TearDown there is nothing to
// remove. RunProgram applies environment entries after the fork, so they never reach the test
// process, while a direct ApplyEnvironment call does change it and pairs with SavedEnvironment.
// RemoveAll itself falls back on RunProgram when the library leaves something behind.
void ScratchTest::SetUp() {
  ResetErrorState();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/konvat2-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  scratch_ = pattern;
  savedDir_ = fs::current_path().string();
  // What the program erases in a test must lie in the test's own folder.
  FenceAllowTree(scratch_);
}

// GoogleTest calls this even when SetUp failed fatally, hence the checks for empty strings. The
// process leaves the scratch directory before it is deleted, so the next test does not start in a
// directory that is gone.
void ScratchTest::TearDown() {
  if (!savedDir_.empty()) (void)chdir(savedDir_.c_str());
  FenceForgetFiles();
  if (!scratch_.empty()) FenceForgetTree(scratch_);
  if (!scratch_.empty()) RemoveAll(scratch_);
}

std::string ScratchTest::At(std::string_view relative) const {
  return scratch_ + "/" + std::string(relative);
}

void WriteFile(const std::string& path, std::string_view bytes) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Since lstat does not follow links, a dangling symlink counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  // Give back the write bits first, so that a read-only directory can be emptied.
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // The mode changes before the iterator advances, because advancing is what opens this
      // directory. is_directory follows links, so the symlink test keeps chmod from reaching a
      // target outside the tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    chmod(path.c_str(), 0700);
  }
  fs::remove_all(path, ec);
  // A tree deeper than a path can name (a test's own deep tree) is beyond
  // the library; rm takes it apart relative to each directory.
  if (Exists(path)) RunProgram({"/bin/rm", "-rf", "--", path});
}

void MakeDeepTree(const std::string& dir, int levels, const std::string& file, std::string_view contents) {
  fs::create_directories(dir);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Closing the parent at each step keeps at most two descriptors open, so the descriptor limit
    // does not bound the depth either.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int out = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  close(fd);
  ASSERT_GE(out, 0);
  ASSERT_EQ(write(out, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(out);
}

void ApplyEnvironment(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    // Only the first '=' splits: "A=b=c" sets A to "b=c", and "A=" sets A to empty rather than
    // removing it.
    auto eq = e.find('=');
    if (eq == std::string::npos) {
      unsetenv(e.c_str());
    } else {
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& env) {
  RunResult result;
  int pipefd[2];
  if (pipe(pipefd) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    // Changing directory before execvp means a relative argv[0] with a slash is resolved from cwd.
    // _exit skips the exit handlers and stream buffers inherited from the test process.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    ApplyEnvironment(env);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent held this end open, read would never see end of file. The output is drained
  // before waiting, since a child that fills the pipe blocks until someone reads.
  close(pipefd[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0) result.Output.append(buffer, n);
  close(pipefd[0]);
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return result;
  // A child killed by signal 9 gives ExitCode 137 and Signal 9.
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  result.PeakKib = usage.ru_maxrss;
  return result;
}

std::vector<RecordedRun> ReadRecordedRuns(const std::string& path) {
  std::string s = ReadFile(path);
  std::vector<RecordedRun> runs;
  std::size_t i = 0;
  // Reads a length, a colon, that many bytes, then skips one separator. For "4:/tmp\n" at i = 4,
  // colon is 5, out is "/tmp" and i becomes 11. The length lets an argument contain newlines or
  // even "end\n".
  auto field = [&](std::string& out) {
    std::size_t colon = s.find(':', i);
    std::size_t n = std::strtoul(s.substr(i, colon - i).c_str(), nullptr, 10);
    out = s.substr(colon + 1, n);
    i = colon + 1 + n + 1;
  };
  while (s.compare(i, 4, "run\n") == 0) {
    i += 4;
    RecordedRun run;
    field(run.Cwd);
    while (i < s.size() && s.compare(i, 4, "end\n") != 0) {
      std::string arg;
      field(arg);
      run.Argv.push_back(arg);
    }
    i += 4;
    runs.push_back(run);
  }
  return runs;
}

void SavedEnvironment::Save(std::initializer_list<const char*> names) {
  saved_.clear();
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // The value is copied because a later setenv may invalidate getenv's pointer; nullopt keeps
    // unset apart from set but empty.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
}

void SavedEnvironment::Restore() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  saved_.clear();
}
