// The current directory, making and removing directories, and the private
// scratch directory of the run.
#pragma once

#include <string>
#include <string_view>

// The absolute path of the current directory, without a trailing separator
// except at the root ("/home/ann", "/"); empty when it cannot be named (it
// is gone, or its path is longer than the system's limit).
std::string GetCurrentDir();
// These leave their outcome pending (host/io_result.h).
void ChangeDir(std::string_view path);
void MakeDir(std::string_view path);
void RemoveDir(std::string_view path);

// Removes path and everything below it, however deep or long its paths and
// whatever the modes of its directories (they are opened up for their owner
// first); links are removed, never followed. path must lie inside the fence.
// Returns 0 (also when nothing is there) or a raw host code.
int RemoveWholeTree(std::string_view path);
// The same for everything below path, which stays, empty: a folder used
// again and again costs no new directory each time. Returns 0 also when
// path is not there; kept tells whether it is there now.
int EmptyWholeTree(std::string_view path, bool& kept);

// The run's private directory (mode 0700 under $TMPDIR, default /tmp), made
// on first use and removed by RemoveScratchDir; empty if it cannot be made.
// It holds its mark (kScratchMarkName) from the moment it is made: the run's
// process id, a random token and the directory's own device and inode.
const std::string& ScratchDir();
// Why the scratch directory could not be made ("No such file or
// directory"), and the folder it was to be made in ($TMPDIR or /tmp, made
// absolute and resolved through its links where it exists).
const std::string& ScratchDirFailure();
std::string ScratchParent();
void RemoveScratchDir();
// In a child process that works on its own: the parent's scratch directory
// is its parent's, never this process's to remove; the next ScratchDir
// makes one of the child's own.
void ForgetParentScratchDir();

// The longest name a scratch directory gets in its parent: "konvat2.", a
// process id of up to 7 digits (the largest Linux allows), ".XXXXXX".
constexpr std::size_t kScratchNameRoom = 22;
constexpr std::string_view kScratchMarkName = "KONVAT2.RUN";

// Removes the scratch directories that dead runs of this user left. A
// directory goes only when it is a real directory of this user holding a
// well-formed mark of this user that names the directory itself, and the run
// the mark names is gone (its process and its lock); a name alone proves
// nothing, so anything else is left alone, but for the one thing a run
// killed (SIGKILL) between making the directory and writing its mark leaves:
// an empty directory of this user with the name of a process that is gone
// (or holding only an empty mark), which is removed with rmdir, so that
// nothing in it could go. cleared(dir, code) is called for
// each removal with its outcome (0 or a raw host code). Returns how many went.
int ClearDeadScratchDirs(void (*cleared)(const std::string& dir, int code));
// The same from a signal handler: async-signal-safe, done by a child in a
// session of its own (so that a second Ctrl-C does not stop it), waited for.
void RemoveScratchDirOnSignal();
