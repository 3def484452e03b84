// Outgoing HTTP for the whole process: one client and one connection pool,
// proxies from the environment, redirects followed by our own rules, and the
// request bounded in time. The response body is never read.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace lumivane::platform::http {

struct Request {
  std::string method;       // "PUT", "POST"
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
  // `Put "URL": cause` (the method with only its first letter in capitals).
  std::string error;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request on the calling thread and waits for the outcome.
  virtual Result Do(const Request& request) = 0;
};

// The process-wide client.
Client& Default();

// Replaces the password in a URL's user information by "xxxxx", for logging.
std::string RedactUrl(const std::string& url);

}  // namespace lumivane::platform::http
