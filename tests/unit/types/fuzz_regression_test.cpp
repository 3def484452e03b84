// Bodies found by fuzzing the decoder. Each is decoded whole and split at
// every byte; all ways must agree on the outcome and the error text, since
// the text lands in the log and TCP decides where a body is cut.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "types/sensor_data.h"

namespace lumivane::types {
namespace {

struct Outcome {
  bool failed;
  std::string error;
  bool tdd;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.failed ? "failed: " + o.error : "ok") << " tdd=" << o.tdd << " text=" << o.text;
}

Outcome decode(std::string_view body, std::size_t split) {
  SensorDataDecoder d;
  d.Feed(body.substr(0, split));
  if (!d.Done()) d.Feed(body.substr(split));
  d.Finish();
  return {d.Failed(), d.Error(), d.Result().TravelInformationSwitch,
          d.Result().ExternalDisplayText};
}

struct RegressionCase {
  const char* name;
  std::string body;
};

void PrintTo(const RegressionCase& c, std::ostream* os) { *os << c.name; }

class FuzzRegression : public ::testing::TestWithParam<RegressionCase> {};

TEST_P(FuzzRegression, EverySplitAgreesWithTheWholeBody) {
  const std::string& body = GetParam().body;
  const Outcome whole = decode(body, body.size());
  for (std::size_t split = 0; split < body.size(); ++split) {
    EXPECT_EQ(decode(body, split), whole) << "split at " << split;
  }
}

using namespace std::string_literals;

const RegressionCase kRegressions[] = {
    // A lone low surrogate with six or more bytes after it: the parser's
    // fast path, which looks ahead for a partner, named another error than
    // its byte-by-byte path.
    {"lone_low_surrogate_then_six_bytes", " \"\\udeEa\xff\0\0\0\x07"s + "E"},
    {"lone_low_surrogate_in_key", R"({"\udc00abcdefgh":true,"TravelInformationSwitch":true})"},
};

INSTANTIATE_TEST_SUITE_P(Bodies, FuzzRegression, ::testing::ValuesIn(kRegressions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane::types
