// The line `systemctl status` shows under the unit: where the service serves
// and whom it subscribed to, then how the road is doing (the age of the last
// status message, how the last PUT ended). The lines go to the service
// manager as STATUS= notices; a timer on the event loop looks once a second
// and sends only a line that differs from the last one sent, so the manager
// hears at most one a second and nothing while nothing changes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/counters.h"

namespace lumivane::app {

// "serving on HOST:PORT, subscribed to HOST:PORT".
std::string StartStatus(std::string_view listenHost, std::string_view listenPort,
                        std::string_view publisherHost, std::string_view publisherPort);

// The road's line from what `counters` recorded, as of `now`: "last status
// message Ns ago, last PUT: 200 at TIME", with the failure's cause in place
// of the status when the last PUT failed. TIME is RFC 3339 in UTC, to the
// second. Empty while neither has happened: the start line still holds.
std::string RoadStatus(const metrics::Counters& counters,
                       std::chrono::steady_clock::time_point now);

class StatusReporter {
 public:
  struct Deps {
    // Sends one notice; returns the failure text, empty on success.
    std::function<std::string(std::string_view)> send;
    const metrics::Counters* counters = nullptr;
    std::function<std::chrono::steady_clock::time_point()> monotonic =
        std::chrono::steady_clock::now;
  };
  explicit StatusReporter(Deps deps) : deps_(std::move(deps)) {}

  // Sends `startLine`, then looks at the road once a second on `executor`'s
  // loop until Stop. Call on that loop.
  void Start(const boost::asio::any_io_executor& executor, const std::string& startLine);
  // Ends the looking; call on the loop.
  void Stop();

  // One look: sends the road's line when it differs from the last line
  // sent. A send that fails is logged at debug and tried again next time.
  void Tick();

 private:
  void arm();
  void send(const std::string& line);

  const Deps deps_;
  std::optional<boost::asio::steady_timer> timer_;  // owned by the loop
  std::string last_;                                // the last line sent
};

}  // namespace lumivane::app
