// The metrics exposition for a scraper: the counters (counters.h), the
// switch and the time since the last status message, the build and the
// process's own figures, written in the plain-text exposition format,
// version 0.0.4. Served on GET /metrics when the configuration asks for it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/counters.h"

namespace lumivane::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// What the kernel tells of this process. A figure that cannot be read (no
// descriptor left to open /proc with, say) is absent and its line left out,
// so a scrape never fails for it.
struct ProcessFigures {
  std::optional<double> residentBytes;
  std::optional<double> openFds;
  std::optional<double> maxFds;
  std::optional<double> startTimeSeconds;  // since the epoch
  std::optional<double> cpuSeconds;        // user and system
};

// Reads them from /proc/self and the descriptor limit. Never blocks: procfs
// answers from memory.
ProcessFigures ReadProcess();

struct Sources {
  const Counters* counters = nullptr;
  std::function<std::chrono::nanoseconds()> age;  // since the last status message
  std::function<bool()> tdd;                      // the switch value
  std::string version;                            // may be empty
  std::function<ProcessFigures()> process = ReadProcess;
};

// The whole exposition text, each family with its HELP and TYPE lines.
std::string Render(const Sources& sources);

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view value);

}  // namespace lumivane::metrics
