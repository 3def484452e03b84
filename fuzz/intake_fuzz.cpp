// Any request body through the status-message decoder, once whole and once
// in pieces of random size: both give the same outcome, error text and
// record. Against a plain JSON parse of the body's first value: a body the
// parse refuses for its syntax is refused, only null or an object is
// accepted, and a switch given once under its exact key as a boolean is the
// value decoded.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/sensor_data.h"

namespace {

namespace bj = boost::json;
using lumivane::types::SensorData;
using lumivane::types::SensorDataDecoder;

struct Outcome {
  bool failed;
  std::string error;
  SensorData data;
};

Outcome whole(std::string_view body) {
  SensorDataDecoder d;
  d.Feed(body);
  d.Finish();
  return {d.Failed(), d.Error(), d.Result()};
}

// Piece sizes come from `seed`, one to 32 bytes, so splits land inside
// tokens, escapes and UTF-8 sequences.
Outcome pieces(std::string_view body, std::uint64_t seed) {
  SensorDataDecoder d;
  std::size_t at = 0;
  while (at < body.size() && !d.Done()) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 59), body.size() - at);
    const std::size_t used = d.Feed(body.substr(at, n));
    if (used > n) std::abort();
    if (used < n && !d.Done()) std::abort();  // only a finished value leaves bytes over
    at += n;
  }
  d.Finish();
  if (!d.Done()) std::abort();
  if (d.Failed() == d.Error().empty()) std::abort();
  return {d.Failed(), d.Error(), d.Result()};
}

bool isAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool foldsTo(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// True when the body holds a \uD800-\uDFFF escape anywhere.
bool escapesSurrogate(std::string_view body) {
  for (std::size_t at = body.find("\\u"); at != std::string_view::npos;
       at = body.find("\\u", at + 1)) {
    if (at + 3 < body.size() && (body[at + 2] == 'd' || body[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(body[at + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

void compareWithPlainParse(std::string_view body, const Outcome& got) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    if (!got.failed || got.error != "EOF") std::abort();
    return;
  }
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 64;  // deeper bodies are left to the decoder's own limit
  bj::stream_parser p(bj::storage_ptr(), opt);
  bj::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  // The decoder reads on where the plain parse gives up: deeper nesting,
  // an escaped surrogate without its partner (U+FFFD; the plain parse may
  // call that a mere syntax error), an exponent too large for a double (the
  // number's value is never used).
  if (ec == bj::error::too_deep || ec == bj::error::exponent_overflow ||
      (ec && escapesSurrogate(body))) {
    return;
  }
  if (ec) {
    if (!got.failed) std::abort();
    return;
  }
  const bj::value v = p.release();
  if (!v.is_null() && !v.is_object()) {
    if (!got.failed) std::abort();
    return;
  }
  if (got.failed || !v.is_object()) return;
  // Accepted object. Duplicate keys collapse in the parsed value, so only a
  // switch named once, exactly, with no other key folding to it, is checked.
  const bj::object& o = v.get_object();
  const bj::value* sw = nullptr;
  int folded = 0;
  for (const auto& kv : o) {
    const std::string_view key(kv.key().data(), kv.key().size());
    if (!isAscii(key)) return;
    if (foldsTo(key, "TravelInformationSwitch")) ++folded;
    if (key == "TravelInformationSwitch") sw = &kv.value();
  }
  if (folded == 1 && sw != nullptr && sw->is_bool() &&
      got.data.TravelInformationSwitch != sw->get_bool()) {
    std::abort();
  }
  if (folded == 0 && got.data.TravelInformationSwitch) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t seed = 0;
  if (size > 0) {
    seed = data[0];
    ++data;
    --size;
  }
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome a = whole(body);
  const Outcome b = pieces(body, seed);
  if (a.failed != b.failed || a.error != b.error ||
      a.data.TravelInformationSwitch != b.data.TravelInformationSwitch ||
      a.data.ExternalDisplayText != b.data.ExternalDisplayText) {
    std::abort();
  }
  if (a.data.ExternalDisplayText.size() > SensorDataDecoder::kDisplayTextLimit) std::abort();
  compareWithPlainParse(body, a);
  return 0;
}
