// Any text in the duration form: a value that parses formats to a text that
// parses back to the same value. The input's first eight bytes, taken as a
// count of nanoseconds, also go through the formatter and back, so every
// value of the range is reachable, the extremes included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/time/duration.h"

using lumivane::platform::FormatDuration;
using lumivane::platform::ParseDuration;

namespace {
void roundTrip(std::chrono::nanoseconds d) {
  const std::string text = FormatDuration(d);
  const auto back = ParseDuration(text);
  if (!back || *back != d) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (const auto d = ParseDuration(in)) roundTrip(*d);
  if (size >= sizeof(std::int64_t)) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    roundTrip(std::chrono::nanoseconds(n));
  }
  return 0;
}
