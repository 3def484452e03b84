/*
 * Checks the exact bytes that the text, JSON and coloured log lines are rendered to, by comparing
 * whole strings. Every test runs under a fixture that pins TZ, because the expected timestamps
 * carry a local offset. Most entries use one fixed instant, 13:36:20 UTC, which reads
 * 15:36:20+02:00 in the fixture's zone. Escaping is covered by parameter tables, one message per
 * case, while zones, levels and colour are looped over or stepped through inside single tests.
 */
#include "logging/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fakes.h"

namespace lumivane::logging {
namespace {

using testfakes::AprilTwentyFifth;

// Runs each test in a zone the test names, and puts the old one back.
class InZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the setenv in Zone may invalidate the pointer that
    // getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    Zone("XST-2");  // two hours east of UTC, no summer time
  }
  // TZ belongs to the whole process, so a zone left behind would shift the timestamps of later
  // tests. A variable that was unset before is unset again, not set to an empty string.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ResetTimeZoneCacheForTest();
  }
  // Switches the zone in mid-test. The reset has to follow the setenv, so that the next timestamp
  // is worked out from the new value.
  static void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ResetTimeZoneCacheForTest();
  }

 private:
  // Empty when TZ was not set at all, which TearDown treats differently from a TZ set to an empty
  // string.
  std::optional<std::string> saved_;
};

Entry Info(std::string message) { return {AprilTwentyFifth(), Level::Info, std::move(message)}; }

using TimeStamp = InZone;

// POSIX TZ strings count hours west of UTC as positive, so the signs look reversed: XST+3:30 is 3
// h 30 min behind UTC, and 13:36:20 becomes 10:06:20-03:30.
TEST_F(TimeStamp, ShowsTheLocalOffsetOrZ) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"XST-2", "2024-04-25T15:36:20+02:00"},
      {"UTC0", "2024-04-25T13:36:20Z"},
      {"XST+3:30", "2024-04-25T10:06:20-03:30"},
      {"XST-5:45", "2024-04-25T19:21:20+05:45"},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    std::string out;
    // A fraction of a second is dropped, never rounded up.
    AppendTimestamp(out, AprilTwentyFifth(std::chrono::milliseconds(999)));
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

TEST_F(TimeStamp, FollowsSummerTimeAcrossTheSwitch) {
  // Central European rules: summer time began 2024-03-31 at 01:00 UTC.
  Zone("CET-1CEST,M3.5.0,M10.5.0/3");
  using namespace std::chrono;
  // This is 00:59:59 UTC, or 01:59:59 at +01:00. One second later the local clock jumps to
  // 03:00:00 at +02:00, so the hour from two to three never appears.
  const auto beforeSwitch = sys_days{year{2024} / March / 31} + 59min + 59s;
  std::string out;
  AppendTimestamp(out, beforeSwitch);
  out += ' ';
  // Appends to the same string without clearing it, which also shows that AppendTimestamp keeps
  // what is already there.
  AppendTimestamp(out, beforeSwitch + 1s);
  EXPECT_EQ(out, "2024-03-31T01:59:59+01:00 2024-03-31T03:00:00+02:00");
}

struct TextCase {
  const char* name;
  std::string message;
  std::string want;  // what follows level=info
};

// InZone already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TextLine : public InZone, public ::testing::WithParamInterface<TextCase> {};

// The wanted text starts with its own blank, so the empty message can expect the whole msg field,
// separator included, to be absent.
TEST_P(TextLine, QuotesAndEscapesTheMessage) {
  const std::string line = TextLineFormat().Render(Info(GetParam().message));
  EXPECT_EQ(line, "time=\"2024-04-25T15:36:20+02:00\" level=info" + GetParam().want + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextLine,
    ::testing::Values(
        TextCase{"empty_leaves_msg_out", "", ""}, TextCase{"bare_word", "ok", " msg=ok"},
        TextCase{"bare_set", "a-Z.0_9/@^+", " msg=a-Z.0_9/@^+"},
        TextCase{"blank_quotes", "Tdd changed to true", " msg=\"Tdd changed to true\""},
        TextCase{"colon_quotes", "a:b", " msg=\"a:b\""},
        TextCase{"quote_and_backslash", "say \"hi\" \\o/", " msg=\"say \\\"hi\\\" \\\\o/\""},
        TextCase{"html_unchanged", "<a>&", " msg=\"<a>&\""},
        TextCase{"short_escapes", "\a\b\f\n\r\t\v", " msg=\"\\a\\b\\f\\n\\r\\t\\v\""},
        TextCase{"other_controls_and_del", std::string("\x00\x1b\x1f\x7f", 4),
                 " msg=\"\\x00\\x1b\\x1f\\x7f\""},
        TextCase{"trailing_newline_stays", "done\n", " msg=\"done\\n\""},
        TextCase{"e_acute_quoted_unchanged", "caf\xc3\xa9", " msg=\"caf\xc3\xa9\""},
        TextCase{"printable_astral", "\xf0\x9f\x9a\x86", " msg=\"\xf0\x9f\x9a\x86\""},
        TextCase{"invalid_bytes_hex", "a\xff\xc3(", " msg=\"a\\xff\\xc3(\""},
        TextCase{"truncated_sequence", "\xe2\x82", " msg=\"\\xe2\\x82\""},
        TextCase{"c1_control", "\xc2\x85", " msg=\"\\u0085\""},
        TextCase{"no_break_space",
                 "a\xc2\xa0"
                 "b",
                 " msg=\"a\\u00a0b\""},
        TextCase{"soft_hyphen_format", "\xc2\xad", " msg=\"\\u00ad\""},
        TextCase{"line_separator", "\xe2\x80\xa8", " msg=\"\\u2028\""},
        TextCase{"zero_width_joiner", "\xe2\x80\x8d", " msg=\"\\u200d\""},
        TextCase{"byte_order_mark", "\xef\xbb\xbf", " msg=\"\\ufeff\""},
        TextCase{"private_use", "\xee\x80\x80", " msg=\"\\ue000\""},
        TextCase{"unassigned_bmp", "\xcd\xb8", " msg=\"\\u0378\""},
        TextCase{"astral_format", "\xf3\xa0\x80\x81", " msg=\"\\U000e0001\""},
        TextCase{"astral_private_use", "\xf4\x8f\xbf\xbd", " msg=\"\\U0010fffd\""},
        TextCase{"combining_mark_printable", "e\xcc\x81", " msg=\"e\xcc\x81\""},
        TextCase{"ideographic_space", "\xe3\x80\x80", " msg=\"\\u3000\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InZone, TextLineLevelsAreBareAndWarningIsSpelledOut) {
  const char* want[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // The cast ties the numeric order of Level to this list, from 0 for panic to 6 for trace;
  // reordering the enum breaks the test.
  for (int i = 0; i < 7; ++i) {
    const std::string line =
        TextLineFormat().Render({AprilTwentyFifth(), static_cast<Level>(i), "m"});
    EXPECT_EQ(line,
              std::string("time=\"2024-04-25T15:36:20+02:00\" level=") + want[i] + " msg=m\n");
  }
}

struct JsonCase {
  const char* name;
  std::string message;
  std::string want;  // the message member's value, quotes included
};

class JsonLine : public InZone, public ::testing::WithParamInterface<JsonCase> {};

// Unlike the text line, the message member stays even when empty, and the order of the members is
// part of the expected string.
TEST_P(JsonLine, EscapesByTheJsonRule) {
  const std::string line = JsonLineFormat().Render(Info(GetParam().message));
  EXPECT_EQ(line, "{\"@timestamp\":\"2024-04-25T15:36:20+02:00\",\"level\":\"info\",\"message\":" +
                      GetParam().want + "}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonLine,
    ::testing::Values(JsonCase{"empty_still_present", "", "\"\""},
                      JsonCase{"plain", "Tdd changed to true", "\"Tdd changed to true\""},
                      JsonCase{"quote", "a\"b", "\"a\\\"b\""},
                      JsonCase{"html", "<a>&", "\"\\u003ca\\u003e\\u0026\""},
                      JsonCase{"tab_esc_del", "\t\x1b\x7f", "\"\\t\\u001b\x7f\""},
                      JsonCase{"trailing_newline", "done\n", "\"done\\n\""},
                      JsonCase{"e_acute_unchanged", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
                      JsonCase{"line_separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
                      JsonCase{"invalid_bytes", "a\xff\xc3(", "\"a\\ufffd\\ufffd(\""},
                      JsonCase{"nbsp_unchanged", "\xc2\xa0", "\"\xc2\xa0\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InZone, JsonLineInUtcEndsInZAndNamesWarningInFull) {
  Zone("UTC0");
  EXPECT_EQ(JsonLineFormat().Render({AprilTwentyFifth(), Level::Warning, "w"}),
            "{\"@timestamp\":\"2024-04-25T13:36:20Z\",\"level\":\"warning\",\"message\":\"w\"}\n");
}

struct ColourCase {
  Level level;
  std::string message;
  std::string want;
};

// Messages are padded to 44 characters and one more blank follows: boom takes 4 and gets 40, while
// a "b" takes 5 once its newline is gone and gets 39. The elapsed time is cut to whole seconds and
// filled to four digits, so 42.9 s shows as 0042.
TEST_F(InZone, ColouredLineShowsTagElapsedSecondsAndPaddedMessage) {
  const std::string pad40(40, ' ');
  const ColourCase cases[] = {
      {Level::Panic, "boom", "\x1b[31mPANI\x1b[0m[0042] boom" + pad40 + " \n"},
      {Level::Fatal, "boom", "\x1b[31mFATA\x1b[0m[0042] boom" + pad40 + " \n"},
      {Level::Error, "boom", "\x1b[31mERRO\x1b[0m[0042] boom" + pad40 + " \n"},
      {Level::Warning, "boom", "\x1b[33mWARN\x1b[0m[0042] boom" + pad40 + " \n"},
      {Level::Info, "boom", "\x1b[36mINFO\x1b[0m[0042] boom" + pad40 + " \n"},
      {Level::Debug, "boom", "\x1b[37mDEBU\x1b[0m[0042] boom" + pad40 + " \n"},
      {Level::Trace, "boom", "\x1b[37mTRAC\x1b[0m[0042] boom" + pad40 + " \n"},
      // One trailing newline goes; the text is neither quoted nor escaped.
      {Level::Info, "a \"b\"\n",
       "\x1b[36mINFO\x1b[0m[0042] a \"b\"" + std::string(39, ' ') + " \n"},
      // Width counts characters, not bytes.
      {Level::Info, "caf\xc3\xa9", "\x1b[36mINFO\x1b[0m[0042] caf\xc3\xa9" + pad40 + " \n"},
      // A message of 44 characters or more is not cut.
      {Level::Info, std::string(50, 'x'),
       "\x1b[36mINFO\x1b[0m[0042] " + std::string(50, 'x') + " \n"},
  };
  // Started 42.9 seconds before the entry: the fraction is dropped.
  const TextLineFormat format([] { return true; },
                              AprilTwentyFifth() - std::chrono::milliseconds(42900));
  for (const ColourCase& c : cases) {
    EXPECT_EQ(format.Render({AprilTwentyFifth(), c.level, c.message}), c.want);
  }
}

// The callback captures both locals by reference, so the test can count the calls and change the
// answer between two renders of the same format object.
TEST_F(InZone, ColourIsDecidedOnceAtFirstUse) {
  int asked = 0;
  bool terminal = false;
  const TextLineFormat format([&] {
    ++asked;
    return terminal;
  });
  EXPECT_EQ(asked, 0);  // not at construction
  EXPECT_EQ(format.Render(Info("ok")), "time=\"2024-04-25T15:36:20+02:00\" level=info msg=ok\n");
  terminal = true;  // a later change of the output does not count
  EXPECT_EQ(format.Render(Info("ok")), "time=\"2024-04-25T15:36:20+02:00\" level=info msg=ok\n");
  // Still one after two renders: the first answer, false, was kept, which is why the second line
  // is plain too.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace lumivane::logging
