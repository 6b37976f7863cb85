// The fourteen commands, each taking the command line of konvat2's template
// for its name and doing the job with a Debian archiver or the program's own
// format code.
#include "archiver/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archiver/codecs/arc_pak.h"
#include "archiver/codecs/codec.h"
#include "archiver/codecs/crc.h"
#include "archiver/codecs/dwc.h"
#include "archiver/codecs/hpk.h"
#include "archiver/codecs/hyp.h"
#include "archiver/codecs/listing.h"
#include "archiver/codecs/lzh.h"
#include "archiver/codecs/names.h"
#include "archiver/codecs/rar.h"
#include "archiver/codecs/sqz.h"
#include "archiver/codecs/uc2.h"
#include "archiver/codecs/zoo.h"
#include "archiver/comment_store.h"
#include "archiver/comments.h"
#include "archiver/files.h"
#include "archiver/jobs.h"
#include "archiver/own_codec.h"
#include "archiver/runtime.h"
#include "archiver/text.h"
#include "archiver/verify.h"

namespace archiver {
namespace {

using Args = std::vector<std::string>;

Args Tail(const Args& args, std::size_t from) {
  return from < args.size() ? Args(args.begin() + static_cast<long>(from), args.end()) : Args();
}

Args FileList(const Args& files) { return AllFiles(files) ? Args() : files; }

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The count of the last line that reads PREFIX, blanks, a number and then
// " file" or " files" followed by end (one of ends), -1 if none: the totals
// of the tools' listings.
long LastCount(const std::string& output, const std::string& prefix, const std::string& ends) {
  long count = -1;
  for (const std::string& line : Lines(output)) {
    if (!StartsWith(line, prefix)) continue;
    std::size_t at = line.find_first_not_of(' ', prefix.size());
    std::size_t digits = at == std::string::npos ? at : line.find_first_not_of("0123456789", at);
    if (digits == std::string::npos || digits == at) continue;
    for (const char* word : {" file", " files"}) {
      std::string w = word;
      if (line.compare(digits, w.size(), w) == 0 && digits + w.size() < line.size() &&
          ends.find(line[digits + w.size()]) != std::string::npos) {
        count = std::strtol(line.c_str() + at, nullptr, 10);
      }
    }
  }
  return count;
}

const std::vector<Expected>* Check(const std::optional<std::vector<Expected>>& expected, const Args& files) {
  // A partial extraction is checked by the tool alone.
  return expected && files.empty() ? &*expected : nullptr;
}

std::vector<std::string> RawNames(const codec::Listing& listing) {
  std::vector<std::string> names;
  for (const codec::ListedEntry& e : listing.entries) names.push_back(e.name);
  return names;
}

// 7z, the second try of several commands; a name that climbs out is refused
// before it runs, since nothing but the first tool was seen to drop "..".
ToolRun SevenZip(Unpack& job, const Args& files, const std::vector<std::string>& raw_names) {
  CheckNames(job, raw_names);
  NewRoot(job);
  Args argv = {"/usr/bin/7z", "x", "-y", "-p", "-bd", "-o" + job.root, "--", job.archive};
  argv.insert(argv.end(), files.begin(), files.end());
  return Run(argv);
}

long Counted(const Pack& job, bool follow) {
  std::string error;
  long counted = CountTree(job.entries, follow, &error);
  if (counted < 0) Fail("cannot pack: " + error);
  return counted;
}

// The program in front of a self-extractor, when konvat2 says that one
// stands there: it must be exactly the one that the format's own rule finds
// (found), or nothing is unpacked. 0 when konvat2 said nothing.
std::size_t ProgramInFront(const Unpack& job, const std::optional<std::size_t>& found) {
  const std::optional<std::size_t> said = archiver::ProgramInFront();
  if (!said) return 0;
  if (found != said) {
    Fail("cannot unpack " + job.shown + ": no archive begins behind a program of " + std::to_string(*said) +
         " bytes in front of it");
  }
  return *said;
}

// The tools are given the archive alone, cut from behind the program: some
// search a program only of the kinds they know. Only for formats whose
// headers follow one another without offsets from the start of the file.
// The copy goes through one buffer, whatever the archive's size.
void UnpackBehindProgram(Unpack& job, const ArchiveFile& file, std::size_t program, const std::string& extension) {
  if (program == 0) return;
  const std::string path = job.tmp + "/archive." + extension;
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) Fail("cannot unpack " + job.shown + ": cannot create " + path + ": " + std::strerror(errno));
  const codec::ReadAt read = file.reader();
  std::vector<std::uint8_t> buffer(1 << 16);
  std::string why;
  for (std::uint64_t at = program; at < file.size() && why.empty();) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.size() - at));
    errno = 0;
    const std::size_t got = read(at, buffer.data(), want);
    if (got != want) {
      why = "cannot read " + job.shown + ": " + std::strerror(errno != 0 ? errno : EIO);
      break;
    }
    for (std::size_t put = 0; put < got && why.empty();) {
      const ssize_t n = write(out, buffer.data() + put, got - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) why = "cannot write " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      if (n > 0) put += static_cast<std::size_t>(n);
    }
    at += got;
  }
  if (close(out) != 0 && why.empty()) why = "cannot write " + path + ": " + std::strerror(errno);
  if (!why.empty()) Fail("cannot unpack " + job.shown + ": " + why);
  job.archive = path;
}

// Reads a comment the lister found packed, or fails the command; whose is
// the member's name, empty for the archive comment.
using PackedCommentReader = std::function<std::string(const codec::ListedComment& comment, const std::string& whose)>;

// Comments are read only when konvat2 asks for them, and one that cannot be
// read is never let go: the line says how to convert without comments.
[[noreturn]] void CannotReadPackedComment(const Unpack& job, const std::string& whose) {
  Fail("cannot unpack " + job.shown + ": cannot read the packed comment" + (whose.empty() ? "" : " of " + whose) +
       "; konvat2 -c drops comments");
}

// The comments of the listing, keyed by the names the members come out as
// (backslash: "\\" is a separator there, as unzip takes it); with files
// given, only those members'.
Comments ListedComments(const Unpack& job, const codec::Listing& listing, bool backslash, const Args& files,
                        const PackedCommentReader& packed) {
  Comments comments;
  if (!CommentsWanted() || !listing.ok()) return comments;
  auto text = [&](const codec::ListedComment& comment, const std::string& whose) {
    if (!comment.packed) return comment.text;
    if (!packed) CannotReadPackedComment(job, whose);
    return packed(comment, whose);
  };
  if (files.empty() && listing.comment.present()) comments.archive = text(listing.comment, "");
  for (const codec::ListedEntry& e : listing.entries) {
    if (!e.comment.present() || e.label) continue;
    std::string name = e.name;
    if (backslash) std::replace(name.begin(), name.end(), '\\', '/');
    bool changed = false;
    const std::string key = SafeName(name, &changed);
    if (key.empty()) continue;
    if (!files.empty() && std::find(files.begin(), files.end(), key) == files.end()) continue;
    comments.files.emplace_back(key, text(e.comment, e.name));
  }
  return comments;
}

// ----------------------------------------------------------------- ZIP

bool IsAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A ZIP name as the tools take it: "\\" a separator, as unzip and 7z read it.
std::string Separated(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The stored bytes of the member the rule names name, for a tool that knows
// members by them; name itself when none is.
std::string StoredZipName(const codec::Listing& listing, const std::string& name) {
  for (const codec::ListedEntry& e : listing.entries) {
    if (!e.stored.empty() && Separated(e.name) == name) return e.stored;
  }
  return name;
}

int Unzip(const Args& args) {
  bool overwrite = false;
  std::size_t at = 0;
  if (!args.empty() && args[0] == "-o") {
    overwrite = true;
    at = 1;
  }
  if (at >= args.size()) Usage("unzip [-o] ARCHIVE [FILES...]");
  Unpack job = BeginUnpack(args[at]);
  Args files = FileList(Tail(args, at + 1));
  const ArchiveFile file(job);
  const codec::ReadAt read = file.reader();
  const std::size_t program = ProgramInFront(job, codec::FindZipBehindProgram(read, file.size()));
  const codec::Listing listing = codec::ListZip(read, file.size(), program);
  const std::optional<std::vector<Expected>> expected = ExpectedFromListing(job, listing, true);
  const Comments comments = ListedComments(job, listing, true, files, nullptr);
  // unzip takes no "--": a member name that begins with "-" is made a pattern.
  Args patterns;
  for (const std::string& name : files) patterns.push_back(StartsWith(name, "-") ? "[-]" + name.substr(1) : name);
  // -P '' keeps unzip from asking for a password on the terminal. Its exit 1
  // is a warning (backslashes read as separators, "../" dropped from a name),
  // while it exits 0 after some failures (a member it could not create), so
  // its complaints count too. 7z, which reads what unzip cannot, gets a
  // second try. -V keeps a ";N" at the end of a name, which unzip would
  // otherwise take for a version number and drop, folding the versions of a
  // file onto one name.
  //
  // unzip changes names of its own accord (a DOS-made name from CP437 to
  // bytes of another page, a UTF-8 one of a DOS host likewise, a Unicode
  // Path field to "#U" escapes in the C locale), while 7z writes the UTF-8
  // flag's and the Unicode Path field's names as they are and every other
  // name as its bytes. So unzip gets only archives whose names are ASCII
  // or the UTF-8 bytes of a Unix host (which it keeps, though it drops a
  // byte such as 0xFF), and what 7z wrote under stored bytes is then renamed
  // by the rule.
  bool plain_names = true;
  std::vector<RuleName> renames;
  for (const codec::ListedEntry& e : listing.entries) {
    plain_names = plain_names && e.stored.empty() && (IsAscii(e.name) || (e.unix_bytes && codec::IsUtf8Text(e.name)));
    if (!e.stored.empty()) renames.push_back({e.stored, Separated(e.name), e.kind == codec::Kind::kDirectory});
  }
  ToolRun run;
  if (plain_names) {
    Args argv = {"/usr/bin/unzip", "-qq", "-o", "-V", "-P", "", job.archive};
    argv.insert(argv.end(), patterns.begin(), patterns.end());
    argv.insert(argv.end(), {"-d", job.root});
    run = Run(argv);
    std::string lower = run.output;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool complained = lower.find("error") != std::string::npos;
    if (run.started && run.status <= 1 && !complained) {
      FinishUnpack(job, overwrite, Check(expected, files));
      GiveComments(comments);
      return 0;
    }
  }
  // A partial extraction names its members as the rule gives them; 7z
  // knows them by the bytes it writes.
  Args stored_files;
  for (const std::string& name : files) stored_files.push_back(StoredZipName(listing, name));
  ToolRun seven = SevenZip(job, stored_files, RawNames(listing));
  if (seven.ok()) {
    RenameToRuleNames(job, renames);
    FinishUnpack(job, overwrite, Check(expected, files));
    GiveComments(comments);
    return 0;
  }
  if (plain_names) FailTool("cannot unpack " + job.shown, "unzip", run);
  FailTool("cannot unpack " + job.shown, "7z", seven);
}

long ZipEntries(const Pack& job) {
  const ArchiveFile made(job.new_path, job.out);
  codec::Listing listing = codec::ListZip(made.reader(), made.size());
  if (listing.ok()) return static_cast<long>(listing.entries.size());
  ToolRun run = Run({"/usr/bin/unzip", "-Zt", job.new_path});
  if (!run.ok()) FailTool("cannot create " + job.out, "unzip", run);
  return LastCount(run.output, "", ",");
}

int Zip(const Args& args) {
  const char* synopsis = "zip [-m] [-S] [-r] ARCHIVE FILES...";
  bool move = false;
  Pack job;
  std::size_t at = 0;
  for (; at < args.size() && StartsWith(args[at], "-"); ++at) {
    if (args[at] == "-m") {
      move = true;
    } else if (args[at] == "-r") {
      job.recurse = true;
    } else if (args[at] != "-S") {
      Usage(synopsis);
    }
  }
  if (args.size() < at + 2) Usage(synopsis);
  const std::string archive = args[at];
  job.entries = SelectEntries(job.recurse, Tail(args, at + 1));
  if (job.entries.empty()) Fail("nothing to pack into " + archive + ".ZIP");
  BeginPack(job, archive, "ZIP");
  // -y stores links as links, -nw takes names such as "[a].txt" literally.
  Args argv = {"/usr/bin/zip", "-q", "-y", "-nw"};
  if (job.recurse) argv.push_back("-r");
  argv.push_back(job.new_path);
  for (const std::string& name : DotSlash(job.entries)) argv.push_back(name);
  ToolRun run = Run(argv);
  if (!run.ok()) FailTool("cannot create " + job.out, "zip", run);
  ExpectCount(job, ZipEntries(job), Counted(job, false));
  if (std::optional<Comments> comments = CommentsToStore(); comments && !comments->empty()) {
    if (std::string why = StoreZipComments(job.new_path, comments->archive, comments->files); !why.empty()) Fail(why);
  }
  PublishPack(job);
  if (move) RemovePacked(job);
  return 0;
}

// ----------------------------------------------------------------- ARJ

int Unarj2(const Args& args) {
  if (args.size() < 2 || args[0] != "x") Usage("unarj2 x ARCHIVE [FILES...]");
  Unpack job = BeginUnpack(args[1]);
  Args files = FileList(Tail(args, 2));
  const ArchiveFile file(job);
  const codec::ReadAt read = file.reader();
  const std::size_t program = ProgramInFront(job, codec::FindArjBehindProgram(read, file.size()));
  codec::Listing listing = codec::ListArj(read, file.size(), program);
  std::optional<std::vector<Expected>> expected = ExpectedFromListing(job, listing);
  const Comments comments = ListedComments(job, listing, false, files, nullptr);
  UnpackBehindProgram(job, file, program, "arj");
  // arj for Unix keeps a Unix time where DOS hosts keep a DOS stamp, which
  // the listing does not tell apart: the times are left to arj, which does.
  if (expected) {
    for (Expected& e : *expected) e.dos_time = 0;
  }
  // arj spins forever on a member at the top whose name begins with a dot;
  // 7z reads such archives, and whatever else arj cannot.
  bool hangs = false;
  for (const codec::ListedEntry& e : listing.entries) hangs = hangs || StartsWith(e.name, ".");
  ToolRun failed;
  failed.started = true;
  failed.status = 0;
  if (!hangs) {
    Args argv = {"/usr/bin/arj", "x", "-y", "-+", job.archive};
    argv.insert(argv.end(), files.begin(), files.end());
    failed = Run(argv, job.root);
    if (failed.ok()) {
      FinishUnpack(job, true, Check(expected, files));
      GiveComments(comments);
      return 0;
    }
  }
  ToolRun seven = SevenZip(job, files, RawNames(listing));
  if (seven.ok()) {
    FinishUnpack(job, true, Check(expected, files));
    GiveComments(comments);
    return 0;
  }
  if (!failed.ok()) FailTool("cannot unpack " + job.shown, "arj", failed);
  FailTool("cannot unpack " + job.shown, "7z", seven);
}

int Arj(const Args& args) {
  const char* synopsis = "arj m|a [-r] [-jm] [-a1] [-+] ARCHIVE FILES...";
  if (args.empty() || (args[0] != "m" && args[0] != "a")) Usage(synopsis);
  bool move = args[0] == "m";
  Pack job;
  std::size_t at = 1;
  for (; at < args.size() && StartsWith(args[at], "-"); ++at) {
    if (args[at] == "-r") {
      job.recurse = true;
    } else if (args[at] != "-jm" && args[at] != "-a1" && args[at] != "-+" && args[at] != "-y") {
      Usage(synopsis);
    }
  }
  if (args.size() < at + 2) Usage(synopsis);
  const std::string archive = args[at];
  Args files = Tail(args, at + 1);
  bool everything = AllFiles(files);
  job.entries = SelectEntries(job.recurse, files);
  if (job.entries.empty()) Fail("nothing to pack into " + archive + ".ARJ");
  for (const std::string& name : job.entries) {
    if (StartsWith(name, ".")) {
      Fail("cannot pack " + name + " into ARJ: arj hangs on a name at the top that begins with a dot");
    }
  }
  BeginPack(job, archive, "ARJ");
  // With -r, arj takes every name given as a pattern for all subdirectories,
  // so the whole tree is packed by giving none. -a1 takes empty directories
  // and links, -2d writes the DOS time stamps and attributes that other
  // readers expect.
  Args argv = {"/usr/bin/arj", "a", "-y", "-+", "-a1", "-2d", "-jm"};
  if (job.recurse) argv.push_back("-r");
  argv.push_back(job.new_path);
  if (!(everything && job.recurse)) {
    for (const std::string& name : DotSlash(job.entries)) argv.push_back(name);
  }
  ToolRun run = Run(argv);
  if (!run.ok()) FailTool("cannot create " + job.out, "arj", run);
  long counted = Counted(job, false);
  const ArchiveFile made(job.new_path, job.out);
  codec::Listing listing = codec::ListArj(made.reader(), made.size());
  long held;
  if (listing.ok()) {
    held = static_cast<long>(listing.entries.size());
  } else {
    ToolRun listed = Run({"/usr/bin/arj", "v", "-+", job.new_path});
    if (!listed.ok()) FailTool("cannot create " + job.out, "arj", listed);
    held = LastCount(listed.output, "", " ");
  }
  ExpectCount(job, held, counted);
  if (std::optional<Comments> comments = CommentsToStore(); comments && !comments->empty()) {
    // Written anew beside arj's archive, which goes with the work directory.
    const std::string commented = Join(job.work, "commented.arj");
    std::string why = StoreArjComments(job.new_path, commented, comments->archive, comments->files);
    if (!why.empty()) Fail(why);
    job.new_path = commented;
  }
  PublishPack(job);
  if (move) RemovePacked(job);
  return 0;
}

// ----------------------------------------------------------------- LZH

// LZH by the program's own reader, member by member, the file comments
// handed on to konvat2.
void LzhUnpack(Unpack& job, const Args& files) {
  ArchiveFile file(job);
  const codec::ReadAt read = file.reader();
  std::optional<std::size_t> found;
  if (std::optional<std::uint64_t> at = codec::FindLzhBehindProgram(read, file.size())) found = *at;
  codec::StreamedRead result = codec::ReadLzhStreamed(read, file.size(), ProgramInFront(job, found));
  if (!result.ok()) Fail("cannot unpack " + job.shown + ": " + result.error);
  if (result.members.empty()) Fail("cannot unpack " + job.shown + ": no members found in it");
  StreamedArchive streamed;
  streamed.members = std::move(result.members);
  streamed.sizes = std::move(result.sizes);
  streamed.data = result.data;
  ExtractStreamed(job, streamed, true, files);
}

int Lh(const Args& args) {
  const char* synopsis = "lh x|a|m [/SWITCHES] ARCHIVE [FILES...]";
  if (args.size() < 2) Usage(synopsis);
  const std::string command = args[0];
  Args rest = Tail(args, 1);
  std::string switches;
  // A switch word is "/" and letters; the archive path, absolute, holds
  // another "/".
  if (StartsWith(rest[0], "/") && rest[0].find('/', 1) == std::string::npos && rest.size() >= 2) {
    switches = rest[0].substr(1);
    rest.erase(rest.begin());
  }
  for (char c : switches) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) Usage(synopsis);
  }
  if (command == "x") {
    Unpack job = BeginUnpack(rest[0]);
    LzhUnpack(job, FileList(Tail(rest, 1)));
    return 0;
  }
  if (command != "a" && command != "m") Usage(synopsis);
  if (rest.size() < 2) Usage(synopsis);
  // Packed by the program's own writer; "/s" recurses into directories.
  OwnPackStreamed(codec::WriteLzhStreamed, "LZH", rest[0], StartsWith(switches, "s"), command == "m", Tail(rest, 1));
  return 0;
}

// ----------------------------------------- the formats of our own alone

// Extraction or packing where nothing but the program's own code serves,
// each format read and written a buffer at a time. The DOS formats name
// neither a code page nor a host that made them (ZOO writes the Unix id on
// every system), so their names go through Cp437Streamed.
struct StreamedFormat {
  const char* name;  // "HYP"
  StreamReader read;
  StreamWriter write;
};

int OwnOnlyStreamed(const StreamedFormat& format, bool extract, bool overwrite, const std::string& archive,
                    const Args& files, bool recurse, bool move, const char* synopsis) {
  if (extract) {
    if (!ReaderWorks(format.read)) Lacking(std::string("extract ") + format.name + " archives");
    if (archive.empty()) Usage(synopsis);
    Unpack job = BeginUnpack(archive);
    if (!OwnExtractStreamed(job, format.read, overwrite, FileList(files))) {
      Lacking(std::string("extract ") + format.name + " archives");
    }
    return 0;
  }
  if (!WriterWorks(format.write)) Lacking(std::string("create ") + format.name + " archives");
  if (archive.empty() || files.empty()) Usage(synopsis);
  OwnPackStreamed(format.write, format.name, archive, recurse, move, files);
  return 0;
}

// ----------------------------------------------------------------- ARC

// ARC is read and written by the program's own code: arc itself cannot
// unpack in a folder of some lengths, loops on long names, shifts times by
// the zone's offset and leaves garbage after large members.
int Arc2(const Args& args) {
  const char* synopsis = "arc2 -x ARCHIVE [FILES...] | arc2 m|a[z][n][w] ARCHIVE FILES...";
  if (args.size() < 2) Usage(synopsis);
  std::string command = StartsWith(args[0], "-") ? args[0].substr(1) : args[0];
  if (command == "x" || command == "xo" || command == "e" || command == "eo") {
    Unpack job = BeginUnpack(args[1]);
    if (!OwnExtractStreamed(job, Cp437Streamed(codec::ReadArcPakStreamed), true, FileList(Tail(args, 2)))) {
      Lacking("extract ARC archives");
    }
    return 0;
  }
  if (command.empty() || (command[0] != 'a' && command[0] != 'm') ||
      command.find_first_not_of("amznw") != std::string::npos) {
    Usage(synopsis);
  }
  if (args.size() < 3) Usage(synopsis);
  OwnPackStreamed(Cp437Streamed(codec::WriteArcStreamed, "ARC"), "ARC", args[1], command.find('z') != std::string::npos,
                  command[0] == 'm', Tail(args, 2));
  return 0;
}

// ------------------------------------ RAR, and the formats of our own

// RARLAB's unRAR from Debian's non-free component, used where it is
// installed: it reads the RAR 1.5 method of solid archives, which unar
// cannot, and the RAR 5 archives unar fails to parse.
constexpr const char* kUnrar = "/usr/bin/unrar-nonfree";

// Extraction by unRAR into a fresh root, answering nothing: -p- asks for no
// password, -y and -o+ for no overwrite, -cfg- reads no RAR variable or
// configuration, -@ takes no name for a file list. Its exit 3, a checksum
// error, is what a damaged comment gives too (it writes broken files not at
// all), so the data is then checked against the directory's CRCs instead.
void UnrarExtract(Unpack& job, bool overwrite, const Args& files, const KnownDirectory& known) {
  CheckNames(job, known.raw_names);
  NewRoot(job);
  Args argv = {kUnrar, "x", "-p-", "-y", "-o+", "-c-", "-cfg-", "-idcdp", "-@", "-op" + job.root, "--", job.archive};
  argv.insert(argv.end(), files.begin(), files.end());
  ToolRun run = Run(argv, "", {"LC_ALL=C.UTF-8"});
  const bool checked = files.empty();
  if (!run.ok() && !(checked && run.started && (run.status == 1 || run.status == 3))) {
    FailTool("cannot unpack " + job.shown, "unrar-nonfree", run);
  }
  FinishUnpack(job, overwrite, checked ? &known.expected : nullptr, checked);
}

// Whether text is the comment the archive keeps the size and CRC of: the
// proof that a tool read a packed comment right, recoded nothing and cut
// nothing off.
bool ProvenComment(const codec::ListedComment& comment, std::string_view text) {
  if (!comment.crc || text.size() != comment.size) return false;
  const std::uint32_t crc = codec::Crc32(codec::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return (comment.crc16 ? (crc & 0xFFFF) : crc) == *comment.crc;
}

// The JSON string that begins at at (just behind its opening quote) as
// UTF-8, and the same with every character below 256 taken as one byte (a
// tool that read the bytes as Latin-1); nothing when it is not one.
std::optional<std::pair<std::string, std::string>> JsonString(const std::string& json, std::size_t at) {
  std::string utf8, bytes;
  bool narrow = true;
  auto add = [&](std::uint32_t c) {
    narrow = narrow && c < 0x100;
    if (narrow) bytes.push_back(static_cast<char>(c));
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      utf8 += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      utf8 += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      utf8 += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
               static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  };
  auto hex4 = [&](std::size_t from) -> std::optional<std::uint32_t> {
    if (from + 4 > json.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
      const char c = json[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
  };
  while (at < json.size()) {
    const char c = json[at++];
    if (c == '"') return std::make_pair(utf8, narrow ? bytes : std::string());
    if (c != '\\') {
      // Raw bytes of UTF-8 pass as they are; they are not Latin-1.
      utf8.push_back(c);
      if (static_cast<unsigned char>(c) >= 0x80) narrow = false;
      if (narrow) bytes.push_back(c);
      continue;
    }
    if (at >= json.size()) return std::nullopt;
    const char e = json[at++];
    static const std::string_view kPlain = "\"\\/", kCodes = "bfnrt", kMeant = "\b\f\n\r\t";
    if (kPlain.find(e) != std::string_view::npos) {
      add(static_cast<unsigned char>(e));
    } else if (kCodes.find(e) != std::string_view::npos) {
      add(static_cast<unsigned char>(kMeant[kCodes.find(e)]));
    } else if (e == 'u') {
      std::optional<std::uint32_t> unit = hex4(at);
      if (!unit) return std::nullopt;
      at += 4;
      std::uint32_t code = *unit;
      if (code >= 0xD800 && code < 0xDC00 && at + 6 <= json.size() && json[at] == '\\' && json[at + 1] == 'u') {
        std::optional<std::uint32_t> low = hex4(at + 2);
        if (low && *low >= 0xDC00 && *low < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          at += 6;
        }
      }
      add(code);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A packed comment of RAR 1.5 and 2, which unar's lister gives as the
// archive's "XADComment" (the RAR tools of Debian no longer show these).
std::optional<std::string> OldPackedComment(const Unpack& job, const codec::ListedComment& comment) {
  const ToolRun run = Run({"/usr/bin/lsar", "-j", job.archive}, "", {"LC_ALL=C.UTF-8"});
  if (!run.ok()) return std::nullopt;
  const std::size_t properties = run.output.find("\"lsarProperties\"");
  if (properties == std::string::npos) return std::nullopt;
  const std::string key = "\"XADComment\": \"";
  const std::size_t at = run.output.find(key, properties);
  if (at == std::string::npos) return std::nullopt;
  const auto text = JsonString(run.output, at + key.size());
  if (!text) return std::nullopt;
  for (const std::string& candidate : {text->first, text->second}) {
    if (ProvenComment(comment, candidate)) return candidate;
  }
  return std::nullopt;
}

// A packed "CMT" comment of RAR 3 and 5, which unRAR prints as it is in
// front of the listing: the run of its size there whose CRC is the one kept.
std::optional<std::string> ServicePackedComment(const Unpack& job, const codec::ListedComment& comment) {
  if (access(kUnrar, X_OK) != 0) return std::nullopt;
  const ToolRun run = Run({kUnrar, "l", "-p-", "-cfg-", "-idcdp", "--", job.archive}, "", {"LC_ALL=C.UTF-8"});
  if (!run.started) return std::nullopt;
  const std::size_t listing = run.output.find("Archive: " + job.archive);
  if (listing == std::string::npos || listing < comment.size) return std::nullopt;
  const std::string_view front(run.output.data(), listing);
  for (std::size_t at = 0; at + comment.size <= front.size(); ++at) {
    if (ProvenComment(comment, front.substr(at, comment.size))) return std::string(front.substr(at, comment.size));
  }
  return std::nullopt;
}

// The tools print the archive comment alone: a packed file comment (RAR 3)
// has no reader here, and is never let go unread.
std::string RarPackedComment(const Unpack& job, const codec::ListedComment& comment, const std::string& whose) {
  std::optional<std::string> text;
  if (whose.empty()) text = comment.crc16 ? OldPackedComment(job, comment) : ServicePackedComment(job, comment);
  if (!text) CannotReadPackedComment(job, whose);
  return *text;
}

// RAR: extraction by unar, or by unRAR where unar cannot; -o+ replaces what
// exists, otherwise it stays.
int Rar(const Args& args) {
  const char* synopsis = "rar x|a|m [-SWITCHES] ARCHIVE [FILES...]";
  if (args.empty()) Usage(synopsis);
  const std::string command = args[0];
  if (command == "a" || command == "m") {
    bool recurse = false;
    std::size_t at = 1;
    for (; at < args.size() && StartsWith(args[at], "-"); ++at) recurse = recurse || args[at] == "-r";
    if (args.size() < at + 2) Usage(synopsis);
    OwnPackStreamed(codec::WriteRarStreamed, "RAR", args[at], recurse, command == "m", Tail(args, at + 1));
    return 0;
  }
  if (command != "x") Usage(synopsis);
  bool overwrite = false;
  std::size_t at = 1;
  for (; at < args.size() && StartsWith(args[at], "-"); ++at) {
    if (args[at] == "-o+" || args[at] == "-y") overwrite = true;
  }
  if (at >= args.size()) Usage(synopsis);
  Unpack job = BeginUnpack(args[at]);
  const ArchiveFile file(job);
  const codec::ReadAt read = file.reader();
  const std::size_t program = ProgramInFront(job, codec::FindRarBehindProgram(read, file.size()));
  codec::Listing listing = codec::ListRar(read, file.size(), program);
  std::optional<KnownDirectory> known;
  if (std::optional<std::vector<Expected>> expected = ExpectedFromListing(job, listing)) {
    known.emplace();
    for (const codec::ListedEntry& e : listing.entries) known->raw_names.push_back(e.name);
    known->expected = *expected;
  }
  UnpackBehindProgram(job, file, program, "rar");
  const Args files = FileList(Tail(args, at + 1));
  // After the cut: the tools that read packed comments know no program in
  // front.
  const Comments comments = ListedComments(job, listing, false, files, [&job](const codec::ListedComment& c, const std::string& whose) {
    return RarPackedComment(job, c, whose);
  });
  const bool unrar = known && access(kUnrar, X_OK) == 0;
  bool rar15 = false;
  for (const codec::ListedEntry& e : listing.entries) rar15 = rar15 || (e.unpack_version != 0 && e.unpack_version < 20);
  // unar reads the RAR 1.5 method of a lone member, but not of a solid
  // archive, and then only says that some files failed.
  if (unrar && rar15) {
    UnrarExtract(job, overwrite, files, *known);
    GiveComments(comments);
    return 0;
  }
  ToolRun run = RunUnar(job, files, known);
  if (run.ok()) {
    FinishUnpack(job, overwrite, known && files.empty() ? &known->expected : nullptr);
    GiveComments(comments);
    return 0;
  }
  if (!unrar) FailTool("cannot unpack " + job.shown, "unar", run);
  UnrarExtract(job, overwrite, files, *known);
  GiveComments(comments);
  return 0;
}

int Zoo(const Args& args) {
  const char* synopsis = "zoo x[:SWITCHES] ARCHIVE [FILES...] | zoo a[LETTERS] ARCHIVE FILES...";
  if (args.empty()) Usage(synopsis);
  const std::string command = args[0];
  if (StartsWith(command, "a") || StartsWith(command, "u") || StartsWith(command, "m")) {
    if (!WriterWorks(StreamWriter(codec::WriteZooStreamed))) Lacking("create ZOO archives");
    if (args.size() < 3) Usage(synopsis);
    // The template has no recursion switch: leaving subdirectories behind
    // would lose them.
    bool move = command.find('M') != std::string::npos || StartsWith(command, "m");
    OwnPackStreamed(Cp437Streamed(codec::WriteZooStreamed, "ZOO"), "ZOO", args[1], true, move, Tail(args, 2));
    return 0;
  }
  if (!StartsWith(command, "x") && !StartsWith(command, "e")) Usage(synopsis);
  if (args.size() < 2) Usage(synopsis);
  bool overwrite = command.find('O') != std::string::npos;
  Unpack job = BeginUnpack(args[1]);
  if (!OwnExtractStreamed(job, Cp437Streamed(codec::ReadZooStreamed), overwrite, FileList(Tail(args, 2))))
    Lacking("extract ZOO archives");
  return 0;
}

int Pak(const Args& args) {
  const char* synopsis = "pak e|x [/SWITCHES] ARCHIVE [FILES...] | pak a|m [/I] ARCHIVE FILES...";
  if (args.empty()) Usage(synopsis);
  const std::string command = args[0];
  if (command == "a" || command == "m" || command == "u") {
    std::size_t at = 1;
    bool recurse = false;
    if (args.size() >= 4 && args[1] == "/I") {
      recurse = true;
      at = 2;
    }
    if (args.size() < at + 2) Usage(synopsis);
    OwnPackStreamed(Cp437Streamed(codec::WritePakStreamed, "PAK"), "PAK", args[at], recurse, command == "m",
                    Tail(args, at + 1));
    return 0;
  }
  if (command != "e" && command != "x") Usage(synopsis);
  std::size_t at = 1;
  // A switch is short and lower case; the archive path, absolute, is neither.
  if (args.size() >= 3 && (args[1] == "/i" || args[1] == "/I" || args[1] == "/o")) at = 2;
  if (at >= args.size()) Usage(synopsis);
  Unpack job = BeginUnpack(args[at]);
  if (!OwnExtractStreamed(job, Cp437Streamed(codec::ReadArcPakStreamed), true, FileList(Tail(args, at + 1)))) {
    Lacking("extract PAK archives");
  }
  return 0;
}

int Hyper(const Args& args) {
  const char* synopsis = "hyper -x[o] ARCHIVE [FILES...] | hyper -m|-a ARCHIVE FILES... [-r]";
  const StreamedFormat format = {"HYP", Cp437Streamed(codec::ReadHypStreamed),
                                 Cp437Streamed(codec::WriteHypStreamed, "HYP")};
  if (args.empty()) Usage(synopsis);
  const std::string command = args[0];
  if (StartsWith(command, "-x")) {
    // "o" replaces what exists.
    const bool overwrite = command.find('o') != std::string::npos;
    return OwnOnlyStreamed(format, true, overwrite, args.size() > 1 ? args[1] : "", Tail(args, 2), false, false, synopsis);
  }
  if (!StartsWith(command, "-m") && !StartsWith(command, "-a")) Usage(synopsis);
  // The recursion switch comes after the file list.
  Args files;
  bool recurse = false;
  for (const std::string& arg : Tail(args, 2)) {
    if (arg == "-r") {
      recurse = true;
    } else {
      files.push_back(arg);
    }
  }
  return OwnOnlyStreamed(format, false, false, args.size() > 1 ? args[1] : "", files, recurse, StartsWith(command, "-m"),
                 synopsis);
}

// The commands whose switches all come before the archive: "CMD [-S...] ARCHIVE FILES".
struct Parsed {
  std::string archive;
  Args files;
  Args switches;
};

Parsed SwitchesFirst(const Args& args, bool slash_switches) {
  Parsed parsed;
  std::size_t at = 1;
  for (; at + 1 <= args.size(); ++at) {
    const std::string& arg = args[at];
    bool is_switch = StartsWith(arg, "-") || (slash_switches && StartsWith(arg, "/") &&
                                              arg.find('/', 1) == std::string::npos && at + 1 < args.size());
    if (!is_switch) break;
    parsed.switches.push_back(arg);
  }
  if (at < args.size()) parsed.archive = args[at];
  parsed.files = Tail(args, at + 1);
  return parsed;
}

bool Has(const Args& switches, const std::string& one) {
  for (const std::string& s : switches) {
    if (s == one) return true;
  }
  return false;
}

int Sqz(const Args& args) {
  const char* synopsis = "sqz x [/o1] ARCHIVE [FILES...] | sqz a|m [-s] ARCHIVE FILES...";
  const StreamedFormat format = {"SQZ", Cp437Streamed(codec::ReadSqzStreamed),
                                 Cp437Streamed(codec::WriteSqzStreamed, "SQZ")};
  if (args.empty()) Usage(synopsis);
  Parsed p = SwitchesFirst(args, true);
  if (args[0] == "x" || args[0] == "e") {
    return OwnOnlyStreamed(format, true, true, p.archive, p.files, false, false, synopsis);
  }
  if (args[0] != "a" && args[0] != "m") Usage(synopsis);
  return OwnOnlyStreamed(format, false, false, p.archive, p.files, Has(p.switches, "-s"), args[0] == "m", synopsis);
}

// UC2 by the program's own reader and writer, a buffer at a time; the
// dictionary that UC2 archives may refer to lies beside the program file.
int Uc2(const Args& args) {
  const char* synopsis = "uc2 x [-SWITCHES] ARCHIVE [FILES...] | uc2 A [-M] [-S] ARCHIVE FILES...";
  if (args.empty()) Usage(synopsis);
  Parsed p = SwitchesFirst(args, false);
  const char c = args[0].empty() ? '\0' : args[0][0];
  if (c == 'x' || c == 'X' || c == 'e' || c == 'E') {
    if (p.archive.empty()) Usage(synopsis);
    std::string path = Parent(OwnProgramFile()) + "/uc2-supermaster.bin";
    std::vector<std::uint8_t> dictionary;
    std::string why;
    if (!ReadWholeFile(path, &dictionary, &why)) Fail("cannot read the UC2 dictionary " + path + ": " + why);
    const StreamReader read = Cp437Streamed([&dictionary](const codec::ReadAt& at, std::uint64_t size) {
      return codec::ReadUc2Streamed(at, size, codec::ByteView(dictionary.data(), dictionary.size()));
    });
    Unpack job = BeginUnpack(p.archive);
    if (!OwnExtractStreamed(job, read, true, FileList(p.files))) Lacking("extract UC2 archives");
    return 0;
  }
  if (c != 'A' && c != 'a' && c != 'M' && c != 'm') Usage(synopsis);
  if (p.archive.empty() || p.files.empty()) Usage(synopsis);
  bool move = Has(p.switches, "-M") || c == 'M' || c == 'm';
  OwnPackStreamed(Cp437Streamed(codec::WriteUc2Streamed, "UC2"), "UC2", p.archive, Has(p.switches, "-S"), move,
                  p.files);
  return 0;
}

int Hpack(const Args& args) {
  const char* synopsis = "hpack x [-r] ARCHIVE [FILES...] | hpack A|M [-K] [-A] [-D] [-R] ARCHIVE FILES...";
  const StreamedFormat format = {"HPK", codec::ReadHpkStreamed, codec::WriteHpkStreamed};
  if (args.empty()) Usage(synopsis);
  Parsed p = SwitchesFirst(args, false);
  const std::string& c = args[0];
  if (c == "x" || c == "X" || c == "e") {
    return OwnOnlyStreamed(format, true, true, p.archive, p.files, false, false, synopsis);
  }
  if (c != "A" && c != "a" && c != "M" && c != "m") Usage(synopsis);
  return OwnOnlyStreamed(format, false, false, p.archive, p.files, Has(p.switches, "-R"), c == "M" || c == "m",
                         synopsis);
}

int Dwc(const Args& args) {
  const char* synopsis = "dwc x ARCHIVE [FILES...] | dwc a|m[nwz] ARCHIVE FILES...[/s]";
  const StreamedFormat format = {"DWC", Cp437Streamed(codec::ReadDwcStreamed),
                                 Cp437Streamed(codec::WriteDwcStreamed, "DWC")};
  if (args.empty()) Usage(synopsis);
  const std::string& c = args[0];
  if (c == "x" || c == "e") return OwnOnlyStreamed(format, true, true, args.size() > 1 ? args[1] : "", Tail(args, 2), false, false, synopsis);
  if (c.empty() || (c[0] != 'a' && c[0] != 'm') || c.find_first_not_of("amnwz") != std::string::npos) {
    Usage(synopsis);
  }
  // The recursion switch "/s" is glued to the last name of the list.
  Args files = Tail(args, 2);
  bool recurse = false;
  if (!files.empty() && files.back().size() > 2 && files.back().compare(files.back().size() - 2, 2, "/s") == 0) {
    recurse = true;
    files.back().resize(files.back().size() - 2);
  }
  return OwnOnlyStreamed(format, false, false, args.size() > 1 ? args[1] : "", files, recurse, c[0] == 'm', synopsis);
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"unarj2", Unarj2}, {"arj", Arj}, {"lh", Lh},     {"unzip", Unzip}, {"zip", Zip},
      {"hyper", Hyper},   {"arc2", Arc2}, {"rar", Rar}, {"uc2", Uc2},     {"zoo", Zoo},
      {"sqz", Sqz},       {"hpack", Hpack}, {"pak", Pak}, {"dwc", Dwc},
  };
  return kCommands;
}

}  // namespace archiver
