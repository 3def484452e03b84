// The logger as an object: threshold, own output and format, the sink table
// and, once set up with a background writer, the writer thread that carries
// entries to their outputs. The module functions in logger.h use one
// process-wide instance; tests build their own with fake outputs, a fixed
// clock and a panic hook that does not end the test.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/format.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "logging/rotating_file.h"
#include "logging/writer.h"

namespace lumivane::logging {

class Logger {
 public:
  using SinkList = std::vector<std::shared_ptr<Sink>>;

  struct Options {
    std::shared_ptr<Output> stderrOutput;  // own output at first, and failure lines
    std::shared_ptr<Output> stdoutOutput;  // for the standard-output sink
    std::function<std::chrono::system_clock::time_point()> now;  // null: system clock
    std::function<void()> exitAfterPanic;  // null: end the process with status 2
    RotatingFile::Env files;               // what the log files of Init run on
    // From Init on, entries go to their outputs on a writer thread of their
    // own (see writer.h), which queues at most `queueBytes`; without it the
    // logging call writes them itself.
    bool background = false;
    std::size_t queueBytes = kDefaultQueueBytes;
  };
  // Some tens of seconds of lines at debug level under a steady flow of
  // status messages: enough for a reader of standard output that pauses.
  static constexpr std::size_t kDefaultQueueBytes = 8 << 20;

  explicit Logger(Options options);

  bool Enabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= threshold_.load(std::memory_order_relaxed);
  }
  void Log(Level level, std::string_view message);
  void Init(const Config& config);
  // Waits until every entry logged before the call has reached its outputs,
  // or until `deadline`; true when they all did (always, without a writer).
  bool Flush(std::chrono::steady_clock::time_point deadline);
  // From now on no logging call waits for room in the queue past `deadline`
  // (see Writer::EndBy); without a writer, nothing waits anyway.
  void EndBy(std::chrono::steady_clock::time_point deadline);
  void AddSink(std::shared_ptr<Sink> sink, Level upTo);

  // Everything Init changes. Replace swaps it whole and hands back the
  // previous one: the tests' log capture puts its own in place on Global()
  // and restores the previous one after. The service never calls it.
  struct Arrangement {
    Level threshold;
    std::shared_ptr<Output> ownOutput;
    std::shared_ptr<const TextLineFormat> ownFormat;
    std::array<std::shared_ptr<const SinkList>, kLevelCount> sinks;
  };
  Arrangement Replace(Arrangement arrangement);

 private:
  void configureStdoutLevel(std::string_view text);
  void addLogFile(const std::string& filename, const std::optional<std::string>& levelFilter,
                  std::optional<std::int64_t> sizeLimit, Level defaultLevel);
  // What one logging call hands on: the entry and where it goes, as the
  // arrangement stood at the call.
  struct Delivery {
    Entry entry;
    std::shared_ptr<const SinkList> sinks;  // null: none for the level
    std::shared_ptr<Output> ownOutput;      // null: it discards
    std::shared_ptr<const TextLineFormat> ownFormat;
  };
  void deliver(const Delivery& delivery);
  void writeStderr(std::string_view text);
  std::chrono::system_clock::time_point now() const;

  const Options options_;
  // The log files of Init by the path they resolve to: entries that name one
  // file share one writer.
  std::map<std::string, std::shared_ptr<RotatingFile>> files_;
  std::atomic<std::uint32_t> threshold_{static_cast<std::uint32_t>(Level::Info)};
  // Guards own output, own format and the sink table; held only to copy a
  // sink list and to write own output, never while sinks emit.
  std::mutex mu_;
  std::shared_ptr<Output> ownOutput_;
  bool ownOutputDiscards_ = false;
  std::shared_ptr<const TextLineFormat> ownFormat_;
  // Copy on write: a logging call copies one pointer, not the list.
  std::array<std::shared_ptr<const SinkList>, kLevelCount> sinks_;
  // Keeps the lines of callers that write the own output themselves apart;
  // never held while mu_ is wanted, so a slow own output delays no caller
  // that only copies its sinks.
  std::mutex ownMu_;
  // Set by Init (under mu_) when the options ask for it. Last, so it is gone,
  // having delivered what was queued, before anything its jobs use.
  std::unique_ptr<Writer> writer_;
};

// The process-wide instance behind Log, Logf, InitLogger and AddSink.
Logger& Global();

}  // namespace lumivane::logging
