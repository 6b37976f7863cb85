// The proof that an unpack got the whole archive: what was extracted is
// compared with the archive's own directory, and takes its times from it.
#pragma once

#include <vector>

#include "archiver/jobs.h"

namespace archiver {

// Fails unless the extraction root holds every member expected, of its kind
// and size, with no two members of one name and nothing else; then sets each
// member's time from its DOS stamp (local wall-clock time).
void VerifyExtracted(const Unpack& job, const std::vector<Expected>& expected);

// Fails when two members would take one name in a tree (directories aside),
// or one would need another file as its directory.
void CheckUniqueNames(const Unpack& job, const std::vector<Expected>& expected);

}  // namespace archiver
