#include "helper/helper.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "logging/logger.h"
#include "platform/fs/fs.h"
#include "platform/text/utf8.h"

namespace lumivane::helper {

namespace {
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
}  // namespace

std::string StripQuotes(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '"') s.push_back(c);
  }
  // Trim from the front character by character.
  std::size_t start = 0;
  while (start < s.size()) {
    const platform::Rune r = platform::DecodeRune(std::string_view(s).substr(start));
    if (!r.valid || !isUnicodeSpace(r.value)) break;
    start += r.size;
  }
  // Find the end of the last character that is not white space.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const platform::Rune r = platform::DecodeRune(std::string_view(s).substr(i));
    i += r.size;
    if (!r.valid || !isUnicodeSpace(r.value)) end = i;
  }
  return s.substr(start, end - start);
}

// Only a regular file counts: the open never waits for a FIFO's writer, and a
// directory, device or FIFO reads as no file at all. Nothing here throws, so
// whatever lies at the path, start-up goes on with an empty version.
std::string ReadVersion(const std::string& path) {
  const std::string name = path.empty() ? "version.txt" : path;
  platform::fs::ReadResult r =
      platform::fs::ReadAll(name, {.maxBytes = std::numeric_limits<std::size_t>::max(),
                                   .regularOnly = true,
                                   .waitForWriter = false});
  if (r.error) return "";
  std::erase(r.content, '\n');
  return r.content;
}

void FailBadly(std::string_view message) {
  logging::Log(logging::Level::Error, message);
  std::exit(2);
}

std::string ToITTimestamp(std::chrono::system_clock::time_point timestamp) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(timestamp);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

}  // namespace lumivane::helper
