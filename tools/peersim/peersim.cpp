/*
 * Runs up to two HTTP listeners and one sending thread, all on a single crew that ends them
 * together. Open must come before Start, which only starts the servers that Open created. The
 * subscription handler adds endpoints to a list under a mutex, and the sender copies that list at
 * each tick and posts the same body to every entry. Handlers and sender both report through the
 * output callback, so it has to cope with calls from several threads.
 */
#include "peersim.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "client.h"
#include "platform/text/hex.h"

namespace lumivane::peersim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 3s;
// The service answers a status message only after its own PUT has ended, which
// it bounds by a few seconds; leave room for that.
constexpr auto kAnswerTimeout = 20s;

miniserve::Response reply(int status, std::string body = "") {
  miniserve::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One line of output per request, whatever the body holds.
std::string printable(std::string_view body) {
  std::string out;
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the control
  // character test and be escaped. A byte of value 7 is written as \x07.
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

}  // namespace

// With flipEvery 3, messages 0 to 2 divide to 0 and give true, 3 to 5 divide to 1 and give false,
// and 6 gives true again. flipEvery must not be zero.
bool SwitchValueAt(long n, int flipEvery) { return (n / flipEvery) % 2 == 0; }

// The serializer escapes quotes and control characters, so the text can hold them without breaking
// the JSON.
std::string StatusBody(bool value, const std::string& text) {
  boost::json::object body;
  body["TravelInformationSwitch"] = value;
  body["ExternalDisplayText"] = text;
  return boost::json::serialize(body);
}

// ---------------------------------------------------------------- Simulator

Simulator::Simulator(Options options, Output out)
    : options_(std::move(options)), out_(std::move(out)) {}

// Also runs after an explicit Stop, as in main, so stopping the crew has to work twice.
Simulator::~Simulator() { Stop(); }

bool Simulator::Open(std::string* error) {
  const auto open = [&](const Endpoint& ep, Reply (Simulator::*handler)(const Request&),
                        const char* role) {
    // The handler keeps a plain pointer to this object, which is one reason the class must not be
    // copied.
    auto server = std::make_unique<miniserve::Server>(
        crew_, miniserve::Limits{}, [this, handler](const Request& req) {
          Reply reply = (this->*handler)(req);
          if (!reply.body.empty()) {
            reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
          }
          return reply;
        });
    // The empty pointer is spelled with its type because both returns of the lambda must deduce
    // the same one.
    if (!server->Listen(ep.host, ep.port, error)) return std::unique_ptr<miniserve::Server>();
    // Prints the port the server reports, not the configured one, which may be 0.
    out_(fmt::format("peersim: {} listening on {}", role,
                     miniserve::HostPort(ep.host, server->Port())));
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
  // Without a question mark find returns npos, and substr then takes the whole target.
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
  // A number written with a fraction, such as 80.0, is parsed as a double and refused too.
  if (p == nullptr || !(p->is_int64() || p->is_uint64())) return refuse("port is not a number");
  const auto port = p->to_number<long long>();
  // Zero is refused here, unlike for a listener, because a message needs a real port to go to.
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
                   miniserve::HostPort(to.host, to.port)));
  return reply(200);
}

miniserve::Response Simulator::onItRequest(const Request& req) {
  // Printed before the method check, so refused requests show up as well.
  out_(fmt::format("peersim: IT received {} {} {}", req.method, req.target, printable(req.body)));
  if (req.method != "PUT") return reply(405, "PUT only\n");
  return reply(options_.itStatus);
}

void Simulator::senderLoop() {
  long sent = 0;
  auto next = Clock::now() + options_.period;
  for (;;) {
    const auto now = Clock::now();
    if (next > now) {
      // Rounding up keeps a remainder of 0.4 ms from becoming a wait of zero and a busy loop.
      if (crew_.WaitForStop(std::chrono::ceil<std::chrono::milliseconds>(next - now))) return;
      if (Clock::now() < next) continue;
    }
    // Missed ticks (a slow subscriber) are dropped, not sent in a burst.
    next += options_.period;
    // With a 1 s period, if the tick due at 10.0 keeps the loop busy until 13.5, the tick of 11.0
    // goes out at once and the next is set to 14.5.
    if (next < Clock::now()) next = Clock::now() + options_.period;
    std::vector<Endpoint> targets;
    {
      std::lock_guard lock(subscribersMu_);
      // Copied so that the lock is not held during the posts, where a slow subscriber would block
      // new subscriptions.
      targets = subscribers_;
    }
    // The counter stays put while nobody listens, so the first message sent is number 0, with the
    // switch true.
    if (targets.empty()) continue;
    // Counts rounds, not posts: every subscriber in a round gets the same value, and a failed post
    // does not shift the pattern.
    const std::string body = StatusBody(SwitchValueAt(sent++, options_.flipEvery), options_.text);
    for (const auto& to : targets) {
      if (crew_.Stopping()) return;
      std::string error;
      const auto status =
          miniserve::Post(crew_, to.host, to.port, body, kConnectTimeout, kAnswerTimeout, &error);
      const std::string url = fmt::format("http://{}/", miniserve::HostPort(to.host, to.port));
      if (status) {
        out_(fmt::format("peersim: status {} to {}: {}", body, url, *status));
      } else if (!crew_.Stopping()) {
        out_(fmt::format("peersim: status {} to {} failed: {}", body, url, error));
      }
    }
  }
}

}  // namespace lumivane::peersim
