// The listers' time conversion, pinned to UTC so that the DOS fields are known.
#include "archiver/codecs/listing_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace codec {
namespace {

TEST(ListingTime, UnixTimeAsDosTime) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(DosTimeFromUnix(771681600), 0x1CCF6000u);  // 1994-06-15 12:00:00
  EXPECT_EQ(DosTimeFromUnix(315532800), 0x00210000u);  // 1980-01-01 00:00:00, the first DOS day
  EXPECT_EQ(DosTimeFromUnix(315532799), 0u);           // before it
  EXPECT_EQ(DosTimeFromUnix(1262304001), 0x3C210000u); // odd seconds round down
  if (old)
    setenv("TZ", old->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace codec
