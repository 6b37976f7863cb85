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

#include "archiver/codecs/codec.h"
#include "archiver/codecs/hpk.h"
#include "archiver/codecs/listing.h"
#include "archiver/codecs/lzh.h"
#include "archiver/codecs/names.h"
#include "archiver/codecs/sqz.h"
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

codec::ByteView View(const std::vector<std::uint8_t>& bytes) { return codec::ByteView(bytes.data(), bytes.size()); }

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

std::vector<std::uint8_t> ReadOrFail(const std::string& path, const std::string& shown) {
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!ReadWholeFile(path, &bytes, &why)) Fail("cannot read " + shown + ": " + why);
  return bytes;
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
void UnpackBehindProgram(Unpack& job, const std::vector<std::uint8_t>& bytes, std::size_t program,
                         const std::string& extension) {
  if (program == 0) return;
  const std::vector<std::uint8_t> archive(bytes.begin() + static_cast<long>(program), bytes.end());
  const std::string path = job.tmp + "/archive." + extension;
  std::string why;
  if (!WriteWholeFile(path, archive, 0600, &why)) Fail("cannot unpack " + job.shown + ": " + why);
  job.archive = path;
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
  const std::vector<std::uint8_t> bytes = ArchiveBytes(job);
  const std::size_t program = ProgramInFront(job, codec::FindZipBehindProgram(View(bytes)));
  const codec::Listing listing = codec::ListZip(View(bytes), program);
  const std::optional<std::vector<Expected>> expected = ExpectedFromListing(job, listing, true);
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
    return 0;
  }
  if (plain_names) FailTool("cannot unpack " + job.shown, "unzip", run);
  FailTool("cannot unpack " + job.shown, "7z", seven);
}

long ZipEntries(const Pack& job) {
  std::vector<std::uint8_t> bytes = ReadOrFail(job.new_path, job.out);
  codec::Listing listing = codec::ListZip(codec::ByteView(bytes.data(), bytes.size()));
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
  PublishPack(job);
  if (move) RemovePacked(job);
  return 0;
}

// ----------------------------------------------------------------- ARJ

int Unarj2(const Args& args) {
  if (args.size() < 2 || args[0] != "x") Usage("unarj2 x ARCHIVE [FILES...]");
  Unpack job = BeginUnpack(args[1]);
  Args files = FileList(Tail(args, 2));
  const std::vector<std::uint8_t> bytes = ArchiveBytes(job);
  const std::size_t program = ProgramInFront(job, codec::FindArjBehindProgram(View(bytes)));
  codec::Listing listing = codec::ListArj(View(bytes), program);
  std::optional<std::vector<Expected>> expected = ExpectedFromListing(job, listing);
  UnpackBehindProgram(job, bytes, program, "arj");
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
      return 0;
    }
  }
  ToolRun seven = SevenZip(job, files, RawNames(listing));
  if (seven.ok()) {
    FinishUnpack(job, true, Check(expected, files));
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
  std::vector<std::uint8_t> bytes = ReadOrFail(job.new_path, job.out);
  codec::Listing listing = codec::ListArj(codec::ByteView(bytes.data(), bytes.size()));
  long held;
  if (listing.ok()) {
    held = static_cast<long>(listing.entries.size());
  } else {
    ToolRun listed = Run({"/usr/bin/arj", "v", "-+", job.new_path});
    if (!listed.ok()) FailTool("cannot create " + job.out, "arj", listed);
    held = LastCount(listed.output, "", " ");
  }
  ExpectCount(job, held, counted);
  PublishPack(job);
  if (move) RemovePacked(job);
  return 0;
}

// ----------------------------------------------------------------- LZH

// LZH by the program's own reader, member by member.
void LzhUnpack(Unpack& job, const Args& files) {
  ArchiveFile file(job);
  const codec::ReadAt read = file.reader();
  std::optional<std::size_t> found;
  if (std::optional<std::uint64_t> at = codec::FindLzhBehindProgram(read, file.size())) found = *at;
  const codec::LzhArchive archive = codec::ReadLzhDirectory(read, file.size(), ProgramInFront(job, found));
  if (!archive.ok()) Fail("cannot unpack " + job.shown + ": " + archive.error);
  if (archive.entries.empty()) Fail("cannot unpack " + job.shown + ": no members found in it");
  StreamedArchive streamed;
  for (const codec::LzhEntry& e : archive.entries) {
    codec::Member m;
    m.name = e.name;
    m.kind = e.kind;
    m.dos_time = e.dos_time;
    m.attributes = e.attributes;
    m.unix_mode = e.unix_mode & 07777;
    if (e.kind == codec::Kind::kLink) m.data.assign(e.target.begin(), e.target.end());
    streamed.members.push_back(std::move(m));
    streamed.sizes.push_back(e.size);
  }
  streamed.data = [&](std::size_t index, const std::function<bool(codec::ByteView)>& sink) {
    return codec::ExtractLzhEntry(read, archive.entries[index], sink);
  };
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
  OwnPack(codec::WriteLzh, "LZH", rest[0], StartsWith(switches, "s"), command == "m", Tail(rest, 1));
  return 0;
}

// ----------------------------------------- the formats of our own alone

// The DOS formats name neither a code page nor a host that made them (ZOO
// writes the Unix id on every system), so their names are CP437 by the name
// rule: read as CP437, and written as CP437 or refused.
Reader Cp437Names(Reader read) {
  return [read](codec::ByteView archive) {
    codec::ReadResult result = read(archive);
    for (codec::Member& m : result.members) m.name = codec::NameFromCodePage(m.name, codec::CodePage::kCp437);
    return result;
  };
}

Writer Cp437Names(Writer write, const char* format) {
  return [write, format](const std::vector<codec::Member>& members) {
    std::vector<codec::Member> stored = members;
    for (codec::Member& m : stored) {
      std::optional<std::string> name = codec::NameToCp437(m.name);
      if (!name) {
        codec::WriteResult refused;
        refused.error = std::string(format) + " cannot hold the name " + m.name + ": a character without a CP437 byte";
        return refused;
      }
      m.name = *name;
    }
    codec::WriteResult result = write(stored);
    // The writer's own refusal names the member as the user knows it.
    for (std::size_t i = 0; !result.ok() && i < stored.size(); ++i) {
      const std::size_t at = stored[i].name == members[i].name ? std::string::npos : result.error.find(stored[i].name);
      if (at != std::string::npos) result.error.replace(at, stored[i].name.size(), members[i].name);
    }
    return result;
  };
}

struct OwnFormat {
  const char* name;  // "HYP"
  Reader read;
  Writer write;
};

// Extraction or packing where nothing but the program's own code serves.
int OwnOnly(const OwnFormat& format, bool extract, bool overwrite, const std::string& archive,
            const Args& files, bool recurse, bool move, const char* synopsis) {
  if (extract) {
    if (!ReaderWorks(format.read)) Lacking(std::string("extract ") + format.name + " archives");
    if (archive.empty()) Usage(synopsis);
    Unpack job = BeginUnpack(archive);
    if (!OwnExtract(job, format.read, overwrite, FileList(files))) {
      Lacking(std::string("extract ") + format.name + " archives");
    }
    return 0;
  }
  if (!WriterWorks(format.write)) Lacking(std::string("create ") + format.name + " archives");
  if (archive.empty() || files.empty()) Usage(synopsis);
  OwnPack(format.write, format.name, archive, recurse, move, files);
  return 0;
}

// The same through a streaming reader and writer: no member is ever held
// whole, and the comments go to and come from konvat2.
struct StreamedFormat {
  const char* name;  // "HPK"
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
  const OwnFormat format = {"ARC", Cp437Names(codec::ReadArcPak), Cp437Names(codec::WriteArc, "ARC")};
  if (args.size() < 2) Usage(synopsis);
  std::string command = StartsWith(args[0], "-") ? args[0].substr(1) : args[0];
  if (command == "x" || command == "xo" || command == "e" || command == "eo") {
    return OwnOnly(format, true, true, args[1], Tail(args, 2), false, false, synopsis);
  }
  if (command.empty() || (command[0] != 'a' && command[0] != 'm') ||
      command.find_first_not_of("amznw") != std::string::npos) {
    Usage(synopsis);
  }
  if (args.size() < 3) Usage(synopsis);
  return OwnOnly(format, false, false, args[1], Tail(args, 2), command.find('z') != std::string::npos,
                 command[0] == 'm', synopsis);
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
    if (!WriterWorks(codec::WriteRar)) Lacking("create RAR archives");
    if (args.size() < at + 2) Usage(synopsis);
    OwnPack(codec::WriteRar, "RAR", args[at], recurse, command == "m", Tail(args, at + 1));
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
  const std::vector<std::uint8_t> bytes = ArchiveBytes(job);
  const std::size_t program = ProgramInFront(job, codec::FindRarBehindProgram(View(bytes)));
  codec::Listing listing = codec::ListRar(View(bytes), program);
  std::optional<KnownDirectory> known;
  if (std::optional<std::vector<Expected>> expected = ExpectedFromListing(job, listing)) {
    known.emplace();
    for (const codec::ListedEntry& e : listing.entries) known->raw_names.push_back(e.name);
    known->expected = *expected;
  }
  UnpackBehindProgram(job, bytes, program, "rar");
  const Args files = FileList(Tail(args, at + 1));
  const bool unrar = known && access(kUnrar, X_OK) == 0;
  bool rar15 = false;
  for (const codec::ListedEntry& e : listing.entries) rar15 = rar15 || (e.unpack_version != 0 && e.unpack_version < 20);
  // unar reads the RAR 1.5 method of a lone member, but not of a solid
  // archive, and then only says that some files failed.
  if (unrar && rar15) {
    UnrarExtract(job, overwrite, files, *known);
    return 0;
  }
  ToolRun run = RunUnar(job, files, known);
  if (run.ok()) {
    FinishUnpack(job, overwrite, known && files.empty() ? &known->expected : nullptr);
    return 0;
  }
  if (!unrar) FailTool("cannot unpack " + job.shown, "unar", run);
  UnrarExtract(job, overwrite, files, *known);
  return 0;
}

int Zoo(const Args& args) {
  const char* synopsis = "zoo x[:SWITCHES] ARCHIVE [FILES...] | zoo a[LETTERS] ARCHIVE FILES...";
  if (args.empty()) Usage(synopsis);
  const std::string command = args[0];
  if (StartsWith(command, "a") || StartsWith(command, "u") || StartsWith(command, "m")) {
    if (!WriterWorks(codec::WriteZoo)) Lacking("create ZOO archives");
    if (args.size() < 3) Usage(synopsis);
    // The template has no recursion switch: leaving subdirectories behind
    // would lose them.
    bool move = command.find('M') != std::string::npos || StartsWith(command, "m");
    OwnPack(Cp437Names(codec::WriteZoo, "ZOO"), "ZOO", args[1], true, move, Tail(args, 2));
    return 0;
  }
  if (!StartsWith(command, "x") && !StartsWith(command, "e")) Usage(synopsis);
  if (args.size() < 2) Usage(synopsis);
  bool overwrite = command.find('O') != std::string::npos;
  Unpack job = BeginUnpack(args[1]);
  if (!OwnExtract(job, Cp437Names(codec::ReadZoo), overwrite, FileList(Tail(args, 2)))) Lacking("extract ZOO archives");
  return 0;
}

int Pak(const Args& args) {
  const char* synopsis = "pak e|x [/SWITCHES] ARCHIVE [FILES...] | pak a|m [/I] ARCHIVE FILES...";
  if (args.empty()) Usage(synopsis);
  const std::string command = args[0];
  if (command == "a" || command == "m" || command == "u") {
    if (!WriterWorks(codec::WritePak)) Lacking("create PAK archives");
    std::size_t at = 1;
    bool recurse = false;
    if (args.size() >= 4 && args[1] == "/I") {
      recurse = true;
      at = 2;
    }
    if (args.size() < at + 2) Usage(synopsis);
    OwnPack(Cp437Names(codec::WritePak, "PAK"), "PAK", args[at], recurse, command == "m", Tail(args, at + 1));
    return 0;
  }
  if (command != "e" && command != "x") Usage(synopsis);
  std::size_t at = 1;
  // A switch is short and lower case; the archive path, absolute, is neither.
  if (args.size() >= 3 && (args[1] == "/i" || args[1] == "/I" || args[1] == "/o")) at = 2;
  if (at >= args.size()) Usage(synopsis);
  Unpack job = BeginUnpack(args[at]);
  if (!OwnExtract(job, Cp437Names(codec::ReadArcPak), true, FileList(Tail(args, at + 1)))) Lacking("extract PAK archives");
  return 0;
}

int Hyper(const Args& args) {
  const char* synopsis = "hyper -x[o] ARCHIVE [FILES...] | hyper -m|-a ARCHIVE FILES... [-r]";
  const OwnFormat format = {"HYP", Cp437Names(codec::ReadHyp), Cp437Names(codec::WriteHyp, "HYP")};
  if (args.empty()) Usage(synopsis);
  const std::string command = args[0];
  if (StartsWith(command, "-x")) {
    // "o" replaces what exists.
    const bool overwrite = command.find('o') != std::string::npos;
    return OwnOnly(format, true, overwrite, args.size() > 1 ? args[1] : "", Tail(args, 2), false, false, synopsis);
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
  return OwnOnly(format, false, false, args.size() > 1 ? args[1] : "", files, recurse, StartsWith(command, "-m"),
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

// The dictionary that UC2 archives may refer to, beside the program file.
std::vector<std::uint8_t>* g_supermaster = nullptr;

codec::ReadResult ReadUc2WithDictionary(codec::ByteView archive) {
  static const std::vector<std::uint8_t> kNone;
  const std::vector<std::uint8_t>& dictionary = g_supermaster != nullptr ? *g_supermaster : kNone;
  return codec::ReadUc2(archive, codec::ByteView(dictionary.data(), dictionary.size()));
}

int Uc2(const Args& args) {
  const char* synopsis = "uc2 x [-SWITCHES] ARCHIVE [FILES...] | uc2 A [-M] [-S] ARCHIVE FILES...";
  const OwnFormat format = {"UC2", Cp437Names(ReadUc2WithDictionary), Cp437Names(codec::WriteUc2, "UC2")};
  if (args.empty()) Usage(synopsis);
  Parsed p = SwitchesFirst(args, false);
  const char c = args[0].empty() ? '\0' : args[0][0];
  if (c == 'x' || c == 'X' || c == 'e' || c == 'E') {
    if (!ReaderWorks(format.read)) Lacking("extract UC2 archives");
    std::string folder = Parent(OwnProgramFile());
    std::string path = folder + "/uc2-supermaster.bin";
    static std::vector<std::uint8_t> dictionary;
    std::string why;
    if (!ReadWholeFile(path, &dictionary, &why)) Fail("cannot read the UC2 dictionary " + path + ": " + why);
    g_supermaster = &dictionary;
    return OwnOnly(format, true, true, p.archive, p.files, false, false, synopsis);
  }
  if (c != 'A' && c != 'a' && c != 'M' && c != 'm') Usage(synopsis);
  bool move = Has(p.switches, "-M") || c == 'M' || c == 'm';
  return OwnOnly(format, false, false, p.archive, p.files, Has(p.switches, "-S"), move, synopsis);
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
  const OwnFormat format = {"DWC", Cp437Names(codec::ReadDwc), Cp437Names(codec::WriteDwc, "DWC")};
  if (args.empty()) Usage(synopsis);
  const std::string& c = args[0];
  if (c == "x" || c == "e") return OwnOnly(format, true, true, args.size() > 1 ? args[1] : "", Tail(args, 2), false, false, synopsis);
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
  return OwnOnly(format, false, false, args.size() > 1 ? args[1] : "", files, recurse, c[0] == 'm', synopsis);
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
