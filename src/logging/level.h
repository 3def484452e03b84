// The seven log levels, most severe first. An entry is emitted only when its
// level number is at most the threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumivane::logging {

enum class Level : std::uint32_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// How many levels there are: Trace is the last.
inline constexpr std::size_t kLevelCount = static_cast<std::size_t>(Level::Trace) + 1;

// Case-insensitive; "warn" and "warning" both mean Warning. Nothing else
// (no blanks, no digits) is accepted.
std::optional<Level> ParseLevel(std::string_view text);

// The printed name: "panic" ... "trace"; Warning prints as "warning".
std::string_view LevelName(Level level);

}  // namespace lumivane::logging
