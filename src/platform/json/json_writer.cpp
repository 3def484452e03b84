#include "platform/json/json_writer.h"

#include "platform/text/utf8.h"

namespace lumivane::platform::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// True for bytes that can be copied without a look at what follows them.
constexpr bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plainAscii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028) {
      out += "\\u2028";
    } else if (r.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.data() + i, r.size);
    }
    i += r.size;
  }
  out.push_back('"');
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  AppendString(out_, k);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::String(std::string_view k, std::string_view value) {
  key(k);
  AppendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::Unsigned(std::string_view k, std::uint64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter ObjectWriter::Object(std::string_view k) {
  key(k);
  return ObjectWriter(out_);
}

}  // namespace lumivane::platform::json
