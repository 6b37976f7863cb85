// The current directory, making and removing directories, and the private
// scratch directory of the run.
#pragma once

#include <string>
#include <string_view>

// The absolute path of the current directory, without a trailing separator
// except at the root ("/home/ann", "/").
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

// The run's private directory (mode 0700 under $TMPDIR, default /tmp), made
// on first use and removed by RemoveScratchDir; empty if it cannot be made.
const std::string& ScratchDir();
// Why the scratch directory could not be made ("No such file or
// directory"), and the folder it was to be made in ($TMPDIR, or /tmp).
const std::string& ScratchDirFailure();
std::string ScratchParent();
void RemoveScratchDir();
// In a child process that works on its own: the parent's scratch directory
// is its parent's, never this process's to remove; the next ScratchDir
// makes one of the child's own.
void ForgetParentScratchDir();
// Removes the scratch directories of this user's dead runs (their lock is
// free); returns how many went. What they hold are copies only.
int ClearDeadScratchDirs();
// The same from a signal handler: async-signal-safe, done by a child in a
// session of its own (so that a second Ctrl-C does not stop it), waited for.
void RemoveScratchDirOnSignal();
