// Outgoing HTTP for the whole process: one client and one connection pool,
// proxies from the environment, redirects followed by our own rules, and the
// request bounded in time. The response body is never read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lumivane::platform::http {

struct Request {
  std::string method;  // "PUT", "POST"
  std::string url;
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

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request on the calling thread and waits for the outcome.
  // Safe to call from several threads at once.
  virtual Result Do(const Request& request) = 0;
};

// The proxy variables as the environment gave them; each one holds the
// upper-case variable when it is set and not empty, else the lower-case one.
struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  static ProxyEnv FromEnvironment();
};

// Which proxy one request goes through.
struct ProxyChoice {
  std::string proxy;  // normalised proxy URL; empty: connect directly
  std::string error;  // set when the proxy variable cannot be used
};

// The choice for a request to scheme://host:port ("http"/"https"; `host`
// lower case, an IPv6 address without brackets; `port` never empty).
// Loopback addresses and "localhost" always go direct.
ProxyChoice ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                        std::string_view port);

struct ClientOptions {
  ProxyEnv proxies;
  std::string userAgent = "lumivane/0.1";
  std::chrono::milliseconds connectTimeout{30'000};  // name resolution and connect together
  std::chrono::seconds keepAlive{30};                // TCP keep-alive probe interval
  std::chrono::seconds idleTimeout{90};              // idle connections closed after this
  std::size_t maxIdlePerHost = 2;
  std::size_t maxIdle = 100;
};

// A client of its own, for tests and tools; the service uses Default().
std::unique_ptr<Client> NewClient(ClientOptions options);

// The process-wide client (proxies read from the environment on first use).
// It lives until the process ends.
Client& Default();

// Replaces the password in a URL's user information by "xxxxx", for logging.
std::string RedactUrl(const std::string& url);

}  // namespace lumivane::platform::http
