#include "inform/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace lumivane::inform {
namespace {

using namespace std::chrono;

// 2024-03-05T07:08:09.045Z
const system_clock::time_point kNow =
    time_point_cast<system_clock::duration>(sys_days(2024y / 3 / 5) + 7h + 8min + 9s + 45ms);

std::string wire(const std::string& unitJson, const char* value) {
  return R"({"VRX-Header":{"rollingStockNumber":")" + unitJson +
         R"(","timeOfGeneration":"2024-03-05T07:08:09.045Z"},)"
         R"("TravelInformationSwitchValues":{"switchValue":)" +
         value + R"(,"timeOfMeasurement":"2024-03-05T07:08:09.045Z"}})";
}

struct Case {
  const char* name;
  std::string unit;
  bool tdd;
  std::string wantUnitJson;
};

class MessageWireForm : public ::testing::TestWithParam<Case> {};

TEST_P(MessageWireForm, IsExact) {
  const auto& c = GetParam();
  EXPECT_EQ(createLumivaneMessage(c.tdd, c.unit, [] { return kNow; }),
            wire(c.wantUnitJson, c.tdd ? "true" : "false"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessageWireForm,
    ::testing::Values(Case{"plain_true", "2401", true, "2401"},
                      Case{"plain_false", "2401", false, "2401"},
                      Case{"empty_unit_still_present", "", true, ""},
                      Case{"html_and_quote", "<a&\"b>", false, "\\u003ca\\u0026\\\"b\\u003e"},
                      Case{"line_feed", "24\n01", true, "24\\n01"},
                      Case{"stray_byte",
                           "24\xff"
                           "01",
                           true, "24\\ufffd01"},
                      Case{"line_separator",
                           "24\xe2\x80\xa8"
                           "01",
                           true, "24\\u202801"},
                      Case{"non_ascii_unchanged", "M\xc3\xbcnchen", true, "M\xc3\xbcnchen"}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock moves on between reads; both fields still carry one text.
TEST(CreateLumivaneMessage, ReadsTheClockOnce) {
  int reads = 0;
  const std::string got = createLumivaneMessage(true, "7", [&] {
    ++reads;
    return kNow + reads * 1ms;
  });
  EXPECT_EQ(reads, 1);
  EXPECT_NE(got.find(R"("timeOfGeneration":"2024-03-05T07:08:09.046Z")"), std::string::npos);
  EXPECT_NE(got.find(R"("timeOfMeasurement":"2024-03-05T07:08:09.046Z")"), std::string::npos);
}

}  // namespace
}  // namespace lumivane::inform
