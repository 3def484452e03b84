/*
 * Builds one-line texts from the counters and hands them to the injected send function. Start
 * sends the start line and arms a one-second timer, whose handler runs Tick and then arms it
 * again, so two looks never overlap. A successful send stores its line in last_, which Tick
 * compares with the next road line to decide whether to send.
 */
#include "app/status.h"

#include <fmt/format.h>
#include <time.h>

#include <array>

#include "logging/logger.h"

namespace lumivane::app {

namespace {

using logging::Level;

std::string rfc3339(metrics::Counters::WallClock::time_point at) {
  const std::time_t seconds = metrics::Counters::WallClock::to_time_t(at);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return "an unknown time";
  // With a four-digit year the text takes 20 characters plus the terminating null, so it fits;
  // strftime returns 0 when it does not, which gives an empty string.
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text.data(), n);
}

// A notice is lines of assignments: a line break inside a value would start
// a new one, so a failure text keeps to one line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string StartStatus(std::string_view listenHost, std::string_view listenPort,
                        std::string_view publisherHost, std::string_view publisherPort) {
  return fmt::format("serving on {}:{}, subscribed to {}:{}", listenHost, listenPort, publisherHost,
                     publisherPort);
}

std::string RoadStatus(const metrics::Counters& counters,
                       std::chrono::steady_clock::time_point now) {
  const auto put = counters.ReadLastPut();
  const auto last = counters.LastStatusMessage();
  if (!put && !last) return {};
  std::string line;
  if (last) {
    // A clock read before the message was noted may lag behind it.
    const auto age = std::max(now - *last, std::chrono::steady_clock::duration::zero());
    // The cast drops the fraction, so 2.9 s reads as "2s ago".
    line = fmt::format("last status message {}s ago",
                       std::chrono::duration_cast<std::chrono::seconds>(age).count());
  } else {
    line = "no status message yet";
  }
  if (!put) return line + ", no PUT yet";
  if (put->failed) {
    return fmt::format("{}, last PUT failed at {}: {}", line, rfc3339(put->at),
                       oneLine(put->cause));
  }
  return fmt::format("{}, last PUT: {} at {}", line, put->status, rfc3339(put->at));
}

void StatusReporter::Start(const boost::asio::any_io_executor& executor,
                           const std::string& startLine) {
  send(startLine);
  // The timer must exist before arm() dereferences it; until then Stop finds it empty and does
  // nothing.
  timer_.emplace(executor);
  arm();
}

void StatusReporter::Stop() {
  if (timer_) timer_->cancel();
}

void StatusReporter::Tick() {
  const std::string line = RoadStatus(*deps_.counters, deps_.monotonic());
  if (!line.empty() && line != last_) send(line);
}

void StatusReporter::arm() {
  timer_->expires_after(std::chrono::seconds(1));
  // The handler holds a bare this, so the reporter must outlive the pending wait.
  timer_->async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait arrives here with an error; returning before arm() ends the chain.
    if (ec) return;
    Tick();
    arm();
  });
}

void StatusReporter::send(const std::string& line) {
  const std::string error = deps_.send("STATUS=" + line);
  if (!error.empty()) {
    logging::Logf(Level::Debug, "cannot notify the service manager: {}", error);
    return;
  }
  last_ = line;
}

}  // namespace lumivane::app
