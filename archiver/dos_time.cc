// DOS time stamps as local wall-clock time.
#include "archiver/dos_time.h"

namespace archiver {

bool DosToUnix(std::uint32_t dos, std::time_t* when) {
  if (dos == 0) return false;
  unsigned date = dos >> 16, time = dos & 0xFFFF;
  std::tm tm = {};
  tm.tm_year = static_cast<int>((date >> 9) + 80);
  tm.tm_mon = static_cast<int>(((date >> 5) & 15)) - 1;
  tm.tm_mday = static_cast<int>(date & 31);
  tm.tm_hour = static_cast<int>(time >> 11);
  tm.tm_min = static_cast<int>((time >> 5) & 63);
  tm.tm_sec = static_cast<int>((time & 31) * 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return false;
  }
  // The zone decides whether summer time held then; a wall-clock time that
  // the change to summer time skips comes out an hour later, as clocks went.
  tm.tm_isdst = -1;
  std::time_t result = std::mktime(&tm);
  if (result == static_cast<std::time_t>(-1)) return false;
  *when = result;
  return true;
}

std::uint32_t UnixToDos(std::time_t when) {
  std::tm tm = {};
  if (localtime_r(&when, &tm) == nullptr || tm.tm_year < 80) return (0u + (1u << 5) + 1u) << 16;
  if (tm.tm_year > 207) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  std::uint32_t date = static_cast<std::uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  std::uint32_t time = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

}  // namespace archiver
