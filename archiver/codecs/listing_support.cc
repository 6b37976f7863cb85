// Time conversion for the directory listers.
#include "archiver/codecs/listing_support.h"

#include <ctime>

namespace codec {

std::uint32_t DosTimeFromUnix(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return 0;
  std::uint32_t date = static_cast<std::uint32_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  std::uint32_t time = static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return date << 16 | time;
}

std::uint32_t UnixTimeFromDos(std::uint32_t dos_time) {
  if (dos_time == 0) return 0;
  std::tm tm{};
  tm.tm_year = static_cast<int>(dos_time >> 25) + 80;
  tm.tm_mon = static_cast<int>((dos_time >> 21) & 0x0F) - 1;
  tm.tm_mday = static_cast<int>((dos_time >> 16) & 0x1F);
  tm.tm_hour = static_cast<int>((dos_time >> 11) & 0x1F);
  tm.tm_min = static_cast<int>((dos_time >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>(dos_time & 0x1F) * 2;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t < 0 || t > 0xFFFFFFFF) return 0;
  return static_cast<std::uint32_t>(t);
}

}  // namespace codec
