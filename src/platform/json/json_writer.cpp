/*
 * Each member method writes its name through key(), then appends its value straight to the
 * caller's string. Nothing is buffered, so the text is whole JSON only once End has run on each
 * writer, inner ones first.
 */
#include "platform/json/json_writer.h"

#include "platform/text/quote.h"

namespace lumivane::platform::json {

namespace {

constexpr bool keptAscii(char c) { return c >= 0x20 && c != '<' && c != '>' && c != '&'; }

// U+2028 and U+2029 end a line in some script parsers.
bool keptWide(char32_t c) { return c != 0x2028 && c != 0x2029; }

constexpr QuoteRule kJsonRule{AsciiWhere(keptAscii), keptWide, QuoteEscapes::Json};

}  // namespace

void AppendString(std::string& out, std::string_view s) { AppendQuoted(out, s, kJsonRule); }

void ObjectWriter::key(std::string_view k) {
  // The comma goes before a member, not after it, so End has none to take back.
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
  // The nested writer shares out_ but starts with its own first_, so its first member gets no
  // comma.
  return ObjectWriter(out_);
}

}  // namespace lumivane::platform::json
