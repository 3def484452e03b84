/*
 * Turns level names into Level values and back through two separate lists, so a new level belongs
 * in both.
 */
#include "logging/level.h"

#include <array>
#include <string>

#include "platform/text/ascii.h"

namespace lumivane::logging {

std::optional<Level> ParseLevel(std::string_view text) {
  const std::string lower = platform::AsciiLower(text);
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  // Empty text ends here too; the caller picks the fallback level.
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  // Indexed by the enum's value, so the order must follow Level: Warning is 3 and finds "warning".
  static constexpr std::array<std::string_view, kLevelCount> kNames = {
      "panic", "fatal", "error", "warning", "info", "debug", "trace"};
  const auto i = static_cast<std::size_t>(level);
  // A number cast to Level may be 7 or more, past the table's end.
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

}  // namespace lumivane::logging
