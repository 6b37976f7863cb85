// The command templates of the archivers of each format and the rule that
// fills their placeholders.
#pragma once

#include <array>
#include <string>
#include <string_view>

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
// A "%" is quoted too, and kept apart from the letter behind it, so that a
// value never holds a placeholder for a later substitution step to find.
std::string QuoteArgument(std::string_view value);

// type must be 1..12. The archive path and the file list are quoted.
BoundedString<255> ExpandUnpackCommand(ArchiveType type, BoundedString<255> archive,
                                       BoundedString<255> files);
BoundedString<255> ExpandPackCommand(ArchiveType type, BoundedString<255> archive,
                                     BoundedString<255> files, bool recurse);

// The same expansions with neither the 99-character rule nor any 255-byte
// bound: what the command was meant to be. An expansion that differs from
// its uncut form has lost part of the archive path or the file list.
std::string ExpandUnpackCommandUncut(ArchiveType type, std::string_view archive,
                                     std::string_view files);
std::string ExpandPackCommandUncut(ArchiveType type, std::string_view archive,
                                   std::string_view files, bool recurse);
