// The two line formats of log entries: the text line (standard error before
// set-up, standard output after) and the JSON line (log files). Each turns
// one entry into one newline-terminated line, which the sink writes with one
// write call. Time stamps are RFC 3339 in the process's local zone, to the
// second, with Z for a zero offset.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/entry.h"

namespace lumivane::logging {

// Appends the RFC 3339 local time stamp of `t` (whole seconds).
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t);

// Time stamps are cached per thread for the current second; after changing
// TZ a test calls this so the next stamp reads the zone afresh.
void ResetTimeZoneCacheForTest();

// True for a letter, mark, number, punctuation character, symbol or the ASCII
// blank; everything else is escaped in a quoted text value.
bool IsPrintable(char32_t c);

// Appends `value` bare when it is empty or made only of ASCII letters,
// digits and - . _ / @ ^ +, otherwise in double quotes with escapes.
void AppendTextValue(std::string& out, std::string_view value);

class TextLineFormat {
 public:
  // `colourProbe` is asked once, at the first rendering, whether lines are
  // to be coloured; no probe means never. `start` is the origin of the
  // elapsed seconds the coloured line shows.
  explicit TextLineFormat(std::function<bool()> colourProbe = {},
                          std::chrono::system_clock::time_point start = {});

  void Render(const Entry& entry, std::string& out) const;
  std::string Render(const Entry& entry) const;

 private:
  void renderColoured(const Entry& entry, std::string& out) const;

  std::function<bool()> colourProbe_;
  std::chrono::system_clock::time_point start_;
  mutable std::once_flag decided_;
  mutable bool colour_ = false;
};

// {"@timestamp":"...","level":"...","message":"..."} and a newline.
class JsonLineFormat {
 public:
  void Render(const Entry& entry, std::string& out) const;
  std::string Render(const Entry& entry) const;
};

}  // namespace lumivane::logging
