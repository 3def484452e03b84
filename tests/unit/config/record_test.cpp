// The shared record after the file: environment values, switches, ports.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "config/config.h"
#include "helper/helper.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/support.h"

namespace lumivane::config {
namespace {

using logging::Level;

// Gives the store a lookup over a fixed map, so a case does not depend on variables of the test
// process. A name missing from the map yields nullopt, which keeps an unset variable apart from
// one set to an empty text. The map is moved into the closure because the returned function is
// used after the argument is gone.
Environment fakeEnvironment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One set of variables and the record expected from it. The dmq flag is held separately from
// material because IsDMQ needs the whole cleaned text to match: "DMQ1" and "DM" are stored as they
// are and still give false.
struct EnvironmentCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string material;
  std::string rsuNumber;
  bool onWall;
  bool dmq;
};

// GoogleTest finds this through the namespace of its argument, so it has to stay beside the
// struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class LoadEnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(LoadEnvironmentTest, CleansAndStores) {
  const EnvironmentCase& c = GetParam();
  Store store(fakeEnvironment(c.env));
  store.LoadEnvironment();
  const Config got = store.Get();
  EXPECT_EQ(got.Material, c.material);
  EXPECT_EQ(got.RsuNumber, c.rsuNumber);
  EXPECT_EQ(got.OnWall, c.onWall);
  EXPECT_EQ(store.IsDMQ(), c.dmq);
}

// The type loses its quotes and outer blanks and is upper-cased, so two blanks, a quoted dmq and a
// tab end as DMQ, while the blank inside "d mq" stays. Trimming and upper-casing go beyond ASCII,
// as the two Unicode rows show. The number is cleaned the same way but keeps its case. The wall
// switch accepts the word true in the spellings listed, after cleaning; "1" and "yes" leave it
// off.
INSTANTIATE_TEST_SUITE_P(
    Variables, LoadEnvironmentTest,
    ::testing::Values(
        EnvironmentCase{"Unset", {}, "", "", false, false},
        EnvironmentCase{"Plain", {{"QELO_RSU_VRX_TYPE", "DMQ"}}, "DMQ", "", false, true},
        EnvironmentCase{"QuotedLowerCaseWithBlanks",
                        {{"QELO_RSU_VRX_TYPE", "  \"dmq\"\t"}},
                        "DMQ",
                        "",
                        false,
                        true},
        EnvironmentCase{"UnicodeBlankTrimmed",
                        {{"QELO_RSU_VRX_TYPE",
                          "\xE3\x80\x80"
                          "dMq\xC2\xA0"}},
                        "DMQ",
                        "",
                        false,
                        true},
        EnvironmentCase{"Longer", {{"QELO_RSU_VRX_TYPE", "DMQ1"}}, "DMQ1", "", false, false},
        EnvironmentCase{"Shorter", {{"QELO_RSU_VRX_TYPE", "dm"}}, "DM", "", false, false},
        EnvironmentCase{
            "InnerBlankKept", {{"QELO_RSU_VRX_TYPE", "d mq"}}, "D MQ", "", false, false},
        EnvironmentCase{"UnicodeUpperCase",
                        {{"QELO_RSU_VRX_TYPE", "\xC3\xA9t\xC3\xA9 \xC2\xB5"}},
                        "\xC3\x89T\xC3\x89 \xCE\x9C",
                        "",
                        false,
                        false},
        EnvironmentCase{"NumberKeepsCaseLosesQuotes",
                        {{"QELO_RSU_NR", " 4\"711-aB "}},
                        "",
                        "4711-aB",
                        false,
                        false},
        EnvironmentCase{"WallTrue", {{"QELO_RSU_TESTWALL", "true"}}, "", "", true, false},
        EnvironmentCase{
            "WallTitleCaseWithBlanks", {{"QELO_RSU_TESTWALL", " True\n"}}, "", "", true, false},
        EnvironmentCase{"WallQuoted", {{"QELO_RSU_TESTWALL", "\"TRUE\""}}, "", "", true, false},
        EnvironmentCase{"WallOne", {{"QELO_RSU_TESTWALL", "1"}}, "", "", false, false},
        EnvironmentCase{"WallYes", {{"QELO_RSU_TESTWALL", "yes"}}, "", "", false, false},
        EnvironmentCase{
            "All",
            {{"QELO_RSU_VRX_TYPE", "dmq"}, {"QELO_RSU_NR", "4711"}, {"QELO_RSU_TESTWALL", "TRUE"}},
            "DMQ",
            "4711",
            true,
            true}),
    [](const auto& info) { return info.param.name; });

// Goes through the real environment instead of the map. The wall variable is removed first, since
// a value inherited from the calling shell could otherwise turn OnWall on.
TEST(LoadEnvironmentTest, ReadsTheProcessEnvironment) {
  ::setenv("QELO_RSU_VRX_TYPE", " dmq ", 1);
  ::setenv("QELO_RSU_NR", "0815", 1);
  ::unsetenv("QELO_RSU_TESTWALL");
  Store store(ProcessEnvironment());
  store.LoadEnvironment();
  ::unsetenv("QELO_RSU_VRX_TYPE");
  ::unsetenv("QELO_RSU_NR");
  // The variables are already gone here, so these checks show that the store kept its own values.
  // The number is text: "0815" keeps its leading zero.
  EXPECT_TRUE(store.IsDMQ());
  EXPECT_EQ(store.Get().RsuNumber, "0815");
  EXPECT_FALSE(store.Get().OnWall);
}

struct SwitchCase {
  bool paas;
  bool verbose;
  std::string stdoutLevel;
  std::size_t logFiles;
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << fmt::format("paas={} verbose={}", c.paas, c.verbose);
}

class SwitchesTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchesTest, AdjustTheLoggingBlock) {
  const SwitchCase& c = GetParam();
  testsupport::TempDir dir;
  Store store(fakeEnvironment({}));
  // The file starts with levels that no switch produces and with two log files, so each change
  // made by a switch shows up against it.
  ASSERT_EQ(store.Load(dir.Write("c.yaml",
                                 "logging:\n  default_level: trace\n  stdout_level: error\n"
                                 "  log_files: [{filename: a}, {filename: b}]\n")),
            "");
  // Both switches come after Load because they adjust what the file supplied. Verbose is set last,
  // and with both on its "debug" is expected rather than the "info" of Paas.
  store.SetPaas(c.paas);
  store.SetVerbose(c.verbose);
  const Config got = store.Get();
  EXPECT_EQ(got.Paas, c.paas);
  EXPECT_EQ(got.Verbose, c.verbose);
  EXPECT_EQ(got.File.Logging.StdoutLevel, c.stdoutLevel);
  EXPECT_EQ(got.File.Logging.LogFiles.size(), c.logFiles);
  EXPECT_EQ(got.File.Logging.DefaultLevel, "trace");
  // The block handed out on its own must equal the one inside the full record, including the
  // changes made by the switches.
  EXPECT_EQ(store.LoggingBlock(), got.File.Logging);
}

// Paas alone sets the stdout level to info and empties the log file list. Verbose alone sets debug
// and keeps both files. Together they give debug and no files.
INSTANTIATE_TEST_SUITE_P(Combinations, SwitchesTest,
                         ::testing::Values(SwitchCase{false, false, "error", 2},
                                           SwitchCase{true, false, "info", 0},
                                           SwitchCase{false, true, "debug", 2},
                                           SwitchCase{true, true, "debug", 0}));

// The illegal flag is needed because 0 is ambiguous: the text "0" converts to it silently, while a
// text that cannot be converted also returns 0 but leaves an error in the log.
struct PortCase {
  const char* text;
  std::uint32_t want;
  bool illegal;
};

// The debug format quotes and escapes the text, so " 8080" and "8080 " can be told apart in a
// failure message.
void PrintTo(const PortCase& c, std::ostream* os) { *os << fmt::format("{:?}", c.text); }

class GetPortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(GetPortTest, ConvertsOrLogs) {
  const PortCase& c = GetParam();
  testsupport::LogCapture cap;
  EXPECT_EQ(GetPort(c.text), c.want);
  if (c.illegal) {
    // Comparing the whole list proves that exactly one line was logged, with the rejected text
    // unchanged at its end. The next check adds the level.
    EXPECT_EQ(cap.Messages(),
              std::vector<std::string>{std::string("Illegal Return port ") + c.text});
    EXPECT_TRUE(cap.Has(Level::Error, std::string("Illegal Return port ") + c.text));
  } else {
    EXPECT_TRUE(cap.Messages().empty()) << cap.Lines();
  }
}

// The text is read as a signed 64-bit decimal and then reduced to its low 32 bits. So 4294967296,
// which is 2^32, becomes 0, and -1 becomes 4294967295. A number one past either 64-bit end is
// logged as illegal, as are blanks, hex, fractions and a lone sign.
INSTANTIATE_TEST_SUITE_P(
    Texts, GetPortTest,
    ::testing::Values(PortCase{"8080", 8080, false}, PortCase{"+8080", 8080, false},
                      PortCase{"008080", 8080, false}, PortCase{"0", 0, false},
                      PortCase{"70000", 70000, false}, PortCase{"4294967296", 0, false},
                      PortCase{"-1", 4294967295u, false},
                      PortCase{"9223372036854775807", 4294967295u, false},
                      PortCase{"-9223372036854775808", 0, false}, PortCase{"", 0, true},
                      PortCase{" 8080", 0, true}, PortCase{"8080 ", 0, true},
                      PortCase{"0x1F90", 0, true}, PortCase{"+", 0, true}, PortCase{"--1", 0, true},
                      PortCase{"80.0", 0, true}, PortCase{"9223372036854775808", 0, true},
                      PortCase{"-9223372036854775809", 0, true},
                      PortCase{"ENV:PORT:8080", 0, true}));

struct StripCase {
  const char* text;
  const char* want;
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << fmt::format("{:?}", c.text); }

class StripQuotesTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripQuotesTest, DeletesQuotesThenTrims) {
  EXPECT_EQ(helper::StripQuotes(GetParam().text), GetParam().want);
}

// Quotes are deleted before trimming: a quoted " dmq " first becomes a bare " dmq " and then
// "dmq". In the other order the blanks inside the quotes would survive. A quote in the middle goes
// too, blanks between words stay, and a byte that is not valid UTF-8 is kept.
INSTANTIATE_TEST_SUITE_P(
    Texts, StripQuotesTest,
    ::testing::Values(StripCase{"", ""}, StripCase{"\"dmq\"", "dmq"}, StripCase{"12\"34", "1234"},
                      StripCase{"\" dmq \"", "dmq"}, StripCase{" \t\n\v\f\r x y \r\n", "x y"},
                      StripCase{"\xC2\x85\xC2\xA0x\xE2\x80\xA8\xE3\x80\x80", "x"},
                      StripCase{"\xE2\x80\x8B x", "\xE2\x80\x8B x"},  // zero-width space stays
                      StripCase{"\"\"\"", ""}, StripCase{" \xFF ", "\xFF"}));

}  // namespace
}  // namespace lumivane::config
