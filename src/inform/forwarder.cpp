#include "inform/forwarder.h"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "logging/logger.h"

namespace lumivane::inform {

using logging::Level;
namespace http = platform::http;

Forwarder::Forwarder(Deps deps)
    : deps_(std::move(deps)), strand_(boost::asio::make_strand(deps_.executor)) {}

void Forwarder::Inform(bool tdd, Informed done) {
  unfinished_.fetch_add(1);
  // A caller on the forwarder's loop (the listener) has the value decided at
  // once; `done` never runs inside this call unless it is settled at once.
  boost::asio::dispatch(strand_, [this, tdd, done = std::move(done)]() mutable {
    waiting_.push_back(std::move(done));
    newest_ = tdd;
    if (deps_.counters) deps_.counters->SetValuesWaiting(waiting_.size());
    decideWaiting();
  });
}

void Forwarder::decideWaiting() {
  // A decision that ends at once (held back, or a blank URL) lets the next
  // one follow in the same turn; a send in flight ends the loop, and its end
  // comes back here.
  while (!sending_ && !waiting_.empty()) {
    std::vector<Informed> publishers = std::exchange(waiting_, {});
    if (deps_.counters) deps_.counters->SetValuesWaiting(0);
    const bool tdd = newest_;
    std::shared_ptr<const config::Config> config = deps_.config();
    if (heldBack(tdd, config->File.Qelo.Interval)) {
      answer(std::move(publishers), false);
      continue;
    }
    // Sent. A failed attempt counts as a send too: the same value waits for
    // the interval, a changed one goes at once.
    sending_ = true;
    inFlight_ = std::move(publishers);
    sendMessageToIT(tdd, std::move(config), [this, tdd] { sendEnded(tdd); });
  }
}

void Forwarder::sendEnded(bool tdd) {
  lastSend_ = deps_.monotonic();
  lastValue_ = tdd;
  sending_ = false;
  answer(std::exchange(inFlight_, {}), true);
  decideWaiting();
}

void Forwarder::answer(std::vector<Informed> publishers, bool sent) {
  for (Informed& done : publishers) {
    unfinished_.fetch_sub(1);
    try {
      if (done) done(sent);
    } catch (...) {
      raiseLater(std::current_exception());
    }
  }
}

void Forwarder::raiseLater(std::exception_ptr e) {
  boost::asio::post(strand_, [e] { std::rethrow_exception(e); });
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

void Forwarder::sendMessageToIT(bool tdd, std::shared_ptr<const config::Config> config,
                                std::function<void()> ended) {
  sendMessage(tdd, std::move(config), [ended = std::move(ended)](std::optional<std::string> error) {
    if (error) logging::Logf(Level::Error, "IT send failed {}", *error);
    ended();
  });
}

namespace {

// Calls the end of an attempt once, whichever way the attempt gets there
// first; later calls do nothing. Strand only.
class EndOnce {
 public:
  using Fn = std::function<void(std::optional<std::string>)>;
  explicit EndOnce(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}
  void operator()(std::optional<std::string> error) const {
    if (!*fn_) return;
    Fn fn = std::exchange(*fn_, nullptr);
    fn(std::move(error));
  }

 private:
  std::shared_ptr<Fn> fn_;
};

}  // namespace

void Forwarder::sendMessage(bool tdd, std::shared_ptr<const config::Config> config,
                            std::function<void(std::optional<std::string>)> ended) {
  const std::string& url = config->File.Qelo.Url;
  if (url.empty()) {
    // Reported once per process life; afterwards each attempt quietly sends nothing.
    if (errorOnce_) return ended(std::nullopt);
    errorOnce_ = true;
    return ended("Qelo URL is blank not sending to IT");
  }
  const std::string body = createLumivaneMessage(tdd, config->RsuNumber, deps_.wall);
  // Log lines never show a password from the URL; the request uses it
  // unchanged. Redacted only for a line that is written.
  if (logging::Enabled(Level::Debug)) {
    logging::Logf(Level::Debug, "Send {} to qelo @ {}", body, http::RedactUrl(url));
  }

  const EndOnce end(std::move(ended));
  // The client answers on its own executor; the record belongs to the strand,
  // which takes the answer at once when it is free. Whatever throws on the
  // way, the attempt ends, so that the next value is not left waiting behind
  // a send that will never end.
  const auto started = deps_.monotonic();
  const std::chrono::nanoseconds timeout = SendBound(*config);
  // The record, not a copy of its URL: the URL is needed only for a line.
  auto completed = [this, started, config, end](http::Result result) {
    boost::asio::dispatch(strand_, [this, started, config, end, result = std::move(result)] {
      std::optional<std::string> error;
      try {
        if (deps_.counters) deps_.counters->ObservePut(deps_.monotonic() - started);
        switch (result.outcome) {
          case http::Result::Outcome::BadUrl:
            error = result.error;
            if (deps_.counters) deps_.counters->CountPutBadUrl(result.error);
            logging::Log(Level::Error, "Error building http(s) request to IT");
            break;
          case http::Result::Outcome::Transport:
            error = result.error;
            if (deps_.counters) deps_.counters->CountPutTransportFailure(result.error);
            logging::Logf(Level::Error, "PUT failed to IT {} {}",
                          http::RedactUrl(config->File.Qelo.Url), result.error);
            break;
          case http::Result::Outcome::Response:
            if (deps_.counters) deps_.counters->CountPutAnswered(result.status);
            // The status is not examined: any answer means the system took the message.
            break;
        }
      } catch (...) {
        end(std::move(error));
        throw;
      }
      end(std::move(error));
    });
  };
  try {
    deps_.client->Send(http::Request{"PUT", url, body, "application/json", timeout},
                       std::move(completed));
  } catch (const std::exception& e) {
    // The client did not take the request: no response came, and none will.
    const std::string shownUrl = http::RedactUrl(url);
    const std::string cause = fmt::format("Put \"{}\": {}", shownUrl, e.what());
    logging::Logf(Level::Error, "PUT failed to IT {} {}", shownUrl, cause);
    end(cause);
  }
}

}  // namespace lumivane::inform
