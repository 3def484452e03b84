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
  int Get() const { return fd_; }

 private:
  int fd_;
};

miniserve::Response reply(int status, std::string body = "") {
  miniserve::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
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

Simulator::~Simulator() { Stop(); }

bool Simulator::Open(std::string* error) {
  const auto open = [&](const Endpoint& ep, Reply (Simulator::*handler)(const Request&),
                        const char* role) {
    auto server = std::make_unique<miniserve::Server>(
        crew_, miniserve::Limits{}, [this, handler](const Request& req) {
          Reply reply = (this->*handler)(req);
          if (!reply.body.empty()) {
            reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
          }
          return reply;
        });
    if (!server->Listen(ep.host, ep.port, error)) return std::unique_ptr<miniserve::Server>();
    out_(fmt::format("peersim: {} listening on {}", role, hostPort(ep.host, server->Port())));
    return server;
  };
  if (options_.publisher) {
    publisher_ = open(*options_.publisher, &Simulator::onPublisherRequest, "publisher");
    if (!publisher_) return false;
  }
  if (options_.it) {
    it_ = open(*options_.it, &Simulator::onItRequest, "information system");
    if (!it_) return false;
  }
  return true;
}

void Simulator::Start() {
  if (publisher_) {
    publisher_->Start();
    crew_.Spawn([this] { senderLoop(); });
  }
  if (it_) it_->Start();
}

void Simulator::Stop() { crew_.Stop(); }

miniserve::Response Simulator::onPublisherRequest(const Request& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (path != "/subscribe") return reply(404, "only /subscribe is served here\n");
  if (req.method != "POST") return reply(405, "POST /subscribe only\n");
  auto refuse = [&](const std::string& why) {
    out_(fmt::format("peersim: refused subscription from {}: {}", req.peer, why));
    return reply(400, why + "\n");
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
  return reply(200);
}

miniserve::Response Simulator::onItRequest(const Request& req) {
  out_(fmt::format("peersim: IT received {} {} {}", req.method, req.target, printable(req.body)));
  if (req.method != "PUT") return reply(405, "PUT only\n");
  return reply(options_.itStatus);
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
  for (addrinfo* ai = res; ai != nullptr && fd < 0 && !crew_.Stopping(); ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        err = ETIMEDOUT;
        if (crew_.WaitFor(fd, POLLOUT, kConnectTimeout)) {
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
  if (!miniserve::SendAll(fd, request)) {
    *error = fmt::format("send: {}", std::strerror(errno));
    return std::nullopt;
  }
  std::string answer;
  while (answer.find("\r\n") == std::string::npos) {
    if (!crew_.WaitFor(fd, POLLIN, kAnswerTimeout) || !miniserve::RecvSome(fd, answer)) {
      *error = crew_.Stopping() ? "stopped" : "no answer";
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
      if (crew_.WaitForStop(std::chrono::ceil<std::chrono::milliseconds>(next - now))) return;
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
      if (crew_.Stopping()) return;
      std::string error;
      const auto status = post(to, body, &error);
      const std::string url = fmt::format("http://{}/", hostPort(to.host, to.port));
      if (status) {
        out_(fmt::format("peersim: status {} to {}: {}", body, url, *status));
      } else if (!crew_.Stopping()) {
        out_(fmt::format("peersim: status {} to {} failed: {}", body, url, error));
      }
    }
  }
}

}  // namespace lumivane::peersim
