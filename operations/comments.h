// Handing an archive's comments between konvat2 and the archiver commands
// through exchange files in the scratch directory.
#pragma once

#include <cstdint>
#include <string_view>

#include "formats/comments.h"

// The code of an unpack whose exchange file is no exchange file.
constexpr std::int32_t kCommentsUnreadable = 1006;

// The next unpack command writes the comments it finds to file: an old file
// of that name goes first, so that what is read afterwards is this
// command's. LastError 0, or the erase's code.
void AskForComments(std::string_view file);
// The next pack command stores comments: they are written to file (an old
// one goes first) and named to it. LastError 0, or the host's code.
void OfferComments(std::string_view file, const ArchiveComments& comments);
// No command from now on hears of an exchange file. Leaves LastError.
void ForgetCommentFiles();
// Erases file when it is there. LastError 0, or the erase's code.
void EraseCommentFile(std::string_view file);

// What the command asked by AskForComments wrote to file. known false, and
// LastError 0, when it wrote nothing (a command that does not take part);
// kCommentsUnreadable when the file is no exchange file; the host's code
// when it cannot be read.
void TakeComments(std::string_view file, bool& known, ArchiveComments& comments);
