/*
 * Makes a TCP connection to a named host and sends a single JSON POST over it. Connect resolves
 * the name and tries its addresses on a non-blocking socket, so that the wait for the handshake
 * can be left to the crew. Post then owns the descriptor, writes the request as one string and
 * reads only until the status line is complete. Failures travel upward as -1 or nullopt, with the
 * text in *error.
 */
#include "client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "miniserve.h"

namespace lumivane::miniserve {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// "HTTP/1.1 200 OK": the code sits between the first two blanks.
std::optional<int> statusCode(std::string_view answer) {
  const auto sp = answer.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  // For "HTTP/1.1 200 OK" the blank is at 8 and the text is "200". A shorter answer yields fewer
  // characters, and the range check below turns away a result such as 20.
  const std::string_view text = answer.substr(sp + 1, 3);
  int code = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || code < 100 ||
      code > 999) {
    return std::nullopt;
  }
  return code;
}

}  // namespace

int Connect(const Crew& crew, const std::string& host, int port, std::chrono::milliseconds timeout,
            std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    *error = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  *error = "no address";
  for (addrinfo* ai = res; ai != nullptr && fd < 0 && !crew.Stopping(); ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // Stands if the wait ends without the socket becoming ready; otherwise SO_ERROR overwrites
        // it, with 0 for a completed handshake.
        err = ETIMEDOUT;
        if (crew.WaitFor(fd, POLLOUT, timeout)) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      *error = std::strerror(err);
      ::close(fd);
      // Back to -1, or the loop would end with a closed descriptor instead of trying the next
      // address.
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  // SendAll takes EAGAIN for a failure, so it needs a socket that blocks until there is room.
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<int> Post(const Crew& crew, const std::string& host, int port, std::string_view body,
                        std::chrono::milliseconds connectTimeout,
                        std::chrono::milliseconds answerTimeout, std::string* error) {
  const Fd fd(Connect(crew, host, port, connectTimeout, error));
  if (fd.Get() < 0) return std::nullopt;
  std::string request =
      "POST / HTTP/1.1\r\nHost: " + HostPort(host, port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  request += body;
  if (!SendAll(fd.Get(), request)) {
    *error = std::string("send: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string answer;
  while (answer.find("\r\n") == std::string::npos) {
    if (!crew.WaitFor(fd.Get(), POLLIN, answerTimeout) || !RecvSome(fd.Get(), answer)) {
      *error = crew.Stopping() ? "stopped" : "no answer";
      return std::nullopt;
    }
  }
  const auto code = statusCode(answer);
  if (!code) *error = "malformed answer";
  return code;
}

}  // namespace lumivane::miniserve
