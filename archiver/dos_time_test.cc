// DOS stamps as local wall-clock time, in zones with and without summer
// time and one half an hour off the hour.
#include "archiver/dos_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace archiver {
namespace {

std::uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::uint32_t>((year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 |
                                    second / 2);
}

class ArchiverDosTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ArchiverDosTimeTest, WallClockTimeInEveryZone) {
  for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    Zone(zone);
    for (std::uint32_t dos : {Dos(2026, 1, 15, 8, 9, 10), Dos(2026, 7, 15, 8, 9, 10), Dos(1980, 1, 1, 0, 0, 0),
                              Dos(2107, 12, 31, 23, 59, 58)}) {
      std::time_t when = 0;
      ASSERT_TRUE(DosToUnix(dos, &when));
      std::tm tm = {};
      localtime_r(&when, &tm);
      EXPECT_EQ(tm.tm_hour, static_cast<int>((dos >> 11) & 31));
      EXPECT_EQ(UnixToDos(when), dos);
    }
  }
}

TEST_F(ArchiverDosTimeTest, EdgesOfTheClock) {
  Zone("Europe/Berlin");
  std::time_t when = 0;
  EXPECT_FALSE(DosToUnix(0, &when)) << "no stamp";
  EXPECT_FALSE(DosToUnix(Dos(2026, 13, 1, 0, 0, 0), &when)) << "month 13";
  EXPECT_FALSE(DosToUnix(Dos(2026, 1, 1, 24, 0, 0), &when)) << "hour 24";
  // The hour that the change to summer time skips is read as the clocks
  // went on: an hour later.
  ASSERT_TRUE(DosToUnix(Dos(2026, 3, 29, 2, 30, 0), &when));
  EXPECT_EQ(UnixToDos(when), Dos(2026, 3, 29, 3, 30, 0));
  EXPECT_EQ(UnixToDos(0), Dos(1980, 1, 1, 0, 0, 0)) << "before 1980";
  EXPECT_EQ(UnixToDos(static_cast<std::time_t>(5000000000LL)), Dos(2107, 12, 31, 23, 59, 58)) << "after 2107";
}

}  // namespace
}  // namespace archiver
