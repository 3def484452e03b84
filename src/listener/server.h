// The HTTP/1.1 server of the listener: one event loop drives every
// connection (reads, writes, time-outs), and the status intake hands its
// value to the forwarder without waiting for it, so the probes answer while
// a forward is in flight. The event loop may be shared with other work (the
// process's outgoing HTTP requests). The peers the handlers talk to come in
// as functions, so tests can give their own; the process wires the real ones
// (listener.h).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "metrics/counters.h"

namespace lumivane::listener {

using namespace std::chrono_literals;

struct ServerOptions {
  // From the start of a request (its first byte on a kept-alive connection,
  // the accept on a new one) until its header and body have arrived.
  std::chrono::nanoseconds readTimeout = 10s;
  // From the end of a request header until its answer is written.
  std::chrono::nanoseconds writeTimeout = 10s;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds idleTimeout = 10s;
  // Request line and header fields together.
  std::size_t headerLimit = (1u << 20) + 4096;
  // The server's own messages (a failed handler, accept trouble); they stay
  // outside the service's logger. Default: standard error, through a
  // thread that never holds up the loop (ToStandardError).
  std::function<void(std::string_view)> errorLog;
};

// What the handlers need from the rest of the service.
struct Deps {
  // Forwards a switch value; calls the function it is given once the
  // forward has ended, from any thread.
  std::function<void(bool, std::function<void()>)> inform;
  std::function<void()> touch;          // record that a message was accepted
  std::function<void(bool)> updateTdd;  // store the metric
  std::function<bool()> metric;         // read the metric
  std::function<bool(const boost::asio::ip::address&)> senderAllowed;
  // The text a scraper reads on GET /metrics. Empty: the route does not
  // exist, and the router answers /metrics as any unknown path.
  std::function<std::string()> exposition;
  // Counts refused senders and undecodable bodies; may be null.
  metrics::Counters* counters = nullptr;
};

namespace detail {
struct ServerCore;
}  // namespace detail

class Server {
 public:
  // A server on an event loop of its own.
  Server(ServerOptions options, Deps deps);
  // A server on `context`, which the thread that calls Run drives.
  Server(boost::asio::io_context& context, ServerOptions options, Deps deps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on host:port (empty host: every local
  // address; names are resolved). Returns the failure text, empty on success.
  std::string Open(const std::string& host, std::uint32_t port);
  // The bound port once Open has succeeded.
  std::uint16_t Port() const { return port_.load(); }
  // Serves until a graceful shutdown has completed or accepting failed for
  // good, driving the event loop on the calling thread; returns the reason.
  // Every connection has been answered or closed when it returns; work of
  // others on a shared event loop may remain.
  std::string Run();
  // Graceful shutdown without a deadline: stops accepting, closes idle
  // connections, lets requests in progress be answered, and returns once
  // serving has ended. Returns the failure text, empty on success. Before
  // Open it makes Run return at once; after the end it does nothing.
  std::string Shutdown();
  // The same without waiting, for the thread that drives the event loop:
  // begins the shutdown and returns; `done` runs on the loop, with the
  // failure text (empty on success), once serving has ended and Run has
  // returned. Before Open or after the end it runs at once, on the loop.
  void ShutdownThen(std::function<void(std::string error)> done);

  // The whole request path without a socket: parses `raw` as the bytes a
  // client sent on one connection (then the end of the stream), routes and
  // handles each request, and returns the bytes the server wrote. Returns
  // once the connection has closed and every forward it started has ended,
  // also one that ends on another thread after the connection closed.
  std::string ServeBytes(std::string_view raw,
                         const boost::asio::ip::address& peer = boost::asio::ip::address());

 private:
  enum class State { Fresh, Open, Running, Ended };
  void accept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void beginShutdown();
  void endAccepting(std::string reason);
  // Serving has ended once accepting has and no connection is left.
  void checkEnded();
  void untracked();

  std::unique_ptr<boost::asio::io_context> own_;  // when no context was given
  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::steady_timer retry_{ioc_};
  bool acceptEnded_ = false;  // I/O thread only
  bool ended_ = false;        // I/O thread only
  std::chrono::milliseconds retryDelay_{0};
  std::atomic<std::uint16_t> port_{0};
  std::string endReason_;  // I/O thread only
  // Run by checkEnded once serving has ended; I/O thread only.
  std::function<void(std::string)> onEnded_;
  // What the connections share, the set of live ones included (server_core.h).
  std::unique_ptr<detail::ServerCore> core_;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Fresh;
  bool shutdownAsked_ = false;
  std::string shutdownError_;
};

}  // namespace lumivane::listener
