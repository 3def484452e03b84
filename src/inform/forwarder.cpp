#include "inform/forwarder.h"

#include <boost/asio/post.hpp>

#include "logging/logger.h"

namespace lumivane::inform {

using logging::Level;
namespace http = platform::http;

Forwarder::Forwarder(Deps deps)
    : deps_(std::move(deps)), strand_(boost::asio::make_strand(deps_.executor)) {}

void Forwarder::Inform(bool tdd, Informed done) {
  boost::asio::post(strand_, [this, tdd, done = std::move(done)]() mutable {
    queue_.push_back(Pending{tdd, std::move(done)});
    if (deps_.counters) deps_.counters->SetValuesWaiting(queue_.size());
    next();
  });
}

void Forwarder::next() {
  // A send that ends at once calls back into here; the loop below goes on.
  if (deciding_) return;
  deciding_ = true;
  while (!sending_ && !queue_.empty()) {
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    if (deps_.counters) deps_.counters->SetValuesWaiting(queue_.size());
    const config::Config config = deps_.config();
    if (heldBack(p.tdd, config.File.Qelo.Interval)) {
      p.done(false);
      continue;
    }
    sending_ = true;
    // A failed attempt counts as a send too: the same value waits for the
    // interval, a changed one goes at once.
    sendMessageToIT(p.tdd, config, [this, tdd = p.tdd, done = std::move(p.done)] {
      lastSend_ = deps_.monotonic();
      lastValue_ = tdd;
      sending_ = false;
      done(true);
      next();
    });
  }
  deciding_ = false;
}

bool Forwarder::heldBack(bool tdd, std::chrono::nanoseconds interval) {
  // Nothing is held back before the first send, whatever the interval: the
  // time since a send that never happened counts as longer than any.
  if (!lastSend_) return false;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.monotonic() - *lastSend_);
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

void Forwarder::sendMessageToIT(bool tdd, const config::Config& config,
                                std::function<void()> ended) {
  sendMessage(tdd, config.RsuNumber, config.File.Qelo.Url, SendBound(config),
              [ended = std::move(ended)](std::optional<std::string> error) {
                if (error) logging::Logf(Level::Error, "IT send failed {}", *error);
                ended();
              });
}

void Forwarder::sendMessage(bool tdd, const std::string& rsu, const std::string& url,
                            std::chrono::nanoseconds timeout,
                            std::function<void(std::optional<std::string>)> ended) {
  if (url.empty()) {
    // Reported once per process life; afterwards each attempt quietly sends nothing.
    if (errorOnce_) return ended(std::nullopt);
    errorOnce_ = true;
    return ended("Qelo URL is blank not sending to IT");
  }
  const std::string body = createLumivaneMessage(tdd, rsu, deps_.wall);
  // Log lines never show a password from the URL; the request uses it unchanged.
  std::string shownUrl = http::RedactUrl(url);
  logging::Logf(Level::Debug, "Send {} to qelo @ {}", body, shownUrl);

  const auto sent = deps_.monotonic();
  deps_.client->Send(
      http::Request{"PUT", url, body, "application/json", timeout},
      // The client answers on its own executor; the record belongs to the strand.
      [this, sent, shownUrl = std::move(shownUrl), ended = std::move(ended)](http::Result result) {
        boost::asio::post(strand_, [this, sent, shownUrl, ended, result = std::move(result)] {
          if (deps_.counters) deps_.counters->ObservePut(deps_.monotonic() - sent);
          switch (result.outcome) {
            case http::Result::Outcome::BadUrl:
              if (deps_.counters) deps_.counters->CountPutBadUrl();
              logging::Log(Level::Error, "Error building http(s) request to IT");
              return ended(result.error);
            case http::Result::Outcome::Transport:
              if (deps_.counters) deps_.counters->CountPutTransportFailure();
              logging::Logf(Level::Error, "PUT failed to IT {} {}", shownUrl, result.error);
              return ended(result.error);
            case http::Result::Outcome::Response:
              if (deps_.counters) deps_.counters->CountPutAnswered(result.status);
              // The status is not examined: any answer means the system took the message.
              return ended(std::nullopt);
          }
        });
      });
}

}  // namespace lumivane::inform
