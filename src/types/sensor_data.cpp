// Decoding of status messages on top of Boost.JSON's incremental event parser.
// The parser hands strings over in pieces; the handler keeps only what it must
// compare (a top-level key, capped) and a capped prefix of the display text,
// so a body with huge strings costs no more memory than a small one. The
// handler never recurses; the parser's own depth limit bounds its recursion.

#include "types/sensor_data.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <exception>

#include "platform/text/case.h"
#include "platform/text/hex.h"

namespace lumivane::types {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSwitchKey = "TravelInformationSwitch";
constexpr std::string_view kTextKey = "ExternalDisplayText";

// A key that folds to one of ours holds at most three bytes per letter (the
// Kelvin sign); anything longer cannot match and is not kept.
constexpr std::size_t kKeyLimit =
    3 * (kSwitchKey.size() > kTextKey.size() ? kSwitchKey.size() : kTextKey.size());

enum class Field { None, Switch, Text };

enum class Kind { Object, Array, String, Number, Bool, Null };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
    case Kind::String:
      return "string";
    case Kind::Number:
      return "number";
    case Kind::Bool:
      return "bool";
    case Kind::Null:
      return "null";
  }
  return "value";
}

// Receives the parser's events. Depth 0 is the top-level value; depth 1 holds
// the members of a top-level object, the only ones that are decoded.
class Handler {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  Handler() { key_.reserve(kKeyLimit); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    if (depth_ == 0) {
      topObject_ = true;
    } else {
      value(Kind::Object);
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    value(Kind::Array);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1) keepKey(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ != 1) return true;
    keepKey(s);
    field_ = match();
    key_.clear();
    keyTooLong_ = false;
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    keepText(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    keepText(s);
    textOpen_ = false;
    value(Kind::String);
    return true;
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return number(); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return number(); }
  bool on_double(double, bj::string_view, bj::error_code&) { return number(); }

  bool on_bool(bool b, bj::error_code&) {
    if (memberOf(Field::Switch)) {
      result_.TravelInformationSwitch = b;
      return true;
    }
    value(Kind::Bool);
    return true;
  }
  bool on_null(bj::error_code&) { return true; }  // null leaves every field as it is

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  const SensorData& Result() const { return result_; }
  const std::string& TypeError() const { return typeError_; }
  std::size_t Retained() const { return key_.capacity() + result_.ExternalDisplayText.capacity(); }

 private:
  bool memberOf(Field f) const { return depth_ == 1 && topObject_ && field_ == f; }

  bool number() {
    value(Kind::Number);
    return true;
  }

  // Checks the type of a value that is not null. Bool and string values of
  // the right member were applied by the caller already.
  void value(Kind kind) {
    if (depth_ == 0) {
      reject(fmtError(kind, "SensorData", "object"));
    } else if (depth_ == 1 && topObject_) {
      if (field_ == Field::Switch) {
        reject(fmtError(kind, kSwitchKey, "bool"));
      } else if (field_ == Field::Text && kind != Kind::String) {
        reject(fmtError(kind, kTextKey, "string"));
      }
    }
  }

  static std::string fmtError(Kind kind, std::string_view target, std::string_view type) {
    std::string e = "cannot decode ";
    e += kindName(kind);
    e += " into ";
    e += target;
    e += " (";
    e += type;
    e += ')';
    return e;
  }

  // The whole value is read before a message is refused; the first problem
  // is the one reported.
  void reject(std::string text) {
    if (typeError_.empty()) typeError_ = std::move(text);
  }

  void keepKey(bj::string_view s) {
    if (keyTooLong_) return;
    if (s.size() > kKeyLimit - key_.size()) {
      keyTooLong_ = true;
      return;
    }
    key_.append(s.data(), s.size());
  }

  Field match() const {
    if (keyTooLong_) return Field::None;
    if (key_ == kSwitchKey) return Field::Switch;
    if (key_ == kTextKey) return Field::Text;
    if (platform::EqualBySimpleFolding(key_, kSwitchKey)) return Field::Switch;
    if (platform::EqualBySimpleFolding(key_, kTextKey)) return Field::Text;
    return Field::None;
  }

  // A later string for the text replaces the earlier one.
  void keepText(bj::string_view s) {
    if (!memberOf(Field::Text)) return;
    std::string& text = result_.ExternalDisplayText;
    if (!textOpen_) {
      text.clear();
      textOpen_ = true;
    }
    const std::size_t room = SensorDataDecoder::kDisplayTextLimit - text.size();
    text.append(s.data(), s.size() < room ? s.size() : room);
  }

  std::size_t depth_ = 0;
  bool topObject_ = false;
  Field field_ = Field::None;
  std::string key_;
  bool keyTooLong_ = false;
  bool textOpen_ = false;
  SensorData result_;
  std::string typeError_;
};

bj::parse_options parseOptions() {
  bj::parse_options opt;
  opt.max_depth = SensorDataDecoder::kMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

std::string syntaxError(const bj::error_code& ec) {
  if (ec == bj::error::too_deep) {
    return "invalid JSON: nesting deeper than " + std::to_string(SensorDataDecoder::kMaxDepth) +
           " levels";
  }
  return "invalid JSON: " + ec.message();
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Sits in front of the parser and mends two things it refuses although the
// JSON is well formed: an escaped UTF-16 surrogate without its partner
// becomes \ufffd (the replacement character, as for invalid UTF-8), and the
// digits of an exponent become 0, so that 1e999999999999 does not overflow.
// No number's value is ever used, only its type. Both rewrites keep the
// length, so byte counts stay those of the body. An escape is held back
// (at most 12 bytes) until it is known whether a partner follows.
class Rewriter {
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

 public:
  // Appends the rewritten form of `in` to `out`, less what is held back.
  void Rewrite(std::string_view in, std::string& out) {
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
  // The end of the body: what is held back goes out as it stands, a lone
  // high surrogate mended.
  void Flush(std::string& out) {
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

  void step(char c, std::string& out) {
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

  void hexDigit(char c, std::string& out) {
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
  void mendHigh(std::string& out) {
    const std::string rest = held_.substr(6);
    held_.clear();
    out += "\\ufffd";
    state_ = State::InString;
    for (char c : rest) step(c, out);
  }

  State state_ = State::Outside;
  std::string held_;
};

}  // namespace

struct SensorDataDecoder::Impl {
  Impl() : parser(parseOptions()) {}

  void Fail(std::string text) {
    done = true;
    failed = true;
    error = std::move(text);
  }

  void Complete() {
    done = true;
    if (!parser.handler().TypeError().empty()) Fail(parser.handler().TypeError());
  }

  // Hands rewritten bytes to the parser; returns how many it took.
  std::size_t Write(std::string_view bytes, bool more) {
    static constexpr char kNothing[1] = {0};
    bj::error_code ec;
    std::size_t used = bytes.size();
    try {
      used = parser.write_some(more, bytes.empty() ? kNothing : bytes.data(), bytes.size(), ec);
    } catch (const std::exception& e) {
      Fail(std::string("cannot decode: ") + e.what());
      return bytes.size();
    }
    if (ec) {
      // Every byte was taken before the end of the body, so whatever fails
      // at the end fails for want of the rest of the value.
      Fail(more ? syntaxError(ec) : started ? "unexpected EOF" : "EOF");
    } else if (parser.done()) {
      Complete();
    } else if (!more) {
      Fail(started ? "unexpected EOF" : "EOF");
    }
    return used;
  }

  bj::basic_parser<Handler> parser;
  Rewriter rewriter;
  bool started = false;  // a byte other than white space has arrived
  bool done = false;
  bool failed = false;
  std::string error;
  SensorData empty;
};

SensorDataDecoder::SensorDataDecoder() : impl_(std::make_unique<Impl>()) {}
SensorDataDecoder::~SensorDataDecoder() = default;

std::size_t SensorDataDecoder::Feed(std::string_view chunk) {
  Impl& d = *impl_;
  if (d.done || chunk.empty()) return 0;
  if (!d.started) {
    for (char c : chunk) {
      if (!isJsonSpace(c)) {
        d.started = true;
        break;
      }
    }
  }
  // The rewrite keeps lengths, so the bytes passed on are the ones held back
  // last time followed by this chunk, less what is held back now.
  const std::size_t heldBefore = d.rewriter.Held();
  std::string bytes;
  bytes.reserve(heldBefore + chunk.size());
  d.rewriter.Rewrite(chunk, bytes);
  const std::size_t used = d.Write(bytes, true);
  if (!d.done || d.failed) return chunk.size();
  // The value cannot end inside held bytes: they belong to a string.
  return used > heldBefore ? used - heldBefore : 0;
}

void SensorDataDecoder::Cut() {
  impl_->started = true;
  Finish();
}

void SensorDataDecoder::Finish() {
  Impl& d = *impl_;
  if (d.done) return;
  std::string rest;
  d.rewriter.Flush(rest);
  if (!rest.empty()) d.Write(rest, true);
  if (!d.done) d.Write({}, false);
}

bool SensorDataDecoder::Done() const { return impl_->done; }
bool SensorDataDecoder::Failed() const { return impl_->failed; }
const std::string& SensorDataDecoder::Error() const { return impl_->error; }

const SensorData& SensorDataDecoder::Result() const {
  return impl_->failed ? impl_->empty : impl_->parser.handler().Result();
}

std::size_t SensorDataDecoder::RetainedBytes() const { return impl_->parser.handler().Retained(); }

bool DecodeSensorData(std::string_view body, SensorData& out, std::string& error) {
  SensorDataDecoder decoder;
  decoder.Feed(body);
  decoder.Finish();
  if (decoder.Failed()) {
    error = decoder.Error();
    return false;
  }
  out = decoder.Result();
  return true;
}

}  // namespace lumivane::types
