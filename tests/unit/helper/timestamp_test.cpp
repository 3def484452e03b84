/*
 * Checks the text ToITTimestamp gives for fixed instants: UTC, three millisecond digits and a
 * closing Z. The table builds its instants from a day and the time since midnight, and covers
 * cut-off fractions and times before 1970. The last test formats one instant under several zones;
 * TZ is shared by the whole process, so it is put back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "helper/helper.h"

namespace lumivane::helper {
namespace {

using namespace std::chrono;

sys_time<nanoseconds> at(year_month_day day, nanoseconds since_midnight) {
  return sys_days(day) + since_midnight;
}

struct Case {
  const char* name;
  sys_time<nanoseconds> time;
  std::string want;
};

class ToITTimestampTable : public ::testing::TestWithParam<Case> {};

TEST_P(ToITTimestampTable, Formats) {
  const auto& c = GetParam();
  // A clock coarser than nanoseconds does not convert implicitly, hence the cast.
  EXPECT_EQ(ToITTimestamp(time_point_cast<system_clock::duration>(c.time)), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToITTimestampTable,
    ::testing::Values(
        Case{"first_instant_of_a_year", at(2025y / 1 / 1, 0ns), "2025-01-01T00:00:00.000Z"},
        Case{"every_field", at(2024y / 3 / 5, 7h + 8min + 9s + 45ms), "2024-03-05T07:08:09.045Z"},
        Case{"cut_not_rounded", at(2024y / 12 / 31, 23h + 59min + 59s + 999'900us),
             "2024-12-31T23:59:59.999Z"},
        Case{"last_nanosecond_of_a_second", at(2024y / 2 / 29, 12h + 999'999'999ns),
             "2024-02-29T12:00:00.999Z"},
        Case{"epoch", sys_time<nanoseconds>{}, "1970-01-01T00:00:00.000Z"},
        // Before the epoch the milliseconds still count up within the second.
        Case{"just_before_epoch", sys_time<nanoseconds>{} - 1ns, "1969-12-31T23:59:59.999Z"},
        Case{"year_without_padding", at(1900y / 6 / 1, 1h), "1900-06-01T01:00:00.000Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is UTC whatever the host's zone says.
TEST(ToITTimestamp, IgnoresTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string previous = saved ? saved : "";
  const auto t = time_point_cast<system_clock::duration>(at(2024y / 7 / 1, 22h + 30min + 1ms));
  // In the last zone, 14 hours ahead, local time would already be July 2.
  for (const char* zone : {"UTC0", "Asia/Kolkata", "America/St_Johns", "<+14>-14"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    EXPECT_EQ(ToITTimestamp(t), "2024-07-01T22:30:00.001Z") << zone;
  }
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace lumivane::helper
