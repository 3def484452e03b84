// Any message as a text line: the line is exactly one line (a single
// newline, at its end), holds no raw control character or DEL, and its msg
// value reads back, quotes and escapes undone, to the message itself. The
// same entry as a JSON line is one line that parses as a JSON object of
// three members, whose message reads back to the message with each stray
// byte as U+FFFD.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "logging/format.h"
#include "platform/text/utf8.h"
#include "utf8_oracle.h"

namespace {

using lumivane::logging::Entry;
using lumivane::logging::Level;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer uses lower case only
}

// Undoes the quoted form: \a \b \f \n \r \t \v \\ \" \xHH (one byte),
// \uHHHH and \UHHHHHHHH (one character, written as UTF-8).
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"') return std::nullopt;  // a raw quote inside
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    static constexpr std::string_view kShort = "abfnrtv\\\"";
    static constexpr std::string_view kMeans = "\a\b\f\n\r\t\v\\\"";
    if (const std::size_t k = kShort.find(q[i]); k != std::string_view::npos) {
      out.push_back(kMeans[k]);
      continue;
    }
    const std::size_t digits = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : q[i] == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    if (q.size() - i - 1 < digits) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      const int h = hex(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    i += digits;
    if (digits == 2) {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      lumivane::platform::AppendUtf8(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

bool bareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._/@^+").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto level = static_cast<Level>(data[0] % 7);
  Entry entry{std::chrono::system_clock::time_point(std::chrono::seconds(1714052180)), level,
              std::string(reinterpret_cast<const char*>(data + 1), size - 1)};

  static const lumivane::logging::TextLineFormat text;
  const std::string line = text.Render(entry);
  if (line.empty() || line.back() != '\n') std::abort();
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
  }

  const std::string_view body(line.data(), line.size() - 1);
  const std::size_t at = body.find(" msg=");
  if (entry.message.empty()) {
    if (at != std::string_view::npos) std::abort();
  } else {
    if (at == std::string_view::npos) std::abort();
    const std::string_view value = body.substr(at + 5);
    if (!value.empty() && value.front() == '"') {
      const auto back = unquote(value);
      if (!back || *back != entry.message) std::abort();
    } else {
      if (value != entry.message) std::abort();
      for (const char c : value) {
        if (!bareChar(c)) std::abort();
      }
    }
  }

  static const lumivane::logging::JsonLineFormat json;
  const std::string jline = json.Render(entry);
  if (jline.empty() || jline.back() != '\n' || jline.find('\n') != jline.size() - 1) std::abort();
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(jline, ec);
  if (ec || !v.is_object() || v.get_object().size() != 3) std::abort();
  const auto* message = v.get_object().if_contains("message");
  if (!message || !message->is_string()) std::abort();
  const auto& got = message->get_string();
  if (std::string_view(got.data(), got.size()) != fuzzoracle::WithReplacements(entry.message)) {
    std::abort();
  }
  return 0;
}
