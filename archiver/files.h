// The file-system steps of the archiver commands: their own directories,
// removing trees, checking what a tool extracted, moving it up, counting and
// publishing. Plain Linux calls; nothing follows a link out of a tree.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace archiver {

// The physical current directory, "" when it cannot be found.
std::string CurrentDirectory();
// path made absolute against the current directory (lexically).
std::string Absolute(const std::string& path);
std::string Parent(const std::string& path);    // "/a/b" -> "/a", "/a" -> "/"
std::string BaseName(const std::string& path);  // "/a/b" -> "b"
std::string Join(const std::string& dir, const std::string& name);

bool Lexists(const std::string& path);
bool IsRealDirectory(const std::string& path);  // a directory, not a link to one
bool IsRegularFile(const std::string& path);   // following links

// The entries of a directory but "." and "..", sorted bytewise; empty when it
// cannot be read (error set to why, if given).
std::vector<std::string> ListDirectory(const std::string& dir, std::string* error = nullptr);

// An entry met on a walk of a tree.
struct WalkedEntry {
  std::string relative;  // below the top, "/" between its parts
  std::string name;      // its last part
  int dir = -1;          // the directory that holds it, open, for calls relative to it
  struct stat st;        // as lstat sees it
};
// Visits every entry below top, each directory's entries sorted bytewise,
// each directory before what it holds; links are entries, never followed.
// No recursion, one directory open at a time and no path longer than one
// name, so neither depth nor path length bounds it. With open_up, a
// directory its owner may not read is opened for its listing and closed
// again. visit returns false to end the walk. "" when it went through,
// else the system's reason why it stopped, with at set to the entry that
// could not be read, relative to top ("." for top itself).
std::string WalkTree(const std::string& top, const std::function<bool(const WalkedEntry&)>& visit,
                     bool open_up = false, std::string* at = nullptr);

// Makes a new directory ".konvat2-PID-RANDOM" (mode 700) in base, with the
// subdirectories named, and lists it for removal on exit. "" on failure.
std::string MakeOwnDirectory(const std::string& base, const std::vector<std::string>& subdirectories);

// Removes path and all below it without following a link, making
// directories that do not let their owner in or write writable first.
// Refuses "/" and relative paths. True when nothing is left.
bool RemoveTree(const std::string& path);

// The first entry below root that a tool must not have extracted: a link
// that is absolute or resolves outside root ('l'), or something that is
// neither a file, a directory nor a link ('s'), or one that cannot be
// checked ('u'). kind 0 when all is well.
struct BadEntry {
  char kind = 0;
  std::string name;  // relative to root
};
BadEntry FindBadEntry(const std::string& root);

// Whether a link at relative directory base below root, pointing at target,
// stays inside root when resolved (links on the way included).
bool LinkStaysInside(const std::string& root, const std::vector<std::string>& base, const std::string& target);

// Moves the entries of from into to; an entry that exists there already is
// merged (both directories), replaced (overwrite) or left (keep). error says
// what failed, its path relative to shown_base.
bool MoveUp(const std::string& from, const std::string& to, bool overwrite, const std::string& shown_base,
            std::string* error);

// The number of entries in the trees named, as a packer that follows links
// (follow) or stores them sees them. -1 and error when a directory cannot
// be read.
long CountTree(const std::vector<std::string>& names, bool follow, std::string* error);

// Gives new_path the name out, which nothing may have taken meanwhile.
// Empty on success, else the failure line.
std::string Publish(const std::string& new_path, const std::string& out);

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error);
// Copies the file from to the new file to (not there before), a buffer at
// a time; false with the reason.
bool CopyFile(const std::string& from, const std::string& to, unsigned mode, std::string* error);
bool WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode,
                    std::string* error);
// Reads fd from where it stands to its end into bytes and closes it; false
// with the reason on a read error.
bool ReadToEnd(int fd, std::vector<std::uint8_t>* bytes, std::string* error);

// The split of a member name at "/" (empty parts kept).
std::vector<std::string> SplitPath(const std::string& name);

}  // namespace archiver
