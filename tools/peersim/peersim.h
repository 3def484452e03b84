// peersim plays the two peers of lumivane on the unit's network, for demos and
// commissioning: the sensor-data publisher (takes POST /subscribe, then POSTs a
// status message to every subscriber each period, flipping the switch every few
// messages) and the on-board information system (takes the switch-state PUTs,
// prints each on one line and answers with a fixed status). Plain POSIX sockets
// and threads; a stop pipe wakes every wait so that Stop() ends it promptly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

  int publisherPort() const { return publisherPort_; }
  int itPort() const { return itPort_; }

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Request {
    std::string method, target, body, peer;
  };
  using Handler = Reply (Simulator::*)(const Request&);

  void acceptLoop(int listenFd, Handler handler);
  void serveConnection(int fd, std::string peer, Handler handler);
  void senderLoop();
  Reply onPublisherRequest(const Request& req);
  Reply onItRequest(const Request& req);
  // Waits until `fd` is readable (or writable); false on time-out or stop.
  bool waitFor(int fd, short events, std::chrono::milliseconds timeout) const;
  bool stopping() const { return stopping_.load(); }
  // One POST to a subscriber; returns the status code, or a reason.
  std::optional<int> post(const Endpoint& to, const std::string& body, std::string* error);
  // Runs `fn` on a thread of its own; false (and nothing runs) once stopping.
  bool spawn(std::function<void()> fn);

  Options options_;
  Output out_;
  int publisherFd_ = -1, itFd_ = -1;
  int publisherPort_ = 0, itPort_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  bool started_ = false;

  std::mutex subscribersMu_;
  std::vector<Endpoint> subscribers_;

  std::mutex threadsMu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace lumivane::peersim
