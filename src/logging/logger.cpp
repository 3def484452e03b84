// Scaffolding: the logger core with a provisional text line. The complete
// formats, InitLogger and the file sinks replace this.
#include "logging/logger.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace lumivane::logging {

namespace {
struct Logger {
  std::atomic<std::uint32_t> threshold{static_cast<std::uint32_t>(Level::Info)};
  std::mutex mu;
  bool ownOutputIsStderr = true;
  std::array<std::vector<std::shared_ptr<Sink>>, 7> sinks;
};

Logger& logger() {
  static Logger l;
  return l;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  static constexpr std::array<std::string_view, 7> names = {"panic", "fatal", "error", "warning",
                                                            "info",  "debug", "trace"};
  return names[static_cast<std::size_t>(level)];
}

bool Enabled(Level level) {
  return static_cast<std::uint32_t>(level) <= logger().threshold.load(std::memory_order_relaxed);
}

void Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  Logger& l = logger();
  Entry entry{std::chrono::system_clock::now(), level, std::string(message)};
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lock(l.mu);
    sinks = l.sinks[static_cast<std::size_t>(level)];
  }
  for (const auto& sink : sinks) {
    if (auto ec = sink->Emit(entry)) writeAll(2, "Failed to fire hook: " + ec.message() + "\n");
  }
  {
    std::lock_guard lock(l.mu);
    if (l.ownOutputIsStderr) {
      writeAll(2, fmt::format("level={} msg=\"{}\"\n", LevelName(level), entry.message));
    }
  }
  if (level == Level::Panic) {
    writeAll(2, "panic: " + entry.message + "\n");
    std::_Exit(2);
  }
}

void AddSink(std::shared_ptr<Sink> sink, Level upTo) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  for (std::size_t i = 0; i <= static_cast<std::size_t>(upTo); ++i) l.sinks[i].push_back(sink);
}

void InitLogger(const Config&) {}

namespace testing {

namespace {
class RecordingSink : public Sink {
 public:
  std::error_code Emit(const Entry& entry) override {
    std::lock_guard lock(mu);
    entries.push_back(entry);
    return {};
  }
  mutable std::mutex mu;
  std::vector<Entry> entries;
};
}  // namespace

struct Capture::State {
  std::uint32_t threshold;
  bool ownOutputIsStderr;
  std::array<std::vector<std::shared_ptr<Sink>>, 7> sinks;
  std::shared_ptr<RecordingSink> recorder = std::make_shared<RecordingSink>();
};

Capture::Capture(Level threshold) : state_(std::make_unique<State>()) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  state_->threshold = l.threshold.load();
  state_->ownOutputIsStderr = l.ownOutputIsStderr;
  state_->sinks = l.sinks;
  for (auto& list : l.sinks) list.assign(1, state_->recorder);
  l.ownOutputIsStderr = false;
  l.threshold.store(static_cast<std::uint32_t>(threshold));
}

Capture::~Capture() {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.threshold.store(state_->threshold);
  l.ownOutputIsStderr = state_->ownOutputIsStderr;
  l.sinks = state_->sinks;
}

std::vector<Entry> Capture::Entries() const {
  std::lock_guard lock(state_->recorder->mu);
  return state_->recorder->entries;
}

std::vector<std::string> Capture::Messages() const {
  std::vector<std::string> out;
  for (const auto& e : Entries()) out.push_back(e.message);
  return out;
}

bool Capture::Has(Level level, std::string_view message) const {
  for (const auto& e : Entries()) {
    if (e.level == level && e.message == message) return true;
  }
  return false;
}

}  // namespace testing
}  // namespace lumivane::logging
