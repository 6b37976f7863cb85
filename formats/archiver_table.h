// The command templates of the archivers of each format and the rule that
// fills their placeholders.
#pragma once

#include <array>

#include "common/archive_type.h"
#include "common/bounded_string.h"

struct ArchiverEntry {
  BoundedString<30> UnpackTemplate;
  BoundedString<30> PackTemplate;
  BoundedString<10> RecursionSwitch;
};

// Rows 1..12, indexed by ArchiveType; row 0 is unused.
extern const std::array<ArchiverEntry, 13> ArchiverTable;

// One substitution: the first occurrence of placeholder replaced by value,
// at most 99 characters kept after it, the whole cut to 255 bytes.
BoundedString<255> SubstitutePlaceholder(BoundedString<255> text, std::string_view placeholder,
                                         BoundedString<255> value);

// The value as the command interpreter must see it to pass it on as one
// argument, unchanged: quoted when it holds a blank or a special character.
std::string QuoteArgument(std::string_view value);

// type must be 1..12. The archive path and the file list are quoted.
BoundedString<255> ExpandUnpackCommand(ArchiveType type, BoundedString<255> archive,
                                       BoundedString<255> files);
BoundedString<255> ExpandPackCommand(ArchiveType type, BoundedString<255> archive,
                                     BoundedString<255> files, bool recurse);
