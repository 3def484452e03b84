// Small helpers that several modules share: cleaning environment values,
// reading the version file, stopping on a broken configuration, and the
// time-stamp text that the information system expects.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace lumivane::helper {

// Deletes every double quote, then trims Unicode white space at both ends.
std::string StripQuotes(std::string_view text);

// The whole file at `path` ("version.txt" when empty) with every line feed
// removed; an empty text when it cannot be read or is not a regular file.
// Never waits and never throws.
std::string ReadVersion(const std::string& path);

// Logs `message` at error level and ends the process with status 2.
[[noreturn]] void FailBadly(std::string_view message);

// UTC time-stamp "%d-%02d-%02dT%02d:%02d:%02d.%03dZ", milliseconds cut, not rounded.
std::string ToITTimestamp(std::chrono::system_clock::time_point timestamp);

}  // namespace lumivane::helper
