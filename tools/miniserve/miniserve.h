// A small blocking HTTP/1.1 server for the programs around the service: the
// peer simulator and the tests' fake peers. It listens, accepts on a thread,
// serves each connection on a thread of its own with Content-Length framing
// and size and time limits, and answers through one handler. Its threads are
// a Crew's (crew.h), so the crew's stop ends it promptly; client.h is the
// blocking client beside it. Plain POSIX sockets and threads only: the tests
// that use it share no code with the service, so it keeps its own small
// helpers (the host:port writer among them) rather than the service's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crew.h"

namespace lumivane::miniserve {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (any case) in `headers`, or "".
std::string HeaderValue(const Headers& headers, std::string_view name);

// Sends all of `bytes`; false when the peer is gone.
bool SendAll(int fd, std::string_view bytes);
// Reads what is there into `into`; false on close or error.
bool RecvSome(int fd, std::string& into);

// "host:port", an IPv6 address in brackets: "[::1]:8080".
std::string HostPort(const std::string& host, int port);

// A listening socket on `host` (empty: every local address) and `port`
// (0: one the system picks, written back to `port`). -1 with a reason in
// `error` when it cannot listen.
int OpenListener(const std::string& host, int& port, std::string* error);

struct Request {
  std::string method, target, version;
  Headers headers;  // in arrival order
  std::string body;
  std::string peer;  // the client's address
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct Response {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  Headers headers;     // Content-Length is added unless given here
  std::string body;
  bool answer = true;  // false: close the connection without an answer
  bool close = false;  // close the connection after the answer
};

// What keeps a misbehaving client from holding memory or a thread for long.
struct Limits {
  std::size_t maxHeader = 64 * 1024;
  std::size_t maxBody = 1024 * 1024;
  std::chrono::milliseconds idle{30'000};  // a kept-alive connection that brings nothing
  std::chrono::milliseconds body{10'000};  // the rest of a request once it has begun
};

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;
  // The server's threads run on `crew`, which must be stopped before the
  // server goes.
  Server(Crew& crew, Limits limits, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket: an empty host listens on every local
  // address, port 0 lets the system pick. False with a reason on failure.
  bool Listen(const std::string& host, int port, std::string* error);
  // Starts accepting, on a thread of the crew.
  void Start();
  int Port() const { return port_; }

  std::size_t ConnectionsAccepted() const { return accepted_.load(); }
  // Connections not yet closed by either side.
  std::size_t ConnectionsOpen() const { return open_.load(); }

 private:
  void acceptLoop();
  void serve(int fd, const std::string& peer);
  bool answer(int fd, const Response& response) const;

  Crew& crew_;
  Limits limits_;
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0}, open_{0};
};

}  // namespace lumivane::miniserve
