// The one process-wide logger. Every module logs through Log or Logf; the
// logger drops what is more verbose than its threshold and hands the rest to
// its sinks in registration order. Until InitLogger runs, lines go to
// standard error as text lines at threshold info.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging/entry.h"
#include "logging/level.h"
#include "logging/logging_config.h"

namespace lumivane::logging {

// Something that receives entries: standard output, a log file, a test.
class Sink {
 public:
  virtual ~Sink() = default;
  // An error is reported as "Failed to fire hook: ..." on standard error;
  // the entry still goes on to the sinks registered after this one.
  virtual std::error_code Emit(const Entry& entry) = 0;
};

// True when an entry of `level` passes the threshold (one atomic load).
bool Enabled(Level level);

// Logs `message` as it stands. A Panic entry reaches every sink, then a
// fault report goes to standard error and the process ends with status 2.
void Log(Level level, std::string_view message);

// Formats only when the level passes the threshold.
template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(level)) return;
  Log(level, fmt::format(format, std::forward<Args>(args)...));
}

// Sets the logger up from the configuration's logging block: threshold,
// standard-output sink, one file sink per log file. Called once at start-up,
// while the stop signals are blocked: from here on the lines are written by
// a thread of the logger's own, and a logging call waits only while its
// queue is full.
void InitLogger(const Config& config);

// Waits until every entry logged before the call has been written, or until
// `deadline`; true when all were. Every way the process ends after
// InitLogger calls it first: _Exit throws away what is still queued.
bool Flush(std::chrono::steady_clock::time_point deadline);

// The process ends by `deadline`, whatever standard output and the log files
// do meanwhile: from now on a logging call that finds the queue full waits
// for room no later than then, and its entry is lost if none came. Call
// before the last lines are logged, then Flush with the same deadline.
void EndBy(std::chrono::steady_clock::time_point deadline);

// How long an end of the process that has no stop deadline of its own (a
// start-up that refuses to run, a panic) waits for its last lines.
inline constexpr std::chrono::seconds kExitFlushBound{5};

// Registers `sink` for every level from Panic up to and including `upTo`.
void AddSink(std::shared_ptr<Sink> sink, Level upTo);

}  // namespace lumivane::logging
