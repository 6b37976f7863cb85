// The two jobs every command does: unpacking through a staging directory that
// is checked before anything reaches the current directory, and packing in a
// work directory of its own, published under exactly ARCHIVE.FMT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archiver/codecs/codec.h"
#include "archiver/runtime.h"

namespace archiver {

// What an archive's own directory says of one member, for the check that
// an unpack got them all.
struct Expected {
  std::string name;  // as stored, "/" between parts
  codec::Kind kind = codec::Kind::kFile;
  std::optional<std::uint64_t> size;  // of a file, where known
  std::uint32_t dos_time = 0;         // local wall-clock time; 0 unknown
  std::optional<std::uint32_t> crc32;  // of a file's data, where the directory keeps one
  // A file whose data is that of the earlier member of this name (made safe),
  // which a tool may have written as a link.
  std::string copy_of;
};

struct Unpack {
  std::string archive;  // absolute
  std::string shown;    // as the command line gave it
  std::string cwd;      // physical
  std::string stage;    // the staging directory, in cwd
  std::string root;     // the extraction root inside it
  std::string tmp;      // the tools' temporary files
  int roots = 0;
};

// Checks the archive and makes the staging directory; fails itself.
Unpack BeginUnpack(const std::string& archive);
// An empty extraction root, for the next tool to try.
void NewRoot(Unpack& job);
// Refuses names that start at the root or climb out with ".." (either
// separator).
void CheckNames(const Unpack& job, const std::vector<std::string>& names);
// Checks the extracted tree (links, kinds, nothing beside the root), then,
// when expected is given, makes each reference a copy of its member's data,
// checks that the tree holds every member the archive lists (with check_data
// also that each file's data matches its CRC) and sets times from it; then
// moves the entries up into the current directory (overwrite, or keep what
// exists there) and removes the staging directory.
void FinishUnpack(Unpack& job, bool overwrite, const std::vector<Expected>* expected = nullptr,
                  bool check_data = false);
// Gives what a tool wrote under a member's stored bytes the name the name
// rule makes of them. Each member is what the tool wrote ("/" between its
// parts) and its name; parts one for one are renamed part by part, a path of
// a single part (a DOS name whose "\\" the tool kept) is moved to the name's
// place. Works below the extraction root only, never through a link and
// never over an entry; a member that did not come out is left to the check.
// Fails when a name is taken.
struct RuleName {
  std::string written, name;
  bool directory = false;
};
void RenameToRuleNames(const Unpack& job, const std::vector<RuleName>& names);
// What the program read of an archive's directory itself: the names as
// stored, and what must come out.
struct KnownDirectory {
  std::vector<std::string> raw_names;
  std::vector<Expected> expected;
};
// Extraction by unar, the names checked first: from known, or else from
// lsar's listing.
void UnarExtract(Unpack& job, bool overwrite, const std::vector<std::string>& files,
                 const std::optional<KnownDirectory>& known = std::nullopt);
// The same up to unar's run, for a caller that has another tool to try:
// the names checked and unar run into the extraction root; nothing finished.
ToolRun RunUnar(Unpack& job, const std::vector<std::string>& files, const std::optional<KnownDirectory>& known);
// Whether unar must be told that the names are UTF-8 (for the formats that
// leave the encoding open it guesses, and takes UTF-8 for windows-1252).
bool NamesAreUtf8(const std::vector<std::string>& raw_names);
// The names of lsar's listing as bytes (listed as ISO-8859-1); nullopt when
// lsar fails.
std::optional<std::vector<std::string>> LsarRawNames(const Unpack& job);

// Whether a file list means every entry: none, "*" or the DOS "*.*".
bool AllFiles(const std::vector<std::string>& files);

struct Pack {
  std::string out;       // ARCHIVE.FMT, absolute
  std::string work;      // the work directory
  std::string new_path;  // where the tool writes the new archive
  bool recurse = false;
  std::vector<std::string> entries;  // relative to the current directory
};

// Collects what a pack takes: for "*" every top-level entry, dotfiles
// included, otherwise the names given; directories only when recursing.
// Fails on a name that does not exist or lies outside.
std::vector<std::string> SelectEntries(bool recurse, const std::vector<std::string>& files);
// Each entry with "./" in front, so that no tool takes it for an option.
std::vector<std::string> DotSlash(const std::vector<std::string>& entries);
// Sets out and makes the work directory; fails itself.
void BeginPack(Pack& job, const std::string& archive, const std::string& format);
// Fails unless the new archive holds as many entries as were packed.
void ExpectCount(const Pack& job, long held, long counted);
void PublishPack(Pack& job);
// Removes what was packed, for the templates that move.
void RemovePacked(Pack& job);

}  // namespace archiver
