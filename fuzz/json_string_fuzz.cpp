// Any bytes written as a JSON string parse back as JSON and decode to the
// input with each ill-formed byte replaced by U+FFFD; "<", ">", "&" and the
// two line separators never appear raw.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json/json_writer.h"
#include "utf8_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string out;
  lumivane::platform::json::AppendString(out, in);

  const std::string expected = fuzzoracle::WithReplacements(in);

  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(out, ec);
  if (ec || !v.is_string()) std::abort();
  const auto& s = v.get_string();
  if (std::string(s.data(), s.size()) != expected) std::abort();
  if (out.find_first_of("<>&") != std::string::npos) std::abort();
  if (out.find("\xe2\x80\xa8") != std::string::npos ||
      out.find("\xe2\x80\xa9") != std::string::npos) {
    std::abort();
  }
  return 0;
}
