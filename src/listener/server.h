// The HTTP/1.1 server of the listener: one event loop drives every
// connection (reads, writes, time-outs), and the status intake hands its
// value to the forwarder without waiting for it, so the probes answer while
// a forward is in flight. The server opens, accepts and shuts down; the
// event loop is its owner's, shared with other work (the process's outgoing
// HTTP requests), and so is the thread that drives it. What the handlers
// reach comes in as Deps (deps.h).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "listener/deps.h"

namespace lumivane::listener {

namespace detail {
struct ServerCore;
}  // namespace detail

class Server {
 public:
  // A server on `context`, an event loop its owner drives
  // (platform/asio/runner.h). Every call but Port and ServeBytes is made on
  // that loop's thread, or before the loop runs.
  Server(boost::asio::io_context& context, ServerOptions options, Deps deps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on host:port (empty host: every local
  // address; names are resolved). Returns the failure text, empty on success.
  std::string Open(const std::string& host, std::uint32_t port);
  // The bound port once Open has succeeded; from any thread.
  std::uint16_t Port() const { return port_.load(); }
  // Begins accepting on the open socket. `ended` runs on the loop, with the
  // reason, once serving has ended on its own: accepting failed for good and
  // no connection is left. An end that a shutdown brings goes to that
  // shutdown's `done` instead. On a server that is not open, `ended` runs at
  // once, on the loop, with why.
  void Serve(std::function<void(std::string reason)> ended);
  // Graceful shutdown without a deadline: stops accepting, closes idle
  // connections and lets requests in progress be answered. `done` runs on
  // the loop once serving has ended, with why it ended (empty when it had
  // ended before, or never began) and the shutdown's failure text (empty on
  // success). Before Open it makes Open fail; after the end it only runs
  // `done`.
  void ShutdownThen(std::function<void(std::string reason, std::string error)> done);

  // The whole request path without a socket: parses `raw` as the bytes a
  // client sent on one connection (then the end of the stream), routes and
  // handles each request, and returns the bytes the server wrote. Returns
  // once the connection has closed and every forward it started has ended,
  // also one that ends on another thread after the connection closed. It
  // drives an event loop of its own on the calling thread.
  std::string ServeBytes(std::string_view raw,
                         const boost::asio::ip::address& peer = boost::asio::ip::address());

 private:
  // Fresh: no socket yet. Open: the socket listens, nothing is accepted yet.
  // Serving: accepting. Closing: accepting has ended, by a shutdown or a
  // failure for good, and the live connections finish. Ended is final.
  enum class Phase { Fresh, Open, Serving, Closing, Ended };

  void accept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void beginShutdown();
  void endAccepting(std::string reason);
  // Serving has ended once accepting has and no connection is left.
  void checkEnded();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::steady_timer retry_{ioc_};
  std::chrono::milliseconds retryDelay_{0};
  std::atomic<std::uint16_t> port_{0};
  Phase phase_ = Phase::Fresh;
  std::string endReason_;                   // why accepting ended; the first reason stays
  std::string shutdownError_;               // closing the socket failed
  std::function<void(std::string)> ended_;  // Serve's
  std::function<void(std::string, std::string)> shutdownDone_;  // ShutdownThen's
  // What the connections share, the set of live ones included (server_core.h).
  std::unique_ptr<detail::ServerCore> core_;
};

}  // namespace lumivane::listener
