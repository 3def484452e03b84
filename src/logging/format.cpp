/*
 * Turns a log entry into a plain text, coloured or JSON line appended to the caller's string; the
 * overloads that return a string wrap the appending ones. Plain text and JSON lines get their
 * stamp from AppendTimestamp, which renders again only when the second or the zone generation
 * changes, while the coloured line shows elapsed seconds instead. Plain text messages go through
 * AppendTextValue, whose quoting rule uses IsPrintable.
 */
#include "logging/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/json/json_writer.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace lumivane::logging {

namespace {

#include "logging/printable_table.inc"

// Raised to invalidate the stamp caches of all threads at once, since no thread can reach
// another's thread_local cache.
std::atomic<unsigned> zoneGeneration{0};

// The rendered stamp of the last second this thread saw. Most entries fall
// in the same second as the one before, and the zone conversion is the
// dearest part of a line.
struct StampCache {
  unsigned generation = ~0u;
  std::int64_t second = 0;
  char text[32];
  std::size_t size = 0;
};

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Writes the stamp without a terminating NUL and returns its length. A four-digit year takes at
// most 25 bytes: 4 for the year, 15 up to the seconds, 6 for the offset.
std::size_t renderStamp(std::int64_t second, char* buf) {
  const auto t = static_cast<std::time_t>(second);
  std::tm tm{};
  // If the local conversion fails, the stamp falls back to UTC, and the zero offset makes it end
  // in Z.
  if (::localtime_r(&t, &tm) == nullptr) {
    ::gmtime_r(&t, &tm);
    tm.tm_gmtoff = 0;
  }
  const int year = tm.tm_year + 1900;
  std::size_t n = 0;
  if (year >= 0 && year <= 9999) {
    buf[0] = static_cast<char>('0' + year / 1000);
    buf[1] = static_cast<char>('0' + year / 100 % 10);
    buf[2] = static_cast<char>('0' + year / 10 % 10);
    buf[3] = static_cast<char>('0' + year % 10);
    n = 4;
  } else {
    n = fmt::format_to_n(buf, 12, "{:04d}", year).size;
  }
  char* p = buf + n;
  p[0] = '-';
  put2(p + 1, tm.tm_mon + 1);
  p[3] = '-';
  put2(p + 4, tm.tm_mday);
  p[6] = 'T';
  put2(p + 7, tm.tm_hour);
  p[9] = ':';
  put2(p + 10, tm.tm_min);
  p[12] = ':';
  put2(p + 13, tm.tm_sec);
  n += 15;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = off < 0 ? '-' : '+';
    // The sign is already written, so the division works on a positive number: -12600 seconds
    // becomes 210 minutes and prints as -03:30.
    if (off < 0) off = -off;
    const long minutes = off / 60;
    put2(buf + n, static_cast<int>(minutes / 60 % 100));
    buf[n + 2] = ':';
    put2(buf + n + 3, static_cast<int>(minutes % 60));
    n += 5;
  }
  return n;
}

// The binary search needs the table sorted in ascending order with ranges that don't overlap; both
// ends of a range are inclusive.
template <typename T, std::size_t N>
bool inRanges(const T (&table)[N][2], char32_t c) {
  // First range whose upper end is at least c.
  const auto* it = std::lower_bound(std::begin(table), std::end(table), c,
                                    [](const T(&r)[2], char32_t v) { return r[1] < v; });
  return it != std::end(table) && (*it)[0] <= c;
}

constexpr bool bareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

constexpr bool printableAscii(char c) { return c >= 0x20 && c < 0x7F; }

// Quoted values keep what is printable and escape the rest, so a message can
// never hide a control character or forge a line in a terminal.
constexpr platform::QuoteRule kQuotedValue{platform::AsciiWhere(printableAscii), IsPrintable,
                                           platform::QuoteEscapes::C};

// Counts decoded characters rather than bytes, so a two-byte UTF-8 letter adds one to the width.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : platform::DecodeRune(s.substr(i)).size;
  }
  return n;
}

}  // namespace

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local StampCache cache;
  // floor rounds towards the past even before the epoch: half a second before it gives -1, where a
  // truncating cast would give 0.
  const auto second = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const unsigned generation = zoneGeneration.load(std::memory_order_acquire);
  if (cache.generation != generation || cache.second != second || cache.size == 0) {
    cache.size = renderStamp(second, cache.text);
    cache.second = second;
    cache.generation = generation;
  }
  out.append(cache.text, cache.size);
}

void ResetTimeZoneCacheForTest() {
  ::tzset();
  // The increment follows tzset so that a thread which sees the new generation also renders with
  // the new zone.
  zoneGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool IsPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // The tables list what is not printable, split at 0xFFFF, so a character found in no range
  // counts as printable. Values above 0x10FFFF are refused without a lookup.
  if (c <= 0xFFFF) return !inRanges(kNotPrintable16, c);
  return c <= 0x10FFFF && !inRanges(kNotPrintable32, c);
}

void AppendTextValue(std::string& out, std::string_view value) {
  // One character outside the bare set is enough to quote the whole value: "disk full" is quoted
  // for its blank, "a=b" for its equals sign.
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return bareChar(static_cast<unsigned char>(c)); })) {
    out.append(value);
  } else {
    platform::AppendQuoted(out, value, kQuotedValue);
  }
}

TextLineFormat::TextLineFormat(std::function<bool()> colourProbe,
                               std::chrono::system_clock::time_point start)
    : colourProbe_(std::move(colourProbe)), start_(start) {}

void TextLineFormat::Render(const Entry& entry, std::string& out) const {
  // Threads rendering for the first time together wait here for a single answer, which then holds
  // for the life of the object. Testing colourProbe_ first keeps an empty function from being
  // called, which would throw.
  std::call_once(decided_, [this] { colour_ = colourProbe_ && colourProbe_(); });
  if (colour_) {
    renderColoured(entry, out);
    return;
  }
  out += "time=\"";
  AppendTimestamp(out, entry.time);
  out += "\" level=";
  out += LevelName(entry.level);
  // An empty message leaves out the msg key altogether, whereas the JSON line keeps its message
  // key.
  if (!entry.message.empty()) {
    out += " msg=";
    AppendTextValue(out, entry.message);
  }
  out.push_back('\n');
}

std::string TextLineFormat::Render(const Entry& entry) const {
  std::string out;
  Render(entry, out);
  return out;
}

void TextLineFormat::renderColoured(const Entry& entry, std::string& out) const {
  // Terminal foreground colours (SGR codes): red for the failures, yellow for
  // warnings, cyan for info, white for the chatter below it.
  constexpr int kRed = 31, kYellow = 33, kCyan = 36, kWhite = 37;
  // Messages are padded to this many characters, so short ones line up.
  constexpr std::size_t kMessageColumn = 44;
  int colour = kWhite;
  switch (entry.level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      colour = kRed;
      break;
    case Level::Warning:
      colour = kYellow;
      break;
    case Level::Info:
      colour = kCyan;
      break;
    default:
      break;
  }
  const std::string tag = platform::AsciiUpper(LevelName(entry.level).substr(0, 4));
  // The cast drops fractions, so 2.9 seconds shows as 0002; four digits is a minimum width, and
  // 12345 prints in full.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(entry.time - start_);
  std::string_view message = entry.message;
  // The line ends with its own newline, so one at the end of the message would leave a blank line.
  // Only the view shrinks; the entry is unchanged.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m[{:04d}] {}", colour, tag,
                 elapsed.count(), message);
  const std::size_t width = runeCount(message);
  // A message of 5 characters gets 39 blanks. The test also guards the unsigned subtraction, which
  // would wrap to a huge count for messages longer than the column.
  if (width < kMessageColumn) out.append(kMessageColumn - width, ' ');
  out += " \n";
}

void JsonLineFormat::Render(const Entry& entry, std::string& out) const {
  out += "{\"@timestamp\":\"";
  AppendTimestamp(out, entry.time);
  out += "\",\"level\":\"";
  // The level name goes in unescaped, so it must hold no character that JSON requires to be
  // escaped.
  out += LevelName(entry.level);
  out += "\",\"message\":";
  // AppendString supplies the surrounding quotes itself, which is why the literals on either side
  // have none for the message.
  platform::json::AppendString(out, entry.message);
  out += "}\n";
}

std::string JsonLineFormat::Render(const Entry& entry) const {
  std::string out;
  Render(entry, out);
  return out;
}

}  // namespace lumivane::logging
