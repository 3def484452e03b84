// Decoding of status messages on top of Boost.JSON's incremental event parser.
// The parser hands strings over in pieces; the handler keeps only what it must
// compare (a top-level key, capped) and a capped prefix of the display text,
// so a body with huge strings costs no more memory than a small one. The
// handler never recurses; the parser's own depth limit bounds its recursion.

#include "types/sensor_data.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <exception>

namespace lumivane::types {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSwitchKey = "TravelInformationSwitch";
constexpr std::string_view kTextKey = "ExternalDisplayText";

// A key that folds to one of ours holds at most three bytes per letter (the
// Kelvin sign); anything longer cannot match and is not kept.
constexpr std::size_t kKeyLimit =
    3 * (kSwitchKey.size() > kTextKey.size() ? kSwitchKey.size() : kTextKey.size());

// Reads one code point; returns its length in bytes, or 0 when the bytes are
// not well-formed UTF-8.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Simple case folding, reduced to what can equal an ASCII letter: ASCII
// upper case, and the two code points outside ASCII whose simple folding is
// an ASCII letter (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s). Every
// other code point folds to itself, which no ASCII key can equal.
char32_t fold(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
  if (cp == 0x212A) return 'k';
  if (cp == 0x017F) return 's';
  return cp;
}

// True when `key` equals the ASCII text `name` under simple case folding.
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    char32_t cp;
    const std::size_t len = decodeUtf8(key, i, cp);
    if (len == 0) return false;
    if (fold(cp) != fold(static_cast<unsigned char>(n))) return false;
    i += len;
  }
  return i == key.size();
}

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

  const SensorData& result() const { return result_; }
  const std::string& typeError() const { return typeError_; }
  std::size_t retained() const { return key_.capacity() + result_.ExternalDisplayText.capacity(); }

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
    if (equalFold(key_, kSwitchKey)) return Field::Switch;
    if (equalFold(key_, kTextKey)) return Field::Text;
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

}  // namespace

struct SensorDataDecoder::Impl {
  Impl() : parser(parseOptions()) {}

  void fail(std::string text) {
    done = true;
    failed = true;
    error = std::move(text);
  }

  void complete() {
    done = true;
    if (!parser.handler().typeError().empty()) fail(parser.handler().typeError());
  }

  bj::basic_parser<Handler> parser;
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
  bj::error_code ec;
  std::size_t used = chunk.size();
  try {
    used = d.parser.write_some(true, chunk.data(), chunk.size(), ec);
  } catch (const std::exception& e) {
    d.fail(std::string("cannot decode: ") + e.what());
    return chunk.size();
  }
  if (ec) {
    d.fail(syntaxError(ec));
  } else if (d.parser.done()) {
    d.complete();
  }
  return used;
}

void SensorDataDecoder::Finish() {
  Impl& d = *impl_;
  if (d.done) return;
  static constexpr char kNothing[1] = {0};
  bj::error_code ec;
  try {
    d.parser.write_some(false, kNothing, 0, ec);
  } catch (const std::exception& e) {
    d.fail(std::string("cannot decode: ") + e.what());
    return;
  }
  // Every byte was accepted before, so whatever fails now fails for want of
  // the rest of the value.
  if (ec || !d.parser.done()) {
    d.fail(d.started ? "unexpected EOF" : "EOF");
  } else {
    d.complete();
  }
}

bool SensorDataDecoder::Done() const { return impl_->done; }
bool SensorDataDecoder::Failed() const { return impl_->failed; }
const std::string& SensorDataDecoder::Error() const { return impl_->error; }

const SensorData& SensorDataDecoder::Result() const {
  return impl_->failed ? impl_->empty : impl_->parser.handler().result();
}

std::size_t SensorDataDecoder::RetainedBytes() const { return impl_->parser.handler().retained(); }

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
