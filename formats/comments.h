// Archive and file comments: which formats hold them, and the exchange file
// in which the archiver commands tell konvat2 what they found and take what
// they are to store, since no unpacked tree can hold a comment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/archive_type.h"

// The environment variables that name the exchange files of one command.
constexpr std::string_view kCommentsOutVariable = "KONVAT2_COMMENTS_OUT";
constexpr std::string_view kCommentsInVariable = "KONVAT2_COMMENTS_IN";

// What a format can hold as a target.
struct CommentRoom {
  bool Archive = false;
  bool Files = false;
};
// Indexed by ArchiveType; row 0 is unused.
CommentRoom CommentRoomOf(ArchiveType type);

// The comments of one archive, bytes as the archive stores them. Files are
// keyed by the member's name as it is unpacked ("sub/B.TXT", a directory
// without a trailing "/"), sorted by name, only those with a comment.
struct ArchiveComments {
  std::string Archive;
  std::vector<std::pair<std::string, std::string>> Files;
  bool Empty() const { return Archive.empty() && Files.empty(); }
};

// The exchange file: "konvat2 comments 1", then "A <length>" and the archive
// comment, "F <name length> <length>" and name and comment per file, each
// record's bytes ended by a line feed. Decode gives false for anything else
// (the file is input, whoever wrote it).
bool DecodeComments(std::string_view text, ArchiveComments& comments);
std::string EncodeComments(ArchiveComments comments);

// The first comment of comments that type cannot hold, as the start of a
// line ("its archive comment", "the comment of sub/B.TXT"); empty when type
// holds them all.
std::string CommentTargetCannotHold(ArchiveType type, const ArchiveComments& comments);

// The first difference between the comments that went into a new archive and
// those that came back out of it ("changed archive comment", "missing
// comment of B.TXT"); empty when they agree.
std::string CompareComments(const ArchiveComments& packed, const ArchiveComments& unpacked);
