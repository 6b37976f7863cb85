// The proof that an unpack got the whole archive: what was extracted is
// compared with the archive's own directory, and takes its times from it.
#pragma once

#include <optional>
#include <vector>

#include "archiver/codecs/listing.h"
#include "archiver/jobs.h"

namespace archiver {

// Fails unless the extraction root holds every member expected, of its kind
// and size, with no two members of one name and nothing else; then sets each
// member's time from its DOS stamp (local wall-clock time).
void VerifyExtracted(const Unpack& job, const std::vector<Expected>& expected);

// Makes each reference (an Expected with copy_of) a file of its own with the
// data of the member it names, whatever a tool wrote in its place (a link, a
// hard link, nothing); fails when that member did not come out as a file.
void CopyReferences(const Unpack& job, const std::vector<Expected>& expected);

// Fails unless the data of every file with a CRC-32 in the directory matches
// it: the check for a tool whose own checks do not tell a damaged member
// from a damaged comment.
void VerifyData(const Unpack& job, const std::vector<Expected>& expected);

// Fails when two members would take one name in a tree (directories aside),
// or one would need another file as its directory.
void CheckUniqueNames(const Unpack& job, const std::vector<Expected>& expected);

// What an unpack must bring out by the archive's directory, names made safe
// as the own formats' are. Fails for one volume of a set, an encrypted
// member, a directory that cannot be read, or a name that climbs out onto
// another's; nothing when the lister is not built.
// backslash: the tool takes "\\" in a name for a separator, as unzip does.
std::optional<std::vector<Expected>> ExpectedFromListing(const Unpack& job, const codec::Listing& listing,
                                                         bool backslash = false);

}  // namespace archiver
