// Outgoing HTTP for the whole process: one client and one connection pool on
// the process's event loop, proxies from the environment, redirects followed
// by our own rules, and every request bounded in time. The response body is
// never read. Requests start asynchronously (Send); a thread that is not the
// event loop's may wait for one (Do).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace lumivane::platform::http {

struct Request {
  std::string method;       // "PUT", "POST"
  std::string url;          // sent as written: no dot-segment removal, no re-encoding
  std::string body;         // sent in one piece with its Content-Length
  std::string contentType;  // e.g. "application/json"
  // Bound on the whole exchange, redirects included; zero means no bound.
  std::chrono::nanoseconds timeout{0};
};

struct Result {
  enum class Outcome {
    Response,  // a response arrived; `status` holds its code
    BadUrl,    // the URL could not be parsed; nothing was sent
    Transport  // no response: resolution, connection, proxy, TLS, scheme, redirects, time-out
  };
  Outcome outcome = Outcome::Transport;
  int status = 0;
  // For BadUrl and Transport: the error text. A transport error reads
  // `Put "URL": cause` (the method with only its first letter in capitals),
  // a parse error `parse "URL": cause`; any password in URL shows as "xxxxx".
  std::string error;
};

using Handler = std::function<void(Result)>;

class Client {
 public:
  virtual ~Client() = default;
  // Starts the request; `done` runs once, on the client's executor, when it
  // has ended, never before Send returns. Safe to call from any thread.
  virtual void Send(Request request, Handler done) = 0;
  // Sends and waits for the outcome. Never call it on the thread that runs
  // the client's executor: that thread would wait for itself.
  virtual Result Do(const Request& request) {
    std::promise<Result> promise;
    auto outcome = promise.get_future();
    Send(request, [&promise](Result r) { promise.set_value(std::move(r)); });
    return outcome.get();
  }
};

// The proxy variables as the environment gave them; each one holds the
// upper-case variable when it is set and not empty, else the lower-case one.
struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  static ProxyEnv FromEnvironment();
};

struct ClientOptions {
  ProxyEnv proxies;
  std::string userAgent = "lumivane/0.1";
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(30);    // resolution and connect
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);  // TLS
  std::chrono::seconds keepAlive{30};                                    // TCP keep-alive probes
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(90);       // idle connections close
  std::size_t maxIdlePerHost = 2;
  std::size_t maxIdle = 100;
  // Load the TLS module and read the trusted roots when the client is made,
  // for a process that knows it will speak https: otherwise the first https
  // request does both on the event loop. Should that fail, the first https
  // request tries again and reports what it meets.
  bool secureAtStart = false;
  // Name servers as "host:port,..." instead of those of /etc/resolv.conf:
  // for tests, which bring their own.
  std::string nameServersForTest;
};

// A client on `executor`. The executor must outlive the client's last
// request.
std::unique_ptr<Client> NewClient(boost::asio::any_io_executor executor, ClientOptions options);

// Replaces the password in a URL's user information by "xxxxx", for logging.
std::string RedactUrl(const std::string& url);

}  // namespace lumivane::platform::http
