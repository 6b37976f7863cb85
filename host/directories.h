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

// The run's private directory (mode 0700 under $TMPDIR, default /tmp), made
// on first use and removed by RemoveScratchDir; empty if it cannot be made.
const std::string& ScratchDir();
void RemoveScratchDir();
// The same from a signal handler: async-signal-safe, done by a child in a
// session of its own (so that a second Ctrl-C does not stop it), waited for.
void RemoveScratchDirOnSignal();
