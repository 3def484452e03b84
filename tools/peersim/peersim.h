// peersim plays the two peers of lumivane on the unit's network, for demos and
// commissioning: the sensor-data publisher (takes POST /subscribe, then POSTs a
// status message to every subscriber each period, flipping the switch every few
// messages) and the on-board information system (takes the switch-state PUTs,
// prints each on one line and answers with a fixed status). Its two listeners and
// its sender run on one small HTTP server's threads, and one stop ends them all.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "args.h"
#include "miniserve.h"

namespace lumivane::peersim {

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
