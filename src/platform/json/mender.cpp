#include "platform/json/mender.h"

#include <algorithm>
#include <cstring>

#include "platform/text/hex.h"

namespace lumivane::platform::json {

namespace {

// The next position of one byte in a chunk, searched again only once
// passed, so that a chunk is scanned once per byte value.
struct Next {
  std::string_view in;
  char c;
  std::size_t pos = 0;
  bool known = false;
  std::size_t From(std::size_t i) {
    if (!known || pos < i) {
      const void* p = std::memchr(in.data() + i, c, in.size() - i);
      pos = p != nullptr ? static_cast<std::size_t>(static_cast<const char*>(p) - in.data())
                         : in.size();
      known = true;
    }
    return pos;
  }
};

}  // namespace

void Mender::Mend(std::string_view in, std::string& out) {
  // Runs that need no look at each byte are copied whole: a string up to
  // its next quote or backslash, the rest up to a quote or an e.
  Next quote{in, '"'}, backslash{in, '\\'}, lowerE{in, 'e'}, upperE{in, 'E'};
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t stop = i;
    if (state_ == State::InString) {
      stop = std::min(quote.From(i), backslash.From(i));
    } else if (state_ == State::Outside) {
      stop = std::min({quote.From(i), lowerE.From(i), upperE.From(i)});
    }
    out.append(in.data() + i, stop - i);
    i = stop;
    if (i < in.size()) step(in[i++], out);
  }
}

void Mender::Flush(std::string& out) {
  while (!held_.empty()) {
    if (state_ >= State::AfterHigh) {
      mendHigh(out);  // may hold the rest again
    } else {
      out += held_;
      held_.clear();
    }
  }
  state_ = State::Outside;
}

void Mender::step(char c, std::string& out) {
  switch (state_) {
    case State::Outside:
      if (c == '"') state_ = State::InString;
      if (c == 'e' || c == 'E') state_ = State::ExpStart;
      out += c;
      return;
    case State::ExpStart:
      if (c == '+' || c == '-') {
        state_ = State::ExpDigits;
        out += c;
        return;
      }
      [[fallthrough]];
    case State::ExpDigits:
      if (c >= '0' && c <= '9') {
        state_ = State::ExpDigits;
        out += '0';
        return;
      }
      state_ = State::Outside;
      step(c, out);
      return;
    case State::InString:
      if (c == '"') state_ = State::Outside;
      if (c == '\\') {
        state_ = State::Backslash;
        held_ = c;
        return;
      }
      out += c;
      return;
    case State::Backslash:
      if (c == 'u') {
        state_ = State::Escape;
        held_ += c;
        return;
      }
      // Any other escape, well formed or not, is the parser's business.
      out += held_;
      out += c;
      held_.clear();
      state_ = State::InString;
      return;
    case State::Escape:
    case State::SecondEscape:
      hexDigit(c, out);
      return;
    case State::AfterHigh:
      if (c == '\\') {
        held_ += c;
        state_ = State::AfterHighBackslash;
        return;
      }
      mendHigh(out);
      step(c, out);
      return;
    case State::AfterHighBackslash:
      if (c == 'u') {
        held_ += c;
        state_ = State::SecondEscape;
        return;
      }
      mendHigh(out);  // and goes on with the backslash
      step(c, out);
      return;
  }
}

void Mender::hexDigit(char c, std::string& out) {
  const bool second = state_ == State::SecondEscape;
  const std::size_t start = second ? 6 : 0;
  if (platform::HexValue(c) < 0) {
    // Not an escape of four hex digits: the parser reports it.
    if (second) {
      mendHigh(out);
      step(c, out);
      return;
    }
    out += held_;
    held_.clear();
    state_ = State::InString;
    step(c, out);
    return;
  }
  held_ += c;
  if (held_.size() < start + 6) return;
  unsigned cp = 0;
  for (std::size_t i = start + 2; i < start + 6; ++i) cp = cp * 16 + platform::HexValue(held_[i]);
  const bool high = cp >= 0xD800 && cp <= 0xDBFF;
  const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
  if (second) {
    if (low) {
      out += held_;  // a proper pair
      held_.clear();
      state_ = State::InString;
    } else {
      mendHigh(out);  // and looks at the second escape afresh
    }
    return;
  }
  if (high) {
    state_ = State::AfterHigh;
    return;
  }
  out += low ? std::string_view("\\ufffd") : std::string_view(held_);
  held_.clear();
  state_ = State::InString;
}

// Replaces the held high surrogate by \ufffd and passes whatever was held
// after it through the machine again.
void Mender::mendHigh(std::string& out) {
  const std::string rest = held_.substr(6);
  held_.clear();
  out += "\\ufffd";
  state_ = State::InString;
  for (char c : rest) step(c, out);
}

}  // namespace lumivane::platform::json
