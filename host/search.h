// Directory search with a pattern and an attribute mask.
#pragma once

#include <cstdint>

#include "common/bounded_string.h"

constexpr std::uint8_t kReadOnly = 0x01;
constexpr std::uint8_t kHidden = 0x02;
constexpr std::uint8_t kSystem = 0x04;
constexpr std::uint8_t kDirectory = 0x10;
constexpr std::uint8_t kArchived = 0x20;

// One entry found. Time is the last-write stamp as a packed DOS date (high
// 16 bits) and time (low 16 bits).
struct SearchRec {
  std::uint8_t Attr = 0;
  std::uint32_t Time = 0;
  std::int64_t Size = 0;
  BoundedString<255> Name;
  bool IsLink = false;  // a symbolic link (listed as a plain file, never followed)
  int Handle = -1;  // the host's search; -1 when none is open
  // The entry already open for reading and writing, when the search opens
  // what it delivers (FindFirstOpening) and the entry is a plain file that
  // may be written; -1 otherwise. AdoptRecordFile takes it over; the next
  // entry and FindClose close it otherwise.
  int Fd = -1;
};

// Starts a search for pattern (a directory prefix and a name pattern with
// "*" and "?", ASCII case ignored, "*.*" matching every name). Hidden,
// system and directory entries come only if their bit is in mask; read-only
// and archived never exclude. Returns 0 with rec filled, or a host code
// (18 when nothing matches, 3 when the directory does not exist); after a
// non-zero status the search is closed already. Searches are independent of
// one another, and the entries of a search are those the directory held when
// it started, in the directory's own order.
int FindFirst(std::string_view pattern, std::uint8_t mask, SearchRec& rec);
int FindNext(SearchRec& rec);
// The same search, but each plain file is opened relative to the searched
// directory as it is delivered and its attributes are taken from the open
// file: one open and one fstat per file, as a scan that reads every file
// needs anyway. Other entries are classified as FindFirst does.
int FindFirstOpening(std::string_view pattern, std::uint8_t mask, SearchRec& rec);
void FindClose(SearchRec& rec);

// Packed DOS date and time of a Unix time, local time, two-second steps,
// 1980-01-01 00:00:00 for anything earlier.
std::uint32_t PackDosTime(std::int64_t unixSeconds);
std::int64_t UnpackDosTime(std::uint32_t dosTime);
