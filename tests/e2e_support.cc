// Support for the end-to-end tests.
#include "tests/e2e_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace {

// Links are copied as links (the archiver folder's command names all lead
// to one program); an entry of the same name is removed first, so that a
// file copied over a command name replaces the link, not the program.
void CopyFolder(const std::string& from, const std::string& to) {
  // The folder is made before the listing, so a from that cannot be opened just adds nothing to
  // it: the iterator built with ec is then at its end and the loop body does not run.
  fs::create_directories(to);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const std::string target = to + "/" + entry.path().filename().string();
    fs::remove(target, ec);
    fs::copy(entry.path(), target, fs::copy_options::copy_symlinks | fs::copy_options::recursive, ec);
  }
}

}  // namespace

std::string MakeInstallation(const std::string& dir, bool standIns, const std::string& unwanted) {
  fs::create_directories(dir);
  std::string program = dir + "/konvat2";
  // Without overwrite_existing a second installation into the same dir would throw here, since
  // copy_file refuses an existing target by default.
  fs::copy_file(KONVAT2_BINARY, program, fs::copy_options::overwrite_existing);
  CopyFolder(KONVAT2_BUILD_DIR "/archivers", dir + "/archivers");
  if (standIns) CopyFolder(KONVAT2_STANDINS_DIR, dir + "/archivers");
  if (!unwanted.empty()) WriteFile(dir + "/konvat2.DEL", unwanted);
  return program;
}

void MakeRichTree(const std::string& dir) {
  WriteFile(dir + "/A.TXT", "upper case name\n");
  WriteFile(dir + "/lower.txt", "lower case name\n");
  WriteFile(dir + "/NODOT", "no extension\n");
  WriteFile(dir + "/my file.txt", "a name with a blank\n");
  // The literal is in two pieces because a hex escape takes in as many hex digits as follow;
  // joined, the "e" of "e.txt" would become part of \x9F.
  WriteFile(dir + "/gr\xC3\xBC\xC3\x9F" "e.txt", "non-ASCII name\n");
  WriteFile(dir + "/empty.txt", "");
  WriteFile(dir + "/sub/B.TXT", "in a subdirectory\n");
  WriteFile(dir + "/sub/.hidden", "a dotfile\n");
  WriteFile(dir + "/sub/deeper/C.TXT", "two levels down\n");
  fs::create_directories(dir + "/emptydir");
  WriteFile(dir + "/readonly.txt", "read-only\n");
  // The mode changes only after the contents are written, as an ordinary user could not open a
  // 0444 file for writing.
  chmod((dir + "/readonly.txt").c_str(), 0444);
  // A fixed seed gives the same 1,048,576 bytes in each run, and the cast keeps the low eight bits
  // of each number drawn.
  std::mt19937_64 random(42);
  std::string data(1 << 20, '\0');
  for (char& c : data) c = static_cast<char>(random());
  WriteFile(dir + "/data.bin", data);
}

void MakeFlatTree(const std::string& dir) {
  WriteFile(dir + "/A.TXT", "upper case name\n");
  WriteFile(dir + "/lower.txt", "lower case name\n");
  WriteFile(dir + "/NODOT", "no extension\n");
  WriteFile(dir + "/empty.txt", "");
  std::mt19937_64 random(7);
  std::string data(100000, '\0');
  // Only the values 0 to 6 occur, under three bits of information a byte, so unlike the data of
  // MakeRichTree this file leaves a packer something to gain.
  for (char& c : data) c = static_cast<char>(random() % 7);
  WriteFile(dir + "/data.bin", data);
}

std::map<std::string, std::string> TreeContents(const std::string& dir) {
  std::map<std::string, std::string> contents;
  std::error_code ec;
  // The walk does not enter links to directories, which is the iterator's default. An error ends
  // it through ec instead of throwing, so a missing dir gives an empty map.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string relative = it->path().lexically_relative(dir).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be recorded as "d" and lose its target.
    if (it->is_symlink()) {
      contents[relative] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      contents[relative] = "d";
    } else {
      contents[relative] = "f:" + ReadFile(it->path().string());
    }
  }
  return contents;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted text is closed, an escaped
      // quote added and the text opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void Shell(const std::string& command, const std::string& cwd) {
  fs::create_directories(cwd);
  RunResult r = RunProgram({"/bin/sh", "-c", command}, cwd);
  // ASSERT_EQ returns from this function only, so the calling test goes on after a failure unless
  // it checks for one itself.
  ASSERT_EQ(r.ExitCode, 0) << command << "\n" << r.Output;
}

std::map<std::string, std::string> StatusFields(const std::string& output) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // The last line may lack its newline; end is then the size of the output, and start moves past
    // it and ends the loop.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    // The prefix takes columns 0 to 11, the path field columns 12 to 64, and the status starts at
    // column 66. A line of exactly 66 characters gives an empty status, a shorter one is passed
    // over.
    if (line.rfind(" Processing ", 0) != 0 || line.size() < 66) continue;
    std::string path = line.substr(12, 53);
    std::size_t cut = path.find(" .");
    // Filler after the path starts at the first " .": "A.ZIP ....." is cut at 5 to "A.ZIP". A path
    // without filler only loses its trailing blanks below.
    if (cut != std::string::npos) path = path.substr(0, cut);
    while (!path.empty() && path.back() == ' ') path.pop_back();
    // A later line for the same path replaces the earlier status.
    fields[path] = line.substr(66);
  }
  return fields;
}

long long ModificationTime(const std::string& path) {
  struct stat st;
  // stat follows links, so the time is that of the file a link leads to; -1 stands for a failed
  // call.
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

void SetModificationTime(const std::string& path, long long seconds) {
  // UTIME_OMIT leaves the access time alone, and the zero nanoseconds make the new time a whole
  // second.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool CanRunUnprivileged() {
  if (geteuid() != 0) return false;
  // Running "true" this way shows in one go that setpriv is there, that the user and group exist
  // and that the switch is permitted.
  RunResult r = RunProgram({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"});
  return r.ExitCode == 0;
}

std::vector<std::string> Unprivileged() {
  // The closing "--" ends setpriv's own options, so the caller can append a program and its
  // arguments unchanged.
  return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
}

void InstalledProgramTest::SetUp() {
  ScratchTest::SetUp();
  std::filesystem::create_directories(At("tmp"));
  std::filesystem::create_directories(At("in"));
  program_ = MakeInstallation(At("inst"), false);
}

RunResult InstalledProgramTest::Konvat(const std::vector<std::string>& arguments, std::vector<std::string> env) {
  std::vector<std::string> argv = {program_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // env is a copy, so these additions do not reach the caller's list. TMPDIR names the folder
  // SetUp made, which lets a test look there for leftovers.
  env.push_back("TMPDIR=" + At("tmp"));
  env.push_back("COMSPEC");
  return RunProgram(argv, At("in"), env);
}
