// Exclusive locks on the folders a run erases and creates files in, held
// until the program ends, and what tells a dead run's leftovers from a live
// one's.
#pragma once

#include <string>
#include <vector>

// Locks every folder of dirs that exists (a missing one holds nothing to
// protect), in an order that two runs cannot cross. When one is held by
// another run, waiting(dir) is called once and the lock is waited for.
// The locks go with the process, also when it is killed, or with
// UnlockFolders; a new call gives up the locks of the one before.
void LockFolders(const std::vector<std::string>& dirs, void (*waiting)(const std::string& dir));
void UnlockFolders();

// Sets of locks held side by side, for a run whose jobs convert in several
// folders at once; UnlockFolders gives them up too. LockFolderSet locks
// dirs as LockFolders does, but keeps every set held before; with wait false
// it takes nothing and returns 0 when another run holds one of them, else
// it returns the set's number (above 0).
int LockFolderSet(const std::vector<std::string>& dirs, void (*waiting)(const std::string& dir), bool wait);
void UnlockFolderSet(int set);
// Whether a set held now locks one of dirs.
bool HoldsAnyFolder(const std::vector<std::string>& dirs);

// Whether a process of this id runs (an id that cannot be asked counts as
// running: its leftovers are then kept).
bool ProcessAlive(long pid);
