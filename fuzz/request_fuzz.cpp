// Any bytes a client might send on one connection, through the server's
// whole request path (framing, routing, handlers, intake) with fake peers in
// place of the forwarder and the metric. What the server writes back is a
// run of well-formed answers, nothing follows an answer that closes the
// connection, no header line is broken by a stray CR or LF, and every
// forwarded switch value is also recorded and stored.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "listener/server.h"
#include "logging/format.h"
#include "logging/logger_core.h"
#include "logging/output.h"

namespace {

using namespace std::chrono_literals;
using lumivane::listener::Deps;
using lumivane::listener::Server;
using lumivane::listener::ServerOptions;

std::atomic<long> informs{0}, touches{0}, updates{0};
std::atomic<bool> metric{false};

Server& server() {
  static Server* s = [] {
    ServerOptions o;
    // Small enough that the fuzzer reaches the header limit; the time-outs
    // only bound a unit that would otherwise wait.
    o.headerLimit = 2048;
    o.readTimeout = o.writeTimeout = o.idleTimeout = 2s;
    o.errorLog = [](std::string_view) {};
    Deps sv;
    sv.inform = [](bool, std::function<void()> done) {
      ++informs;
      done();
    };
    sv.touch = [] { ++touches; };
    sv.updateTDD = [](bool v) {
      ++updates;
      metric = v;
    };
    sv.metric = [] { return metric.load(); };
    sv.senderAllowed = [](const boost::asio::ip::address&) { return true; };
    // ServeBytes drives a loop of its own; nobody runs this one, which lives
    // as long as the server.
    return new Server(*new boost::asio::io_context, std::move(o), std::move(sv));
  }();
  return *s;
}

bool digits3(std::string_view s) {
  return s.size() >= 3 && s[0] >= '1' && s[0] <= '5' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' &&
         s[2] <= '9';
}

// Walks the answers in `out`; aborts on anything malformed.
void checkAnswers(std::string_view out) {
  constexpr std::string_view kStatus = "HTTP/1.1 ";
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::string_view rest = out.substr(pos);
    if (!rest.starts_with(kStatus) || !digits3(rest.substr(kStatus.size()))) std::abort();
    const std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    const std::string_view head = rest.substr(0, end + 2);
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) std::abort();
      if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) std::abort();
    }
    const int status = (rest[9] - '0') * 100 + (rest[10] - '0') * 10 + (rest[11] - '0');
    const bool closes = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    const std::size_t after = pos + end + 4;
    const std::size_t cl = head.find("\r\nContent-Length: ");
    if (status == 100) {
      pos = after;
      continue;
    }
    if (cl == std::string_view::npos) {
      // A raw refusal: its body runs to the end of the connection.
      if (!closes) std::abort();
      return;
    }
    const std::size_t length = std::strtoull(head.data() + cl + 18, nullptr, 10);
    const auto nextIsAnswer = [&](std::size_t at) {
      return at == out.size() || (at < out.size() && out.substr(at).starts_with(kStatus));
    };
    if (after + length <= out.size() && nextIsAnswer(after + length)) {
      pos = after + length;
    } else if (nextIsAnswer(after)) {
      pos = after;  // the answer to HEAD: headers only
    } else {
      std::abort();
    }
    if (closes && pos != out.size()) std::abort();
  }
}

}  // namespace

// Every level stays on, so each input's log lines are still formatted, but
// they go nowhere: no sink, and the logger's own output discards.
bool quietLogger() {
  using namespace lumivane::logging;
  Global().Replace(
      {Level::Trace, std::make_shared<DiscardOutput>(), std::make_shared<TextLineFormat>(), {}});
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  [[maybe_unused]] static const bool quiet = quietLogger();
  const long i0 = informs, t0 = touches, u0 = updates;
  static const auto peer = boost::asio::ip::make_address("127.0.0.1");
  const std::string out =
      s.ServeBytes(std::string_view(reinterpret_cast<const char*>(data), size), peer);
  checkAnswers(out);
  const long i = informs - i0, t = touches - t0, u = updates - u0;
  if (i != t || i != u) std::abort();
  return 0;
}
