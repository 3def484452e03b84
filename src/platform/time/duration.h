// The textual duration form used in configuration files and messages:
// an optional sign, then number-and-unit pairs such as 1h30m, 1.5s or 300ms.
// Durations are signed 64-bit counts of nanoseconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::platform {

// Reads `text` in the duration form. Units: ns, us, µs (U+00B5), μs (U+03BC),
// ms, s, m, h; the lone text "0" needs none. Pairs add up; a total outside the
// signed 64-bit nanosecond range is refused; fractions of a nanosecond are
// dropped. nullopt for anything else (blanks included).
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes `d` in the same form, with the largest units first: "1h2m3.5s",
// "-1m30s", "1.5ms", "250ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace lumivane::platform
