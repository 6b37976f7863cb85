// How a command and konvat2 exchange an archive's comments, which no
// unpacked tree can hold: an unpack writes the comments it found to the
// file konvat2 names, a pack stores the ones of the file konvat2 names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace archiver {

constexpr const char* kCommentsOutVariable = "KONVAT2_COMMENTS_OUT";
constexpr const char* kCommentsInVariable = "KONVAT2_COMMENTS_IN";

struct Comments {
  std::string archive;  // empty where none
  // By the member's name as it comes out (parts joined by "/", no trailing
  // "/"); only members with a comment, sorted by name.
  std::vector<std::pair<std::string, std::string>> files;
  bool empty() const { return archive.empty() && files.empty(); }
};

// The exchange file: a first line "konvat2 comments 1", then
//   "A <length>\n" <bytes> "\n"              the archive comment
//   "F <name length> <length>\n" <name> <bytes> "\n"   one per file comment
// lengths in decimal bytes, files sorted by name, so that two files with the
// same comments are the same bytes.
std::string EncodeComments(Comments comments);
std::optional<Comments> DecodeComments(std::string_view text);

// Takes the two variables out of the environment (the Debian tools have no
// use for them); called once by PrepareEnvironment.
void TakeCommentVariables();

// Whether konvat2 asked for the comments an unpack finds: a comment that
// takes a tool of its own to read is read only then.
bool CommentsWanted();
// Writes what an unpack found where konvat2 asked; nothing when it did not.
// Fails the command when the file cannot be written.
void GiveComments(const Comments& found);
// The comments konvat2 wants stored; nullopt when it named no file, which
// is the same as none. Fails the command on a file it cannot read or that
// is not an exchange file.
std::optional<Comments> CommentsToStore();

}  // namespace archiver
