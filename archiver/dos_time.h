// DOS time stamps, read and written by one rule: a DOS time is local
// wall-clock time in the zone the command runs in.
#pragma once

#include <cstdint>
#include <ctime>

namespace archiver {

// DOS date << 16 | time to a time_t; false for 0 or a stamp no clock shows.
bool DosToUnix(std::uint32_t dos, std::time_t* when);
// The DOS stamp of a time_t (seconds rounded down to even); times before
// 1980 become 1980-01-01 00:00:00, after 2107 the last second DOS can hold.
std::uint32_t UnixToDos(std::time_t when);

}  // namespace archiver
