// peersim's command line: the outcome and error of each form of flags, every
// value taken in both forms, and the period and endpoint texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "args.h"

namespace lumivane::peersim {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Checks the command-line parser and the two text parsers beneath it, for periods and endpoints,
// as plain calls without a process or a socket. A table of argument lists pins the outcome and a
// fragment of the error; one further test reads back the parsed options, and two tables compare
// the text parsers' optional results, where an empty optional means refused.
struct ArgsCase {
  std::vector<std::string> args;
  ParseResult::Outcome outcome;
  std::string error;  // a part of the error text; empty: no error at all
};

// Names the discovered tests by their words rather than by their bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << "[";
  for (const auto& a : c.args) *os << " " << a;
  *os << " ]";
}

class ParseArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, OutcomeAndError) {
  const auto& c = GetParam();
  const ParseResult r = ParseArgs(c.args);
  EXPECT_EQ(r.outcome, c.outcome);
  if (c.error.empty()) {
    EXPECT_EQ(r.error, "");
  } else {
    EXPECT_THAT(r.error, HasSubstr(c.error));
  }
}

using O = ParseResult::Outcome;
// Without a listener there is nothing to play, even when another flag is valid. Help wins over an
// otherwise complete command line, and a refused value must produce an error that names its flag
// or quotes the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsTest,
    testing::Values(ArgsCase{{"--it-listen", "127.0.0.1:8082"}, O::Ok, ""},
                    ArgsCase{{}, O::Error, "nothing to play"},
                    ArgsCase{{"--period", "1s"}, O::Error, "nothing to play"},
                    ArgsCase{{"--it-listen"}, O::Error, "flag needs a value: --it-listen"},
                    ArgsCase{{"--it-listen", "8082"}, O::Error, "not HOST:PORT: 8082"},
                    ArgsCase{{"-x", "1"}, O::Error, "unknown flag: -x"},
                    ArgsCase{{"--it-listen", ":0", "extra"}, O::Error, "unexpected argument"},
                    ArgsCase{{"--it-listen", ":0", "--period", "0s"}, O::Error, "--period"},
                    ArgsCase{{"--it-listen", ":0", "--flip-every", "0"}, O::Error, "--flip-every"},
                    ArgsCase{{"--it-listen", ":0", "--it-status", "99"}, O::Error, "--it-status"},
                    ArgsCase{{"--it-listen", ":0", "-h"}, O::Help, ""},
                    ArgsCase{{"--help"}, O::Help, ""}));

TEST(ParseArgs, TakesEveryValueInBothForms) {
  const ParseResult r =
      ParseArgs({"--publisher-listen=127.0.0.1:8081", "-it-listen", "[::1]:8082", "--period",
                 "250ms", "--flip-every=2", "--text", "Next stop", "--it-status", "503"});
  ASSERT_EQ(r.outcome, O::Ok) << r.error;
  EXPECT_EQ(r.options.publisher, (Endpoint{"127.0.0.1", 8081}));
  EXPECT_EQ(r.options.it, (Endpoint{"::1", 8082}));
  EXPECT_EQ(r.options.period, 250ms);
  EXPECT_EQ(r.options.flipEvery, 2);
  EXPECT_EQ(r.options.text, "Next stop");
  EXPECT_EQ(r.options.itStatus, 503);
}

TEST(ParsePeriod, UnitsAndRefusals) {
  // Fractions are taken when they come to whole milliseconds: 1.5m is 90 s, while 0.5ms is
  // refused. A unit is required, and zero and negative periods are refused.
  const std::pair<const char*, std::optional<std::chrono::milliseconds>> cases[] = {
      {"1s", 1000ms}, {"250ms", 250ms}, {"1.5m", 90s}, {"2h", 2h}, {"0s", {}},
      {"0.5ms", {}},  {"10", {}},       {"s", {}},     {"1x", {}}, {"-1s", {}},
      {"1 s", {}},    {"", {}},         {"1.2.3s", {}}};
  // An empty optional differs from one holding 0 ms, so returning zero for a bad text would fail.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePeriod(text), want) << text;
}

TEST(ParseEndpoint, HostsAndPorts) {
  // Port 0 is accepted and 65535 is the highest. An IPv6 host needs its brackets, since the colons
  // in "::1:80" would leave the split between host and port unclear.
  const std::pair<const char*, std::optional<Endpoint>> cases[] = {
      {"127.0.0.1:8081", Endpoint{"127.0.0.1", 8081}},
      {"localhost:0", Endpoint{"localhost", 0}},
      {":8081", Endpoint{"", 8081}},
      {"[::1]:65535", Endpoint{"::1", 65535}},
      {"::1:80", {}},
      {"[]:80", {}},
      {"[::1]80", {}},
      {"host:", {}},
      {"host:65536", {}},
      {"host:-1", {}},
      {"host:8o", {}},
      {"host", {}}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseEndpoint(text), want) << text;
}

}  // namespace
}  // namespace lumivane::peersim
