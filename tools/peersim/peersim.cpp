#include "peersim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/flags/flags.h"
#include "platform/text/hex.h"
#include "platform/time/duration.h"

namespace lumivane::peersim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Limits that keep a misbehaving peer from holding memory or a thread for long.
constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr auto kIdleTimeout = 30s;
constexpr auto kBodyTimeout = 10s;
constexpr auto kConnectTimeout = 3s;
// The service answers a status message only after its own PUT has ended, which
// it bounds by a few seconds; leave room for that.
constexpr auto kAnswerTimeout = 20s;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

const char* reason(int status) {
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

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what is there into `into`; false on close or error.
bool recvSome(int fd, std::string& into) {
  char buf[16384];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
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

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// One line of output per request, whatever the body holds.
std::string printable(std::string_view body) {
  std::string out;
  for (unsigned char c : body) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      platform::AppendHex(out, c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || p != s.data() + s.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

std::optional<int> parseInt(std::string_view s, int min, int max) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParsePeriod(std::string_view text) {
  const auto d = platform::ParseDuration(text);
  // Below a millisecond, or beyond a year, is a typing error rather than a wish.
  if (!d || *d < 1ms || *d > 365 * 24h) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint ep;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    ep.host = std::string(text.substr(1, close - 1));
    if (ep.host.empty()) return std::nullopt;
    portText = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ep.host = std::string(text.substr(0, colon));
    if (ep.host.find(':') != std::string::npos) return std::nullopt;  // v6 needs brackets
    portText = text.substr(colon + 1);
  }
  const auto port = parsePort(portText);
  if (!port) return std::nullopt;
  ep.port = *port;
  return ep;
}

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage: {} [flags]\n"
      "Plays the peers of lumivane: the sensor-data publisher and/or the on-board\n"
      "information system.\n"
      "\n"
      "  --publisher-listen HOST:PORT  play the publisher: take POST /subscribe here, then\n"
      "                                POST a status message to each subscriber every period\n"
      "  --it-listen HOST:PORT         play the information system: take PUTs here, print\n"
      "                                each on one line and answer with --it-status\n"
      "  --period DURATION             time between status messages (default 1s; units\n"
      "                                ms, s, m, h)\n"
      "  --flip-every N                flip the switch every N messages (default 3)\n"
      "  --text TEXT                   ExternalDisplayText of the status messages\n"
      "                                (default \"peersim\")\n"
      "  --it-status CODE              status the information system answers (default 200)\n"
      "  -h, --help                    show this text\n"
      "\n"
      "Port 0 picks a free port; the chosen one is printed. Ctrl-C or SIGTERM stops it.\n",
      program);
}

ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult r;
  auto fail = [&r](std::string error) {
    r.outcome = ParseResult::Outcome::Error;
    r.error = std::move(error);
    return r;
  };
  // Every flag takes a value; the usage text above describes them, so the
  // flag set's own descriptions stay empty.
  std::string publisher, it, period, flipEvery, itStatus;
  platform::flags::FlagSet flags("peersim");
  flags.String("publisher-listen", &publisher, "", "");
  flags.String("it-listen", &it, "", "");
  flags.String("period", &period, "", "");
  flags.String("flip-every", &flipEvery, "", "");
  flags.String("text", &r.options.text, r.options.text, "");
  flags.String("it-status", &itStatus, "", "");
  const auto scanned = flags.Parse(args);
  using Fault = platform::flags::FlagSet::Fault;
  switch (scanned.outcome) {
    case platform::flags::FlagSet::Outcome::Help:
      r.outcome = ParseResult::Outcome::Help;
      return r;
    case platform::flags::FlagSet::Outcome::Error:
      if (scanned.fault == Fault::NeedsValue) {
        return fail("flag needs a value: --" +
                    scanned.word.substr(scanned.word.find_first_not_of('-')));
      }
      return fail("unknown flag: " + scanned.word);
    case platform::flags::FlagSet::Outcome::Ok:
      break;
  }
  if (!scanned.rest.empty()) return fail("unexpected argument: " + scanned.rest.front());

  struct EndpointFlag {
    const char* name;
    const std::string& text;
    std::optional<Endpoint>& target;
  };
  for (const EndpointFlag& f : {EndpointFlag{"publisher-listen", publisher, r.options.publisher},
                                EndpointFlag{"it-listen", it, r.options.it}}) {
    if (!flags.IsSet(f.name)) continue;
    auto ep = ParseEndpoint(f.text);
    if (!ep) return fail(fmt::format("--{}: not HOST:PORT: {}", f.name, f.text));
    f.target = *ep;
  }
  if (flags.IsSet("period")) {
    auto d = ParsePeriod(period);
    if (!d) return fail("--period: not a duration such as 500ms or 2s: " + period);
    r.options.period = *d;
  }
  if (flags.IsSet("flip-every")) {
    auto n = parseInt(flipEvery, 1, 1'000'000);
    if (!n) return fail("--flip-every: not a count of at least 1: " + flipEvery);
    r.options.flipEvery = *n;
  }
  if (flags.IsSet("it-status")) {
    auto n = parseInt(itStatus, 100, 599);
    if (!n) return fail("--it-status: not an HTTP status: " + itStatus);
    r.options.itStatus = *n;
  }
  if (!r.options.publisher && !r.options.it) {
    return fail("nothing to play: give --publisher-listen and/or --it-listen");
  }
  return r;
}

bool SwitchValueAt(long n, int flipEvery) { return (n / flipEvery) % 2 == 0; }

std::string StatusBody(bool value, const std::string& text) {
  boost::json::object body;
  body["TravelInformationSwitch"] = value;
  body["ExternalDisplayText"] = text;
  return boost::json::serialize(body);
}

// ---------------------------------------------------------------- Simulator

Simulator::Simulator(Options options, Output out)
    : options_(std::move(options)), out_(std::move(out)) {}

Simulator::~Simulator() {
  Stop();
  for (int fd : {publisherFd_, itFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

namespace {

int listenOn(const Endpoint& ep, int* boundPort, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(ep.port);
  const int rc =
      ::getaddrinfo(ep.host.empty() ? nullptr : ep.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *error = fmt::format("cannot listen on {}: {}", hostPort(ep.host, ep.port), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  int lastErrno = 0;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      lastErrno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    *error = fmt::format("cannot listen on {}: {}", hostPort(ep.host, ep.port),
                         std::strerror(lastErrno));
    return -1;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *boundPort = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                                : reinterpret_cast<sockaddr_in&>(addr).sin_port);
  return fd;
}

}  // namespace

bool Simulator::Open(std::string* error) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    *error = fmt::format("cannot make the stop pipe: {}", std::strerror(errno));
    return false;
  }
  if (options_.publisher) {
    publisherFd_ = listenOn(*options_.publisher, &publisherPort_, error);
    if (publisherFd_ < 0) return false;
    out_(fmt::format("peersim: publisher listening on {}",
                     hostPort(options_.publisher->host, publisherPort_)));
  }
  if (options_.it) {
    itFd_ = listenOn(*options_.it, &itPort_, error);
    if (itFd_ < 0) return false;
    out_(fmt::format("peersim: information system listening on {}",
                     hostPort(options_.it->host, itPort_)));
  }
  return true;
}

bool Simulator::spawn(std::function<void()> fn) {
  std::lock_guard lock(threadsMu_);
  // Checked under the lock: Stop() sets the flag before it collects the threads,
  // so no thread can be added after its last collection.
  if (stopping()) return false;
  // Reap finished connections so that a long run does not pile up threads.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
  return true;
}

void Simulator::Start() {
  started_ = true;
  if (publisherFd_ >= 0) {
    spawn([this] { acceptLoop(publisherFd_, &Simulator::onPublisherRequest); });
    spawn([this] { senderLoop(); });
  }
  if (itFd_ >= 0) spawn([this] { acceptLoop(itFd_, &Simulator::onItRequest); });
}

void Simulator::Stop() {
  if (stopping_.exchange(true)) return;
  if (stopPipe_[1] >= 0) {
    // Never read: the pipe stays readable, so every poll that watches it wakes.
    const char byte = 1;
    while (::write(stopPipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  for (;;) {
    std::vector<Worker> batch;
    {
      std::lock_guard lock(threadsMu_);
      batch.swap(workers_);
    }
    if (batch.empty()) break;
    for (auto& w : batch) w.thread.join();
  }
}

bool Simulator::waitFor(int fd, short events, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (stopping()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stopPipe_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) return false;
    if (r > 0) return true;
  }
}

void Simulator::acceptLoop(int listenFd, Handler handler) {
  while (waitFor(listenFd, POLLIN, std::chrono::hours(24))) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the peer gave up already, or fds ran out for a moment
    if (!spawn(
            [this, fd, peer = peerName(addr), handler] { serveConnection(fd, peer, handler); })) {
      ::close(fd);
      return;
    }
  }
}

void Simulator::serveConnection(int rawFd, std::string peer, Handler handler) {
  Fd fd(rawFd);
  std::string buf;
  auto answer = [&](int status, const std::string& body, bool close) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status,
                                   reason(status), body.size());
    if (!body.empty()) head += "Content-Type: text/plain; charset=utf-8\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    return sendAll(fd.get(), head + body);
  };
  while (!stopping()) {
    std::size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeader) {
        answer(431, "request header too large\n", true);
        return;
      }
      // A kept-alive connection that brings nothing new is closed after a while.
      if (!waitFor(fd.get(), POLLIN, buf.empty() ? kIdleTimeout : kBodyTimeout)) return;
      if (!recvSome(fd.get(), buf)) return;
    }
    Request req;
    req.peer = peer;
    std::string version;
    std::size_t contentLength = 0;
    bool close = false, chunked = false, expectContinue = false, badLength = false;
    {
      const std::string_view head(buf.data(), headerEnd);
      const auto lineEnd = head.find("\r\n");
      const std::string_view requestLine = head.substr(0, lineEnd);
      const auto sp1 = requestLine.find(' ');
      const auto sp2 = requestLine.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) {
        answer(400, "malformed request line\n", true);
        return;
      }
      req.method = std::string(requestLine.substr(0, sp1));
      req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
      version = std::string(requestLine.substr(sp2 + 1));
      close = version != "HTTP/1.1";
      std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(std::string(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "content-length") {
          const auto n = value.find_first_not_of("0123456789");
          badLength = value.empty() || n != std::string::npos || value.size() > 9;
          if (!badLength) contentLength = std::stoul(value);
        } else if (name == "transfer-encoding") {
          chunked = true;
        } else if (name == "connection") {
          const std::string v = lower(value);
          if (v == "close") close = true;
          if (v == "keep-alive") close = false;
        } else if (name == "expect") {
          expectContinue = lower(value) == "100-continue";
        }
      }
    }
    if (badLength) {
      answer(400, "bad Content-Length\n", true);
      return;
    }
    if (chunked) {
      answer(501, "chunked bodies are not supported here\n", true);
      return;
    }
    if (contentLength > kMaxBody) {
      answer(413, "body too large\n", true);
      return;
    }
    const std::size_t bodyStart = headerEnd + 4;
    if (expectContinue && buf.size() < bodyStart + contentLength) {
      if (!sendAll(fd.get(), "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    while (buf.size() < bodyStart + contentLength) {
      if (!waitFor(fd.get(), POLLIN, kBodyTimeout)) return;
      if (!recvSome(fd.get(), buf)) return;
    }
    req.body = buf.substr(bodyStart, contentLength);
    buf.erase(0, bodyStart + contentLength);
    const Reply reply = (this->*handler)(req);
    if (!answer(reply.status, reply.body, close) || close) return;
  }
}

Simulator::Reply Simulator::onPublisherRequest(const Request& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (path != "/subscribe") return {404, "only /subscribe is served here\n"};
  if (req.method != "POST") return {405, "POST /subscribe only\n"};
  auto refuse = [&](const std::string& why) {
    out_(fmt::format("peersim: refused subscription from {}: {}", req.peer, why));
    return Reply{400, why + "\n"};
  };
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(req.body, ec);
  if (ec) return refuse("body is not JSON: " + ec.message());
  const auto* obj = doc.if_object();
  if (obj == nullptr) return refuse("body is not a JSON object");
  Endpoint to;
  if (const auto* a = obj->if_contains("address")) {
    if (!a->is_string()) return refuse("address is not a string");
    to.host = std::string(a->get_string());
  }
  const auto* p = obj->if_contains("port");
  if (p == nullptr || !(p->is_int64() || p->is_uint64())) return refuse("port is not a number");
  const auto port = p->to_number<long long>();
  if (port < 1 || port > 65535) return refuse(fmt::format("port {} is out of range", port));
  to.port = static_cast<int>(port);
  // An empty address means "where I come from".
  if (to.host.empty()) to.host = req.peer;
  {
    std::lock_guard lock(subscribersMu_);
    if (std::find(subscribers_.begin(), subscribers_.end(), to) == subscribers_.end()) {
      subscribers_.push_back(to);
    }
  }
  out_(fmt::format("peersim: subscription from {}: status messages go to http://{}/", req.peer,
                   hostPort(to.host, to.port)));
  return {200, ""};
}

Simulator::Reply Simulator::onItRequest(const Request& req) {
  out_(fmt::format("peersim: IT received {} {} {}", req.method, req.target, printable(req.body)));
  if (req.method != "PUT") return {405, "PUT only\n"};
  return {options_.itStatus, ""};
}

std::optional<int> Simulator::post(const Endpoint& to, const std::string& body,
                                   std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(to.port);
  if (const int rc = ::getaddrinfo(to.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *error = gai_strerror(rc);
    return std::nullopt;
  }
  int fd = -1;
  *error = "no address";
  for (addrinfo* ai = res; ai != nullptr && fd < 0 && !stopping(); ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        err = ETIMEDOUT;
        if (waitFor(fd, POLLOUT, kConnectTimeout)) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      *error = std::strerror(err);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::string request = fmt::format(
      "POST / HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      hostPort(to.host, to.port), body.size(), body);
  if (!sendAll(fd, request)) {
    *error = fmt::format("send: {}", std::strerror(errno));
    return std::nullopt;
  }
  std::string answer;
  while (answer.find("\r\n") == std::string::npos) {
    if (!waitFor(fd, POLLIN, kAnswerTimeout) || !recvSome(fd, answer)) {
      *error = stopping() ? "stopped" : "no answer";
      return std::nullopt;
    }
  }
  // "HTTP/1.1 200 OK": the code sits between the first two blanks.
  const auto sp = answer.find(' ');
  const auto code =
      sp == std::string::npos ? std::nullopt : parseInt(answer.substr(sp + 1, 3), 100, 999);
  if (!code) {
    *error = "malformed answer";
    return std::nullopt;
  }
  return code;
}

void Simulator::senderLoop() {
  long sent = 0;
  auto next = Clock::now() + options_.period;
  for (;;) {
    const auto now = Clock::now();
    if (next > now) {
      pollfd p{stopPipe_[0], POLLIN, 0};
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (r > 0 || stopping()) return;
      if (r < 0 && errno != EINTR) return;
      if (Clock::now() < next) continue;
    }
    // Missed ticks (a slow subscriber) are dropped, not sent in a burst.
    next += options_.period;
    if (next < Clock::now()) next = Clock::now() + options_.period;
    std::vector<Endpoint> targets;
    {
      std::lock_guard lock(subscribersMu_);
      targets = subscribers_;
    }
    if (targets.empty()) continue;
    const std::string body = StatusBody(SwitchValueAt(sent++, options_.flipEvery), options_.text);
    for (const auto& to : targets) {
      if (stopping()) return;
      std::string error;
      const auto status = post(to, body, &error);
      const std::string url = fmt::format("http://{}/", hostPort(to.host, to.port));
      if (status) {
        out_(fmt::format("peersim: status {} to {}: {}", body, url, *status));
      } else if (!stopping()) {
        out_(fmt::format("peersim: status {} to {} failed: {}", body, url, error));
      }
    }
  }
}

}  // namespace lumivane::peersim
