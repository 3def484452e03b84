/*
 * Serves HTTP/1.1 over blocking sockets, one thread per connection. OpenListener makes the socket,
 * acceptLoop hands accepted descriptors to serve, and serve loops over requests: it collects bytes
 * in one buffer until the head ends, lets parseHead fill the Request and the framing, refuses what
 * breaks a limit, gathers the body, calls the handler and writes its Response through answer.
 * Waits go through the crew, so a stop or a time-out ends a connection without an answer.
 */
#include "miniserve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumivane::miniserve {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // and a plain char above 127 can be negative.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

const char* reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string peerName(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, host, sizeof host);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, host,
                sizeof host);
  }
  return host;
}

// The framing of one request head: what the server itself acts on.
struct Head {
  std::size_t contentLength = 0;
  bool close = false, chunked = false, expectContinue = false, badLength = false;
};

// Splits the head (without its blank line) into `req`; false when the
// request line is malformed.
bool parseHead(std::string_view head, Request& req, Head& framing) {
  const auto lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  // First and last blank: "GET /a HTTP/1.1" has them at 3 and 6, which gives the target "/a". A
  // single blank makes both equal and is refused; further ones in between stay in the target.
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(requestLine.substr(sp2 + 1));
  // HTTP/1.1 keeps the connection by default, other versions close it; a Connection header further
  // down can override either.
  framing.close = req.version != "HTTP/1.1";
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value = trim(line.substr(colon + 1));
    const std::string name = lower(line.substr(0, colon));
    if (name == "content-length") {
      // Nine digits at most, so the value cannot exceed 999999999 and stoul can neither overflow
      // nor throw.
      framing.badLength = value.empty() || value.size() > 9 ||
                          value.find_first_not_of("0123456789") != std::string::npos;
      if (!framing.badLength) framing.contentLength = std::stoul(value);
    } else if (name == "transfer-encoding") {
      // Any transfer coding counts, whatever its name, since serve frames bodies by Content-Length
      // alone.
      framing.chunked = true;
    } else if (name == "connection") {
      const std::string v = lower(value);
      if (v == "close") framing.close = true;
      if (v == "keep-alive") framing.close = false;
    } else if (name == "expect") {
      framing.expectContinue = lower(value) == "100-continue";
    }
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::move(value));
  }
  return true;
}

// The Connection header announces what serve does next: it returns after a refusal, because the
// unread rest of the request could otherwise be taken for a new one.
Response refusal(int status, std::string why) {
  Response r;
  r.status = status;
  r.body = std::move(why);
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  return r;
}

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return "";
}

bool RecvSome(int fd, std::string& into) {
  char buf[16384];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string HostPort(const std::string& host, int port) {
  const std::string p = std::to_string(port);
  return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---------------------------------------------------------------- Server

Server::Server(Crew& crew, Limits limits, Handler handler)
    : crew_(crew), limits_(limits), handler_(std::move(handler)) {}

Server::~Server() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

int OpenListener(const std::string& host, int& port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    *error = "cannot listen on " + HostPort(host, port) + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Kept aside because close and freeaddrinfo may change errno before the message is built.
  int lastErrno = 0;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      lastErrno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    *error = "cannot listen on " + HostPort(host, port) + ": " + std::strerror(lastErrno);
    return -1;
  }
  // When port 0 was asked for, bind has chosen the number by now, and only the socket knows it.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(addr).sin_port);
  return fd;
}

bool Server::Listen(const std::string& host, int port, std::string* error) {
  const int fd = OpenListener(host, port, error);
  if (fd < 0) return false;
  // OpenListener has replaced a 0 in this local copy by the real port, which Port() then returns.
  port_ = port;
  listenFd_ = fd;
  return true;
}

void Server::Start() {
  if (listenFd_ >= 0) crew_.Spawn([this] { acceptLoop(); });
}

void Server::acceptLoop() {
  while (crew_.WaitFor(listenFd_, POLLIN, std::chrono::hours(24))) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the peer gave up already, or fds ran out for a moment
    // Counted before the thread exists, so that its --open_ cannot run first and wrap the unsigned
    // count.
    ++accepted_;
    ++open_;
    // The thread owns fd from here and closes it when serve returns. If the crew has stopped, the
    // lambda never runs, and the branch below must close fd and undo the count.
    if (!crew_.Spawn([this, fd, peer = peerName(addr)] {
          serve(fd, peer);
          ::close(fd);
          --open_;
        })) {
      ::close(fd);
      --open_;
      return;
    }
  }
}

bool Server::answer(int fd, const Response& response) const {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    (response.reason.empty() ? reasonFor(response.status) : response.reason) +
                    "\r\n";
  for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
  // Without a length the client could not tell where the body ends on a connection kept open.
  if (HeaderValue(response.headers, "Content-Length").empty()) {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += response.body;
  return SendAll(fd, out);
}

void Server::serve(int fd, const std::string& peer) {
  // Lives across requests: bytes read past the end of one request are the start of the next.
  std::string buf;
  while (!crew_.Stopping()) {
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > limits_.maxHeader) {
        answer(fd, refusal(431, "request header too large\n"));
        return;
      }
      // With nothing buffered the client is between requests and gets the idle limit; once a byte
      // is in, the body limit applies to each wait.
      if (!crew_.WaitFor(fd, POLLIN, buf.empty() ? limits_.idle : limits_.body)) return;
      if (!RecvSome(fd, buf)) return;
    }
    Request req;
    req.peer = peer;
    Head framing;
    if (!parseHead(std::string_view(buf.data(), headEnd), req, framing)) {
      answer(fd, refusal(400, "malformed request line\n"));
      return;
    }
    if (framing.badLength) {
      answer(fd, refusal(400, "bad Content-Length\n"));
      return;
    }
    if (framing.chunked) {
      answer(fd, refusal(501, "chunked bodies are not supported here\n"));
      return;
    }
    // Comes before the 100 Continue, so that a client asking first is not told to send a body that
    // will be refused.
    if (framing.contentLength > limits_.maxBody) {
      answer(fd, refusal(413, "body too large\n"));
      return;
    }
    // Past the four characters that end the head. With "POST / HTTP/1.1", "Content-Length: 5" and
    // the body "hello", headEnd is 34, the body starts at 38 and the request ends at 43.
    const std::size_t bodyStart = headEnd + 4;
    // A client whose body is already here is not waiting for the interim answer, so it is left
    // out.
    if (framing.expectContinue && buf.size() < bodyStart + framing.contentLength &&
        !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    while (buf.size() < bodyStart + framing.contentLength) {
      if (!crew_.WaitFor(fd, POLLIN, limits_.body)) return;
      if (!RecvSome(fd, buf)) return;
    }
    req.body = buf.substr(bodyStart, framing.contentLength);
    buf.erase(0, bodyStart + framing.contentLength);

    // Connection threads call this one handler concurrently, so it must guard the state it shares.
    Response response = handler_(req);
    if (!response.answer) return;
    if (framing.close && HeaderValue(response.headers, "Connection").empty()) {
      response.headers.emplace_back("Connection", "close");
    }
    if (!answer(fd, response) || framing.close || response.close) return;
  }
}

}  // namespace lumivane::miniserve
