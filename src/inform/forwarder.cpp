#include "inform/forwarder.h"

#include "logging/logger.h"

namespace lumivane::inform {

using logging::Level;
namespace http = platform::http;

bool Forwarder::heldBack(bool tdd, std::chrono::nanoseconds interval) {
  // Before the first send the elapsed time is the largest there is, so only
  // an interval of that same size could hold a value back.
  const std::chrono::nanoseconds elapsed =
      lastSend_
          ? std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.monotonic() - *lastSend_)
          : std::chrono::nanoseconds::max();
  // A zero (unset) interval throttles nothing, even when the clock has not
  // moved between two calls.
  if (interval.count() > 0 && elapsed <= interval && tdd == lastValue_) {
    logging::Logf(Level::Debug,
                  "Not sending status to IT, was send {} seconds ago (and value has not changed)",
                  std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    return true;
  }
  return false;
}

bool Forwarder::HoldsBack(bool tdd) {
  std::unique_lock lock(mu_, std::try_to_lock);
  return lock.owns_lock() && heldBack(tdd, deps_.config().File.Qelo.Interval);
}

bool Forwarder::Inform(bool tdd) {
  std::lock_guard lock(mu_);
  const config::Config config = deps_.config();
  if (heldBack(tdd, config.File.Qelo.Interval)) return false;
  // A failed attempt counts as a send too: the same value waits for the
  // interval, a changed one goes at once.
  sendMessageToIT(tdd, config);
  lastSend_ = deps_.monotonic();
  lastValue_ = tdd;
  return true;
}

bool Forwarder::sendMessageToIT(bool tdd, const config::Config& config) {
  if (const auto error =
          sendMessage(tdd, config.RsuNumber, config.File.Qelo.Url, SendBound(config))) {
    logging::Logf(Level::Error, "IT send failed {}", *error);
    return false;
  }
  return true;
}

std::optional<std::string> Forwarder::sendMessage(bool tdd, const std::string& rsu,
                                                  const std::string& url,
                                                  std::chrono::nanoseconds timeout) {
  if (url.empty()) {
    // Reported once per process life; afterwards each attempt quietly sends nothing.
    if (errorOnce_) return std::nullopt;
    errorOnce_ = true;
    return "Qelo URL is blank not sending to IT";
  }
  const std::string body = createLumivaneMessage(tdd, rsu, deps_.wall);
  // Log lines never show a password from the URL; the request uses it unchanged.
  const std::string shownUrl = http::RedactUrl(url);
  logging::Logf(Level::Debug, "Send {} to qelo @ {}", body, shownUrl);

  const http::Result result =
      deps_.client->Do(http::Request{"PUT", url, body, "application/json", timeout});
  switch (result.outcome) {
    case http::Result::Outcome::BadUrl:
      logging::Log(Level::Error, "Error building http(s) request to IT");
      return result.error;
    case http::Result::Outcome::Transport:
      logging::Logf(Level::Error, "PUT failed to IT {} {}", shownUrl, result.error);
      return result.error;
    case http::Result::Outcome::Response:
      break;
  }
  // The status is not examined: any answer means the system took the message.
  return std::nullopt;
}

}  // namespace lumivane::inform
