// peersim plays the two peers of lumivane on the unit's network, for demos and
// commissioning: the sensor-data publisher (takes POST /subscribe, then POSTs a
// status message to every subscriber each period, flipping the switch every few
// messages) and the on-board information system (takes the switch-state PUTs,
// prints each on one line and answers with a fixed status). Its two listeners and
// its sender run on one small HTTP server's threads, and one stop ends them all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "miniserve.h"

namespace lumivane::peersim {

struct Endpoint {
  std::string host;  // empty: every local address
  int port = 0;      // 0: the system picks one
  bool operator==(const Endpoint&) const = default;
};

struct Options {
  std::optional<Endpoint> publisher;  // play the publisher, listening here
  std::optional<Endpoint> it;         // play the information system, listening here
  std::chrono::milliseconds period{1000};
  int flipEvery = 3;
  std::string text = "peersim";
  int itStatus = 200;
};

// The time between status messages in the common duration form ("1s",
// "250ms", "1.5m", "1m30s"), from 1 ms to a year; fractions of a millisecond
// are dropped.
std::optional<std::chrono::milliseconds> ParsePeriod(std::string_view text);
// "host:port", "[v6addr]:port" or ":port"; the port 0 to 65535.
std::optional<Endpoint> ParseEndpoint(std::string_view text);

struct ParseResult {
  enum class Outcome { Ok, Help, Error } outcome = Outcome::Ok;
  Options options;
  std::string error;
};
// Scans the words after the program name.
ParseResult ParseArgs(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

// The switch value of the n-th status message (counted from 0): true for the
// first `flipEvery` messages, then false for as many, and so on.
bool SwitchValueAt(long n, int flipEvery);
// The status message body the publisher sends.
std::string StatusBody(bool value, const std::string& text);

class Simulator {
 public:
  using Output = std::function<void(const std::string& line)>;
  Simulator(Options options, Output out);
  ~Simulator();  // stops and joins whatever still runs
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the configured listeners; false with a reason when one cannot be opened.
  bool Open(std::string* error);
  // Starts the accept loops and the publisher's sender.
  void Start();
  // Wakes every wait, closes the listeners and joins every thread.
  void Stop();

  int PublisherPort() const { return publisher_ ? publisher_->Port() : 0; }
  int ItPort() const { return it_ ? it_->Port() : 0; }

 private:
  using Request = miniserve::Request;
  using Reply = miniserve::Response;

  void senderLoop();
  Reply onPublisherRequest(const Request& req);
  Reply onItRequest(const Request& req);
  // One POST to a subscriber; returns the status code, or a reason.
  std::optional<int> post(const Endpoint& to, const std::string& body, std::string* error);

  Options options_;
  Output out_;
  // Declared before the servers, so that it outlives them: the destructor
  // stops it first, and the servers' threads are its threads.
  miniserve::Crew crew_;
  std::unique_ptr<miniserve::Server> publisher_, it_;

  std::mutex subscribersMu_;
  std::vector<Endpoint> subscribers_;
};

}  // namespace lumivane::peersim
