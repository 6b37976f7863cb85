// Walking a directory tree without recursion and without joining paths: one
// directory open at a time and calls relative to it, so that neither the
// depth of a tree nor the length of its paths bounds the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/files.h"

enum class WalkKind { kDirectory, kFile, kLink, kOther };

// One entry met on a walk.
struct WalkEntry {
  std::string Path;  // relative to the top, kSeparator between its parts
  WalkKind Kind = WalkKind::kOther;
  std::uint32_t Time = 0;  // last write, packed DOS date and time
  std::string Target;      // a link's target
  // A file, open for reading while it is visited; Fd -1 and Code the host
  // code when it could not be opened (or a link's target not be read).
  RecordFile File;
  std::int32_t Code = 0;
};

// Visits every entry below top (links are entries, never followed), each
// directory before what it holds, the entries of a directory in its own
// order. A directory below top that cannot be read is visited and counts as
// empty. Stops when visit returns false. Returns 0, or the host code when
// top cannot be read or the tree was moved while it was walked.
std::int32_t WalkTree(std::string_view top, const std::function<bool(WalkEntry&)>& visit);
