// A mender of JSON text on its way to a parser that refuses two things the
// grammar allows: an escaped UTF-16 surrogate without its partner becomes
// \ufffd (the replacement character), and every digit of an exponent becomes
// 0, so that 1e999999999999 does not overflow. The mended text is therefore
// only for a reader that uses a number's type, never its value. Both changes
// keep the length, so byte counts stay those of the original text. Text may
// arrive in pieces: an escape is held back (at most 12 bytes) until it is
// known whether a partner follows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivane::platform::json {

class Mender {
 public:
  // Appends the mended form of `in` to `out`, less what is held back.
  void Mend(std::string_view in, std::string& out);
  // The end of the text: what is held back goes out as it stands, a lone
  // high surrogate mended.
  void Flush(std::string& out);
  // Bytes of the text so far that have not gone out yet.
  std::size_t Held() const { return held_.size(); }

 private:
  enum class State {
    Outside,    // between tokens, or in a number or literal
    ExpStart,   // after e or E outside a string
    ExpDigits,  // after the exponent's sign or a digit of it
    InString,
    Backslash,  // held: backslash
    Escape,     // held: \u and 0-3 hex digits
    AfterHigh,  // held: \uD8xx-\uDBxx
    AfterHighBackslash,
    SecondEscape,  // held: high surrogate, \u and 0-3 hex digits
  };

  void step(char c, std::string& out);
  void hexDigit(char c, std::string& out);
  void mendHigh(std::string& out);

  State state_ = State::Outside;
  std::string held_;
};

}  // namespace lumivane::platform::json
