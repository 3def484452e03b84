// Decoding of status messages on top of Boost.JSON's incremental event parser.
// The parser hands strings over in pieces; the handler keeps only what it must
// compare (a top-level key, capped) and a capped prefix of the display text,
// so a body with huge strings costs no more memory than a small one. The
// handler never recurses; the parser's own depth limit bounds its recursion.

#include "types/sensor_data.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <exception>

#include "platform/json/mender.h"
#include "platform/text/case.h"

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

  // Hands mended bytes to the parser; returns how many it took.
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
  // Mends what the parser would refuse although the JSON is well formed.
  // No number's value is ever used, only its type.
  platform::json::Mender mender;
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
  // Mending keeps lengths, so the bytes passed on are the ones held back
  // last time followed by this chunk, less what is held back now.
  const std::size_t heldBefore = d.mender.Held();
  std::string bytes;
  bytes.reserve(heldBefore + chunk.size());
  d.mender.Mend(chunk, bytes);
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
  d.mender.Flush(rest);
  if (!rest.empty()) d.Write(rest, true);
  if (!d.done) d.Write({}, false);
}

bool SensorDataDecoder::Done() const { return impl_->done; }
bool SensorDataDecoder::Failed() const { return impl_->failed; }
const std::string& SensorDataDecoder::Error() const { return impl_->error; }

const SensorData& SensorDataDecoder::Result() const {
  return impl_->failed ? impl_->empty : impl_->parser.handler().Result();
}

std::size_t SensorDataDecoder::RetainedBytesForTest() const {
  return impl_->parser.handler().Retained();
}

}  // namespace lumivane::types
