// Decoding of status messages: the accepted shapes, the refused ones and
// their error texts, the value read from a body that arrives in pieces, and
// the bounded memory of the decoder.

#include "types/sensor_data.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumivane::types {
namespace {

// Runs a table of JSON bodies through SensorDataDecoder, whole and cut into pieces of several
// sizes, and holds each run to the same expected outcome. A row passes through decodeWhole or
// decodeInPieces into an Outcome, which expectOutcome compares with the row. In these runs Finish
// follows the last Feed, and the result or error is read after that. The remaining tests drive a
// decoder by hand to pin down what Feed returns, when Done turns true, how deep nesting may go and
// how much memory a huge string may hold.
struct Case {
  const char* name;
  std::string body;
  // Decides which of the fields below are compared. Rows are filled by position, so a refused body
  // has to write false and "" as fillers to reach the error.
  bool ok;
  bool switchValue = false;  // when ok
  // The default is checked too: an accepted row that leaves this out expects the text to be empty.
  std::string text = "";     // ExternalDisplayText, when ok
  // Must not be empty in a refused row, because expectOutcome calls back() on it, which is
  // undefined for an empty string.
  std::string error = "";    // when !ok: the exact text, or a prefix ending in ':'
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing test would print the raw bytes of the struct instead of the row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A syntax error's text comes from the parser; only its prefix is ours.
constexpr const char* kMalformed = "invalid JSON:";

// A hex escape swallows every hex digit that follows it, so literals such as "a\xEF\xBF\xBD" "b"
// are split to keep the letter out of the escape; join them only with care.
const Case kCases[] = {
    // Accepted shapes.
    {"switch_true", R"({"TravelInformationSwitch":true})", true, true},
    {"switch_false", R"({"TravelInformationSwitch":false})", true, false},
    {"empty_object", "{}", true, false},
    {"top_null", "null", true, false},
    {"top_null_in_white_space", " \r\n\tnull \n", true, false},
    {"switch_null", R"({"TravelInformationSwitch":null})", true, false},
    {"both_fields", R"({"ExternalDisplayText":"Next stop","TravelInformationSwitch":true})", true,
     true, "Next stop"},
    {"text_null", R"({"ExternalDisplayText":null})", true, false, ""},
    {"blanks_between_tokens", "{ \"TravelInformationSwitch\" :\n true }", true, true},
    // Key matching: exact, then case folded.
    {"key_lower_case", R"({"travelinformationswitch":true})", true, true},
    {"key_upper_case", R"({"TRAVELINFORMATIONSWITCH":true})", true, true},
    {"text_key_mixed_case", R"({"externalDISPLAYtext":"x"})", true, false, "x"},
    {"key_long_s_folds_to_s", "{\"TravelInformation\xC5\xBFwitch\":true}", true, true},
    {"text_key_long_s", "{\"ExternalDi\xC5\xBFplayText\":\"y\"}", true, false, "y"},
    {"key_escaped_letter", R"({"TravelInformation\u0053witch":true})", true, true},
    {"key_escaped_long_s", R"({"TravelInformation\u017fwitch":true})", true, true},
    {"key_dotted_capital_i_no_match", "{\"Travel\xC4\xB0nformationSwitch\":true}", true, false},
    {"key_dotless_i_no_match", "{\"Travel\xC4\xB1nformationSwitch\":true}", true, false},
    {"key_longer_no_match", R"({"TravelInformationSwitchX":true})", true, false},
    {"key_shorter_no_match", R"({"TravelInformationSwitc":true})", true, false},
    {"key_blank_inside_no_match", R"({"TravelInformation Switch":true})", true, false},
    {"key_invalid_utf8_no_match", "{\"TravelInformation\xFFwitch\":true}", true, false},
    // Keys applied in order.
    {"duplicate_later_wins", R"({"TravelInformationSwitch":true,"TravelInformationSwitch":false})",
     true, false},
    {"folded_duplicate_later_wins",
     R"({"TravelInformationSwitch":false,"travelinformationswitch":true})", true, true},
    {"later_null_keeps_value", R"({"TravelInformationSwitch":true,"TravelInformationSwitch":null})",
     true, true},
    {"later_text_replaces", R"({"ExternalDisplayText":"first","ExternalDisplayText":"2nd"})", true,
     false, "2nd"},
    {"later_null_keeps_text", R"({"ExternalDisplayText":"a","ExternalDisplayText":null})", true,
     false, "a"},
    // Unknown members are skipped, but must be well formed.
    {"unknown_members_skipped",
     R"({"speed":12.5,"cars":[1,{"a":null,"b":[true,"x"]}],"TravelInformationSwitch":true,"z":{}})",
     true, true},
    {"switch_nested_in_unknown_ignored", R"({"x":{"TravelInformationSwitch":true}})", true, false},
    {"unknown_member_malformed", R"({"x":[1,,2],"TravelInformationSwitch":true})", false, false, "",
     kMalformed},
    {"unknown_huge_number_skipped", R"({"n":123456789012345678901234567890e-5})", true, false},
    // Invalid UTF-8 inside strings is accepted.
    {"text_invalid_utf8", "{\"ExternalDisplayText\":\"a\xFF\xC0z\"}", true, false, "a\xFF\xC0z"},
    {"unknown_key_invalid_utf8", "{\"\xFE\xFF\":\"\xED\xA0\x80\",\"TravelInformationSwitch\":true}",
     true, true},
    // Escaped UTF-16 surrogates without a partner become U+FFFD.
    {"lone_high_surrogate", R"({"ExternalDisplayText":"a\ud800b","TravelInformationSwitch":true})",
     true, true,
     "a\xEF\xBF\xBD"
     "b"},
    {"lone_low_surrogate", R"({"ExternalDisplayText":"\uDC00"})", true, false, "\xEF\xBF\xBD"},
    {"high_then_plain_escape", R"({"ExternalDisplayText":"\ud800\u0041\n"})", true, false,
     "\xEF\xBF\xBD"
     "A\n"},
    {"high_then_pair", R"({"ExternalDisplayText":"\ud800\ud83d\ude00"})", true, false,
     "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    {"proper_pair", R"({"ExternalDisplayText":"\ud83d\ude00"})", true, false, "\xF0\x9F\x98\x80"},
    {"lone_surrogate_in_key", R"({"TravelInformation\udc00Switch":true,"\ud800":1})", true, false},
    {"bad_escape_after_high", R"({"a":"\ud800\u12G4"})", false, false, "", kMalformed},
    {"cut_after_high", R"({"a":"\ud800)", false, false, "", "unexpected EOF"},
    {"cut_in_second_escape", R"({"a":"\ud800\u)", false, false, "", "unexpected EOF"},
    // A number's value is never used: an exponent of any size is fine.
    {"huge_exponent_skipped",
     R"({"n":1e999999999999,"m":[-2.5E+99999999999],"TravelInformationSwitch":true})", true, true},
    {"huge_exponent_in_switch", R"({"TravelInformationSwitch":1e999999999999})", false, false, "",
     "cannot decode number into TravelInformationSwitch (bool)"},
    {"exponent_letters_in_strings_kept", R"({"ExternalDisplayText":"e1E2"})", true, false, "e1E2"},
    {"digits_after_literal", R"({"a":true1})", false, false, "", kMalformed},
    // Whatever follows the first value is ignored.
    {"trailing_garbage", R"({"TravelInformationSwitch":true}garbage)", true, true},
    {"trailing_second_value", R"({} {"TravelInformationSwitch":true})", true, false},
    {"trailing_after_null", "null,", true, false},
    // Wrong types refuse the message.
    {"switch_as_string", R"({"TravelInformationSwitch":"true"})", false, false, "",
     "cannot decode string into TravelInformationSwitch (bool)"},
    {"switch_as_number", R"({"TravelInformationSwitch":1})", false, false, "",
     "cannot decode number into TravelInformationSwitch (bool)"},
    {"switch_as_object", R"({"TravelInformationSwitch":{}})", false, false, "",
     "cannot decode object into TravelInformationSwitch (bool)"},
    {"switch_as_array", R"({"TravelInformationSwitch":[true]})", false, false, "",
     "cannot decode array into TravelInformationSwitch (bool)"},
    {"text_as_number", R"({"ExternalDisplayText":5,"TravelInformationSwitch":true})", false, false,
     "", "cannot decode number into ExternalDisplayText (string)"},
    {"text_as_bool", R"({"ExternalDisplayText":false})", false, false, "",
     "cannot decode bool into ExternalDisplayText (string)"},
    {"first_type_error_reported", R"({"TravelInformationSwitch":2,"ExternalDisplayText":[]})",
     false, false, "", "cannot decode number into TravelInformationSwitch (bool)"},
    {"top_array", "[]", false, false, "", "cannot decode array into SensorData (object)"},
    {"top_string", R"("x")", false, false, "", "cannot decode string into SensorData (object)"},
    {"top_number", "12", false, false, "", "cannot decode number into SensorData (object)"},
    {"top_true", "true", false, false, "", "cannot decode bool into SensorData (object)"},
    {"top_false", "false", false, false, "", "cannot decode bool into SensorData (object)"},
    // The whole value is read before a wrong type is reported.
    {"type_error_then_syntax_error", R"({"TravelInformationSwitch":1,})", false, false, "",
     kMalformed},
    {"type_error_then_cut_short", R"({"TravelInformationSwitch":1,"x":[1,2)", false, false, "",
     "unexpected EOF"},
    {"top_array_cut_short", "[1,", false, false, "", "unexpected EOF"},
    // End of body.
    {"empty_body", "", false, false, "", "EOF"},
    {"white_space_body", " \t\r\n ", false, false, "", "EOF"},
    {"cut_after_brace", "{", false, false, "", "unexpected EOF"},
    {"cut_in_key", R"({"Trav)", false, false, "", "unexpected EOF"},
    {"cut_after_colon", R"({"TravelInformationSwitch":)", false, false, "", "unexpected EOF"},
    {"cut_in_literal", "nul", false, false, "", "unexpected EOF"},
    {"cut_in_escape", R"({"a":"\u12)", false, false, "", "unexpected EOF"},
    {"cut_after_minus", "-", false, false, "", "unexpected EOF"},
    {"cut_in_fraction", R"({"a":1.)", false, false, "", "unexpected EOF"},
    // Malformed JSON.
    {"bare_word", "x", false, false, "", kMalformed},
    {"mismatched_bracket", "{]", false, false, "", kMalformed},
    {"missing_colon", R"({"a" 1})", false, false, "", kMalformed},
    {"bad_literal", R"({"a":tru})", false, false, "", kMalformed},
    {"single_quotes", "{'a':1}", false, false, "", kMalformed},
    {"trailing_comma", R"({"a":1,})", false, false, "", kMalformed},
    {"leading_zero", R"({"a":01})", false, false, "", kMalformed},
    {"comment", "/* c */ {}", false, false, "", kMalformed},
    {"byte_order_mark", "\xEF\xBB\xBF{}", false, false, "", kMalformed},
    {"control_char_in_string", "{\"a\":\"\x01\"}", false, false, "", kMalformed},
    {"bad_escape", R"({"a":"\x"})", false, false, "", kMalformed},
};

// The whole body at once: Feed, then Finish. `out` is left alone on failure.
bool decodeWhole(std::string_view body, SensorData& out, std::string& error) {
  SensorDataDecoder decoder;
  // The count Feed returns is ignored here, since bytes after the first value are legitimately
  // left unread.
  decoder.Feed(body);
  // Feed can't know that no more bytes will come. Finish tells the decoder so, which is how "nul"
  // ends as "unexpected EOF" and an empty body as "EOF".
  decoder.Finish();
  if (decoder.Failed()) {
    error = decoder.Error();
    return false;
  }
  out = decoder.Result();
  return true;
}

// On failure the value fields mean nothing and expectOutcome doesn't look at them; on success it
// doesn't look at the error.
struct Outcome {
  bool ok;
  bool switchValue;
  std::string text;
  std::string error;
};

// The piece size must be above zero or the loop would not advance. The last piece may be shorter,
// as substr stops at the end: "null," in pieces of 3 is fed as "nul" and "l,". An empty body is
// never fed at all, so its "EOF" has to come from Finish alone.
Outcome decodeInPieces(std::string_view body, std::size_t piece) {
  SensorDataDecoder d;
  for (std::size_t i = 0; i < body.size() && !d.Done(); i += piece) {
    d.Feed(body.substr(i, piece));
  }
  d.Finish();
  // Finish must leave the decoder done whichever way it ended, also for a body that was cut short.
  EXPECT_TRUE(d.Done());
  if (d.Failed()) return {false, false, "", d.Error()};
  EXPECT_TRUE(d.Error().empty());
  return {true, d.Result().TravelInformationSwitch, d.Result().ExternalDisplayText, ""};
}

// ASSERT_EQ leaves only this function, and needs it to return void. It keeps the other fields from
// being compared when the outcome itself is wrong, while a caller's loop goes on to its next piece
// size.
void expectOutcome(const Case& c, const Outcome& got) {
  ASSERT_EQ(got.ok, c.ok) << got.error;
  if (c.ok) {
    EXPECT_EQ(got.switchValue, c.switchValue);
    EXPECT_EQ(got.text, c.text);
    return;
  }
  // A trailing colon marks a prefix. For kMalformed the first 13 characters are compared, and a
  // shorter text simply fails the comparison, as substr doesn't throw here.
  if (c.error.back() == ':') {
    EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << got.error;
    EXPECT_GT(got.error.size(), c.error.size()) << "the parser's reason is missing";
  } else {
    // The full comparison keeps "EOF" for a body without a value apart from "unexpected EOF" for
    // one cut inside a value.
    EXPECT_EQ(got.error, c.error);
  }
}

class DecodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeTest, WholeBody) {
  const Case& c = GetParam();
  SensorData out;
  // For "empty_object" this starts as true and has to come back false, so an absent key must give
  // the default and not leave the caller's old value.
  out.TravelInformationSwitch = !c.switchValue;  // must be overwritten on success
  std::string error;
  const bool ok = decodeWhole(c.body, out, error);
  expectOutcome(c, {ok, out.TravelInformationSwitch, out.ExternalDisplayText, error});
}

TEST_P(DecodeTest, PiecesGiveTheSameResult) {
  const Case& c = GetParam();
  // Size 1 cuts between all bytes, and so inside every escape, literal and multi-byte character.
  // The larger sizes leave short runs between the cuts, which can take other paths through the
  // parser.
  for (std::size_t piece : {1, 2, 3, 7}) {
    // The checks fail inside expectOutcome, whose line number alone would not tell which piece
    // size was in use.
    SCOPED_TRACE("piece size " + std::to_string(piece));
    expectOutcome(c, decodeInPieces(c.body, piece));
  }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bodies, DecodeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecoderStream, StopsAtTheEndOfTheFirstValue) {
  const std::string value = R"({"TravelInformationSwitch":true})";
  SensorDataDecoder d;
  // The value is 32 bytes long and the two blanks after it are consumed as well, so Feed returns
  // 34 and stops before the second object's brace.
  EXPECT_EQ(d.Feed(value + "  {\"more\":1}"), value.size() + 2);
  ASSERT_TRUE(d.Done());
  EXPECT_EQ(d.Feed("anything"), 0u);
  // Finishing after a complete value must not turn the success into an end-of-body error.
  d.Finish();
  EXPECT_FALSE(d.Failed());
  EXPECT_TRUE(d.Result().TravelInformationSwitch);
}

TEST(DecoderStream, DoneAsSoonAsTheObjectCloses) {
  SensorDataDecoder d;
  EXPECT_EQ(d.Feed(R"({"TravelInformationSwitch":)"), 27u);
  EXPECT_FALSE(d.Done());
  // The closing brace alone completes the value. Done is true without Finish or a further byte, so
  // a reader need not wait for the end of the stream.
  EXPECT_EQ(d.Feed("false}"), 6u);
  EXPECT_TRUE(d.Done());
  EXPECT_FALSE(d.Failed());
}

TEST(DecoderStream, CountsBytesAcrossAHeldBackEscape) {
  SensorDataDecoder d;
  // The body is cut right after a high surrogate, when the decoder can't tell yet whether a low
  // one follows. The bytes still count as consumed.
  const std::string head = R"({"ExternalDisplayText":"\ud800)";
  EXPECT_EQ(d.Feed(head), head.size());
  // Only the quote and the brace count: the escape held back from the first call must not be
  // counted again, and "xyz" stays unread.
  EXPECT_EQ(d.Feed(R"("}xyz)"), 2u);
  ASSERT_TRUE(d.Done());
  EXPECT_FALSE(d.Failed()) << d.Error();
  EXPECT_EQ(d.Result().ExternalDisplayText, "\xEF\xBF\xBD");
}

TEST(DecoderStream, NothingIsReadAfterAFailure) {
  SensorDataDecoder d;
  d.Feed("{x");
  ASSERT_TRUE(d.Failed());
  EXPECT_EQ(d.Feed("}"), 0u);
  // The first error has to survive this call and not be replaced by one about the end of the body.
  d.Finish();
  EXPECT_EQ(d.Error().rfind("invalid JSON:", 0), 0u) << d.Error();
}

// A member holding `depth - 1` nested arrays, inside the top-level object.
std::string nested(std::size_t depth) {
  // The object is the first level, so depth 3 gives {"x":[[]]}. The depth must be at least 2: 1
  // leaves the member without a value, and 0 wraps around to a huge length.
  return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(DecoderDepth, TenThousandLevelsAccepted) {
  SensorData out;
  std::string error;
  EXPECT_TRUE(decodeWhole(nested(SensorDataDecoder::kMaxDepth), out, error)) << error;
}

TEST(DecoderDepth, OneLevelMoreRejected) {
  SensorData out;
  std::string error;
  EXPECT_FALSE(decodeWhole(nested(SensorDataDecoder::kMaxDepth + 1), out, error));
  // The limit is spelled out in this text, so it has to be kept in step with kMaxDepth.
  EXPECT_EQ(error, "invalid JSON: nesting deeper than 10000 levels");
}

TEST(DecoderDepth, EndlessOpeningBracketsRejectedInPieces) {
  SensorDataDecoder d;
  const std::string piece(4096, '[');
  // Two pieces make 8192 levels and the third passes 10000, so the loop should end long before its
  // 64 rounds. No bracket is ever closed, so the depth has to be checked as brackets open.
  for (int i = 0; i < 64 && !d.Done(); ++i) d.Feed(piece);
  ASSERT_TRUE(d.Failed());
  EXPECT_EQ(d.Error(), "invalid JSON: nesting deeper than 10000 levels");
}

// Bodies with one huge string, fed in pieces as they arrive from a socket.
struct HugeCase {
  const char* name;
  // Ends inside an open string, which the pieces then fill and the tail closes.
  std::string head;
  std::string tail;
  bool switchValue;
  // Length expected of ExternalDisplayText, which is zero where the huge string is not the display
  // text.
  std::size_t textSize;
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }

class HugeStringTest : public ::testing::TestWithParam<HugeCase> {};

TEST_P(HugeStringTest, RetainsLittle) {
  const HugeCase& c = GetParam();
  // 100 MiB, sent as 1600 pieces of 64 KiB from one reused buffer, so the test itself stays small.
  constexpr std::size_t kTotal = 100u << 20;
  const std::string piece(64 * 1024, 'a');
  SensorDataDecoder d;
  d.Feed(c.head);
  std::size_t peak = d.RetainedBytesForTest();
  for (std::size_t sent = 0; sent < kTotal; sent += piece.size()) {
    // Bytes past the display text limit must still be consumed; the text is cut, and neither Feed
    // nor the message fails.
    ASSERT_EQ(d.Feed(piece), piece.size());
    peak = std::max(peak, d.RetainedBytesForTest());
  }
  d.Feed(c.tail);
  d.Finish();
  ASSERT_FALSE(d.Failed()) << d.Error();
  EXPECT_EQ(d.Result().TravelInformationSwitch, c.switchValue);
  EXPECT_EQ(d.Result().ExternalDisplayText.size(), c.textSize);
  // The same bound holds for all rows: one full display text plus 1024 bytes for whatever else the
  // decoder keeps. The peak is sampled between calls to Feed, not within them.
  EXPECT_LE(peak, SensorDataDecoder::kDisplayTextLimit + 1024);
}

// The huge string stands in turn as the display text, an unknown member's value, an unknown key
// and a key in a nested object. Each row also sets the switch before or after it, which shows that
// skipping the string loses nothing around it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HugeStringTest,
    ::testing::Values(
        HugeCase{"display_text", R"({"ExternalDisplayText":")",
                 R"(","TravelInformationSwitch":true})", true,
                 SensorDataDecoder::kDisplayTextLimit},
        HugeCase{"unknown_value", R"({"TravelInformationSwitch":true,"note":")", R"("})", true, 0},
        HugeCase{"unknown_key", R"({")", R"(":1,"TravelInformationSwitch":true})", true, 0},
        HugeCase{"nested_key", R"({"x":{")", R"(":1},"TravelInformationSwitch":true})", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane::types
