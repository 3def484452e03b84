// Compact JSON text as this service writes it on the wire and in log files:
// no blanks between tokens, and one escaping rule for every string
// ("<", ">" and "&" as \u003c..., U+2028/U+2029 escaped, each ill-formed
// UTF-8 byte replaced by \ufffd, DEL and other non-ASCII copied unchanged).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumivane::platform::json {

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

// Builds one object member by member, in the order the caller adds them.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter& String(std::string_view key, std::string_view value);
  ObjectWriter& Bool(std::string_view key, bool value);
  ObjectWriter& Unsigned(std::string_view key, std::uint64_t value);
  // Starts a nested object under `key`; add its members to the returned
  // writer, End it, then go on with this one.
  ObjectWriter Object(std::string_view key);
  void End() { out_.push_back('}'); }

 private:
  void key(std::string_view k);
  std::string& out_;
  bool first_ = true;
};

}  // namespace lumivane::platform::json
