// Unpacking through a checked staging directory, packing through a private
// work directory.
#include "archiver/jobs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "archiver/files.h"
#include "archiver/own_codec.h"
#include "archiver/runtime.h"
#include "archiver/text.h"
#include "archiver/verify.h"

namespace archiver {

// Checks run from the archive to the current directory, so nothing is created until the archive is
// known to be a readable regular file. The staging directory is made inside the current directory,
// which also proves that the place the members will end up in can be written.
Unpack BeginUnpack(const std::string& archive) {
  if (archive.empty()) Usage(CommandName() + " ... ARCHIVE [FILES...]");
  Unpack job;
  // The absolute path begins with "/", so the tools cannot take it for an option; messages use the
  // name as the user typed it.
  job.archive = Absolute(archive);
  job.shown = archive;
  struct stat st;
  if (stat(job.archive.c_str(), &st) != 0) Fail("cannot open " + archive + ": no such file");
  if (!S_ISREG(st.st_mode)) Fail("cannot open " + archive + ": not a file");
  if (access(job.archive.c_str(), R_OK) != 0) Fail("cannot open " + archive + ": permission denied");
  job.cwd = CurrentDirectory();
  if (job.cwd.empty()) Fail("cannot unpack " + archive + ": cannot find the current directory");
  job.stage = MakeOwnDirectory(job.cwd, {"tmp", "r"});
  if (job.stage.empty()) Fail("cannot unpack " + archive + ": cannot write into " + job.cwd);
  job.root = job.stage + "/r";
  job.tmp = job.stage + "/tmp";
  SetEnvironment("TMPDIR", job.tmp);
  SetEnvironment("ARCTEMP", job.tmp + "/");
  return job;
}

// Starts another extraction attempt with an empty root. The counter rises before use, so from 0
// the next root is "r1", not the "r" of BeginUnpack. The old root has to go, because FinishUnpack
// accepts no entry in the stage but the current root and "tmp".
void NewRoot(Unpack& job) {
  RemoveTree(job.root);
  job.root = job.stage + "/r" + std::to_string(++job.roots);
  if (mkdir(job.root.c_str(), 0700) != 0) Fail("cannot unpack " + job.shown + ": cannot write into " + job.stage);
}

// Works on names alone, before extraction. Both slashes separate parts: "a\..\b" is refused, while
// "a..b" passes because only a whole part of two dots counts.
void CheckNames(const Unpack& job, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    bool bad = !name.empty() && (name[0] == '/' || name[0] == '\\');
    std::size_t begin = 0;
    // "<=" lets a last empty part be looked at, as in "a/"; setting begin to end + 1 then passes
    // the size and ends the loop.
    while (!bad && begin <= name.size()) {
      std::size_t end = name.find_first_of("/\\", begin);
      if (end == std::string::npos) end = name.size();
      bad = name.compare(begin, end - begin, "..") == 0 && end - begin == 2;
      begin = end + 1;
    }
    if (bad) Fail("refusing " + name + " in " + job.shown + ": it would land outside the current directory");
  }
}

// Nothing reaches the current directory until every check has passed: first the kinds of entries,
// then strays in the stage, then the comparison with expected. A null expected skips that
// comparison, and check_data then has no effect.
void FinishUnpack(Unpack& job, bool overwrite, const std::vector<Expected>* expected, bool check_data) {
  BadEntry bad = FindBadEntry(job.root);
  if (bad.kind == 'l') {
    Fail("refusing " + bad.name + " in " + job.shown + ": a symbolic link that points outside the current directory");
  }
  if (bad.kind == 's') Fail("refusing " + bad.name + " in " + job.shown + ": neither a file nor a directory");
  if (bad.kind == 'u') Fail("cannot unpack " + job.shown + ": cannot check what came out at " + bad.name);
  // The root lies one level below the stage, so a member written as "../x" lands beside it as
  // stage/x and shows up here.
  for (const std::string& name : ListDirectory(job.stage)) {
    if (name != BaseName(job.root) && name != "tmp") {
      Fail("refusing a member of " + job.shown + " that was written outside the current directory");
    }
  }
  if (expected != nullptr) {
    CopyReferences(job, *expected);
    VerifyExtracted(job, *expected);
    if (check_data) VerifyData(job, *expected);
  }
  CheckSignal();
  std::string error;
  if (!MoveUp(job.root, job.cwd, overwrite, job.cwd, &error)) Fail(error);
  RemoveTree(job.stage);
  // Forgotten only after removal, so an exit in between still finds the stage on the list for
  // removal.
  Forget(job.stage);
}

namespace {

// The directory of the parts below the extraction root, opened without
// following a link at any step; -1 when one is missing or no directory.
int OpenBelowRoot(const Unpack& job, const std::vector<std::string>& parts) {
  int fd = open(job.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (const std::string& part : parts) {
    if (fd < 0) break;
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The parent is closed whether or not the next part opened, so one descriptor at most is left,
    // and the caller must close it.
    close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

void RenameToRuleNames(const Unpack& job, const std::vector<RuleName>& names) {
  // Each part once, shallowest first, so that a part is renamed inside its
  // parent's new name: (depth, the parent's new path, the written part)
  // gives the new part.
  std::map<std::pair<std::size_t, std::vector<std::string>>, std::map<std::string, std::string>> steps;
  // Directories before files, and the shallow ones first.
  std::vector<std::pair<std::pair<bool, std::size_t>, std::pair<std::string, std::vector<std::string>>>> moves;
  for (const RuleName& member : names) {
    bool changed = false;
    const std::vector<std::string> from = SplitPath(SafeName(member.written, &changed));
    const std::vector<std::string> to = SplitPath(SafeName(member.name, &changed));
    if (from.empty() || to.empty()) continue;
    if (from.size() == to.size()) {
      for (std::size_t depth = 0; depth < from.size(); ++depth) {
        const std::vector<std::string> parent(to.begin(), to.begin() + static_cast<long>(depth));
        // Written "A/B" with rule name "a/b" gives A to a at depth 0 under {}, then B to b at
        // depth 1 under {a}. The map sorts by depth first, so "a" exists by the time it is opened.
        // Members sharing a part add it once; emplace keeps the first.
        steps[{depth, parent}].emplace(from[depth], to[depth]);
      }
    } else if (from.size() == 1) {
      // A flat written name, such as "a_b" for "a/b", has to move down into directories. The flag
      // is false for directories, and false sorts before true, which puts them first. Other
      // differences in depth are left as extracted.
      moves.push_back({{!member.directory, to.size()}, {from[0], to}});
    }
  }
  auto fail = [&](const std::string& name, int error) {
    const std::string why = error == EEXIST ? "another member has that name" : std::strerror(error);
    Fail("cannot unpack " + job.shown + ": cannot name a member " + name + ": " + why);
  };
  for (const auto& [where, parts] : steps) {
    const int dir = OpenBelowRoot(job, where.second);
    // A parent that is not there has nothing in it to rename.
    if (dir < 0) continue;
    for (const auto& [from, to] : parts) {
      if (from == to) continue;
      // RENAME_NOREPLACE: nothing that came out is ever renamed over.
      if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) continue;
      // Saved first, since close may change errno.
      const int error = errno;
      close(dir);
      fail(to, error);
    }
    close(dir);
  }
  std::sort(moves.begin(), moves.end());
  for (const auto& [order, move] : moves) {
    const auto& [from, to] = move;
    const int root = OpenBelowRoot(job, {});
    if (root < 0) fail(to.back(), errno);
    // The directories on the way, as a tool would have made them.
    for (std::size_t depth = 1; depth < to.size(); ++depth) {
      // For {x, y, z}, depth 1 makes x in the root and depth 2 makes y in x; z itself is left to
      // the rename.
      const std::vector<std::string> parent(to.begin(), to.begin() + static_cast<long>(depth) - 1);
      const int dir = OpenBelowRoot(job, parent);
      // EEXIST is accepted because moves share directories. If something other than a directory
      // holds the name, opening the full parent below fails and is reported as ENOTDIR.
      if (dir >= 0 && mkdirat(dir, to[depth - 1].c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        close(dir);
        close(root);
        fail(to.back(), error);
      }
      if (dir >= 0) close(dir);
    }
    const int dir = OpenBelowRoot(job, std::vector<std::string>(to.begin(), to.end() - 1));
    int error = 0;
    if (dir < 0) {
      error = ENOTDIR;
    } else if (renameat2(root, from.c_str(), dir, to.back().c_str(), RENAME_NOREPLACE) != 0) {
      error = errno;
      // A directory member whose place its members made already: the
      // tool's empty one goes.
      if (error == EEXIST && !order.first && unlinkat(root, from.c_str(), AT_REMOVEDIR) == 0) error = 0;
      if (error == ENOENT) error = 0;
    }
    if (dir >= 0) close(dir);
    close(root);
    if (error != 0) fail(to.back(), error);
  }
}

// Plain ASCII counts as UTF-8, and an empty list gives true; one name that is not UTF-8 makes the
// whole answer false.
bool NamesAreUtf8(const std::vector<std::string>& raw_names) {
  for (const std::string& name : raw_names) {
    if (!IsUtf8(name)) return false;
  }
  return true;
}

// ISO-8859-1 maps every byte to one character, so converting the listing back recovers the stored
// bytes: E9 is printed as C3 A9 and returns as E9. The loop starts at 1 to pass over the archive's
// own line.
std::optional<std::vector<std::string>> LsarRawNames(const Unpack& job) {
  ToolRun bytes = Run({"/usr/bin/lsar", "-nr", "-e", "ISO-8859-1", job.archive});
  if (!bytes.ok()) return std::nullopt;
  std::vector<std::string> raw;
  std::vector<std::string> lines = Lines(bytes.output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string latin;
    if (!Utf8ToLatin1(lines[i], &latin)) return std::nullopt;
    raw.push_back(latin);
  }
  return raw;
}

// Names are checked before unar writes anything, from known if given, else from lsar. The result
// is returned unjudged, so the caller must test ok().
ToolRun RunUnar(Unpack& job, const std::vector<std::string>& files, const std::optional<KnownDirectory>& known) {
  bool utf8 = false;
  if (known) {
    if (known->raw_names.empty()) Fail("cannot unpack " + job.shown + ": no members found in it");
    // unar writes "..\x" members of some formats into the parent directory.
    CheckNames(job, known->raw_names);
    utf8 = NamesAreUtf8(known->raw_names);
  } else {
    ToolRun listed = Run({"/usr/bin/lsar", "-nr", job.archive});
    if (!listed.ok()) FailTool("cannot unpack " + job.shown, "lsar", listed);
    // The names follow a line with the archive's name; a listing without
    // names fails too, since unar reads a damaged RAR archive as an empty
    // one and exits 0.
    std::vector<std::string> names = Lines(listed.output);
    if (names.size() <= 1) Fail("cannot unpack " + job.shown + ": no members found in it");
    names.erase(names.begin());
    CheckNames(job, names);
    std::optional<std::vector<std::string>> raw = LsarRawNames(job);
    // Without raw names the encoding is left for unar to detect.
    utf8 = raw && NamesAreUtf8(*raw);
  }
  // -D keeps unar from adding an enclosing directory, so members lie directly in the root that
  // MoveUp empties. -f overwrites without asking, but only inside the stage; the user's overwrite
  // choice applies later, in MoveUp.
  std::vector<std::string> argv = {"/usr/bin/unar", "-q", "-f", "-D", "-nr"};
  if (utf8) {
    argv.push_back("-e");
    argv.push_back("UTF-8");
  }
  argv.insert(argv.end(), {"-o", job.root, job.archive});
  argv.insert(argv.end(), files.begin(), files.end());
  return Run(argv);
}

void UnarExtract(Unpack& job, bool overwrite, const std::vector<std::string>& files,
                 const std::optional<KnownDirectory>& known) {
  ToolRun run = RunUnar(job, files, known);
  if (!run.ok()) FailTool("cannot unpack " + job.shown, "unar", run);
  // With selected files, expected would also list members that were not asked for, so it is passed
  // only for a full extraction.
  FinishUnpack(job, overwrite, known && files.empty() ? &known->expected : nullptr);
}

bool AllFiles(const std::vector<std::string>& files) {
  return files.empty() || (files.size() == 1 && (files[0] == "*" || files[0] == "*.*"));
}

// Without recurse, real directories are dropped silently, while links to directories stay. The
// result can therefore be empty.
std::vector<std::string> SelectEntries(bool recurse, const std::vector<std::string>& files) {
  std::vector<std::string> entries;
  if (AllFiles(files)) {
    std::string why;
    std::vector<std::string> names = ListDirectory(".", &why);
    // An empty list can mean an empty directory or a failed read; only why tells them apart.
    if (!why.empty()) Fail("cannot pack: cannot read the current directory: " + why);
    for (const std::string& name : names) {
      if (!recurse && IsRealDirectory(name)) continue;
      entries.push_back(name);
    }
    return entries;
  }
  for (const std::string& name : files) {
    bool outside = name.empty() || name[0] == '/';
    // Any ".." part is refused, even in "a/../b", which would stay inside.
    for (const std::string& part : SplitPath(name)) outside = outside || part == "..";
    if (outside) Fail("cannot pack " + name + ": not a name below the current directory");
    if (!Lexists(name)) Fail("cannot pack " + name + ": no such file");
    if (!recurse && IsRealDirectory(name)) continue;
    entries.push_back(name);
  }
  return entries;
}

// The prefix keeps an entry named "-x" from being read as an option by a tool.
std::vector<std::string> DotSlash(const std::vector<std::string>& entries) {
  std::vector<std::string> names;
  for (const std::string& entry : entries) names.push_back("./" + entry);
  return names;
}

// The format is always appended: "a" with "zip" gives "a.zip", and "a.zip" gives "a.zip.zip".
void BeginPack(Pack& job, const std::string& archive, const std::string& format) {
  if (archive.empty()) Usage(CommandName() + " ... ARCHIVE FILES...");
  job.out = Absolute(archive + "." + format);
  if (Lexists(job.out)) Fail(job.out + " exists already");
  std::string outdir = Parent(job.out);
  struct stat st;
  if (stat(outdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail("cannot create " + job.out + ": no directory " + outdir);
  }
  std::string here = CurrentDirectory();
  if (here.empty()) Fail("cannot create " + job.out + ": cannot find the current directory");
  char resolved[PATH_MAX];
  // Links are resolved so that this path compares with the physical current directory; a link
  // leading into the tree would otherwise look like a place outside it.
  if (realpath(outdir.c_str(), resolved) == nullptr) Fail("cannot create " + job.out + ": cannot enter " + outdir);
  std::string there = resolved;
  // Clearing "/" makes the prefix below "/" rather than "//". The added slash also keeps
  // "/home/ab" from counting as inside "/home/a".
  if (here == "/") here.clear();
  // The work directory lies beside the new archive, unless that is in the
  // tree being packed, where a tool that scans the tree would see it.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string temporary = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string outside = outdir;
  if (there == here || (here.empty() && there == "/")) {
    outside = temporary;
  } else if (there.compare(0, here.size() + 1, here + "/") == 0) {
    // An archive in a packed subdirectory would also be deleted with it by RemovePacked.
    if (job.recurse) Fail("cannot pack the current directory into " + job.out + ", which lies inside it");
    outside = temporary;
  }
  job.work = MakeOwnDirectory(outside, {});
  if (job.work.empty()) Fail("cannot create " + job.out + ": cannot write into " + outside);
  // Tested separately, since the work directory may lie elsewhere and its creation then says
  // nothing about this one.
  if (access(outdir.c_str(), W_OK) != 0) Fail("cannot create " + job.out + ": cannot write into " + outdir);
  job.new_path = job.work + "/new." + format;
  // The tools' temporary files go beside the new archive, in the folder
  // that goes with it: no folder of their own is needed.
  SetEnvironment("TMPDIR", job.work);
  SetEnvironment("ARCTEMP", job.work + "/");
}

// Must run before PublishPack, or the message that nothing was stored would be untrue.
void ExpectCount(const Pack& job, long held, long counted) {
  if (held != counted) {
    Fail(job.out + " would hold " + std::to_string(held) + " entries of " + std::to_string(counted) +
         "; nothing was stored");
  }
}

// The archive gets its final name only here. Publish refuses a name taken since the check in
// BeginPack.
void PublishPack(Pack& job) {
  CheckSignal();
  std::string error = Publish(job.new_path, job.out);
  if (!error.empty()) Fail(error);
}

// Deletes the sources, so it may run only after PublishPack has succeeded.
void RemovePacked(Pack& job) {
  RemoveTree(job.work);
  Forget(job.work);
  for (const std::string& entry : job.entries) {
    // RemoveTree refuses relative paths. The first entry that cannot be removed ends the job and
    // leaves the later ones in place.
    std::string path = Absolute(entry);
    if (!RemoveTree(path) || Lexists(path)) Fail("stored in " + job.out + ", but cannot remove " + entry);
  }
}

}  // namespace archiver
