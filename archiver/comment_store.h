// Comments put into an archive that a Debian tool has just made: zip and arj
// take comments only from a terminal or a text file per pattern, which no
// name of every kind and no comment of every byte survives, so the headers
// are written anew.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace archiver {

// File comments by the member's name as it is unpacked ("sub/B.TXT", a
// directory without its trailing "/").
using FileComments = std::vector<std::pair<std::string, std::string>>;

// Writes the central directory and end record of the ZIP archive at path
// anew, in place, with the archive comment and the file comments. Empty on
// success, else the line of the failure ("ZIP cannot hold the comment of
// A.TXT: ..."); a comment for a name the archive does not hold is one.
std::string StoreZipComments(const std::string& path, const std::string& archive, const FileComments& files);

// Copies the ARJ archive at from into the new file to, with the archive
// comment in its main header and the file comments in the local headers,
// each basic header's CRC-32 made anew; the members' data is copied a piece
// at a time. Empty on success, else the line of the failure.
std::string StoreArjComments(const std::string& from, const std::string& to, const std::string& archive,
                             const FileComments& files);

}  // namespace archiver
