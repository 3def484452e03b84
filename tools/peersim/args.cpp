/*
 * Turns the words of a command line into options in two passes. The flag set first stores the
 * values as raw text in local strings. The ones that were given are then checked and converted, so
 * an absent flag leaves the default from the options type in place. The small parsers report bad
 * text as an empty optional, and the first failure ends the parse with a message naming the flag.
 */
#include "args.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/flags/flags.h"
#include "platform/time/duration.h"

namespace lumivane::peersim {

namespace {

using namespace std::chrono_literals;

// Five characters are enough for 65535 and too few to overflow an int, so "00080" reads as 80
// while "000080" is refused.
std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // Parsing stops at the first non-digit without an error, so only the end pointer catches "80x".
  // A minus sign is accepted by from_chars, hence the lower bound.
  if (ec != std::errc() || p != s.data() + s.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Both bounds are inclusive. A number too large for int comes back as an error code, not as a
// wrapped value.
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
  // The cast truncates, so 1.9 ms becomes 1 ms. The lower bound was checked before it, so the
  // result is never zero, which would leave the sender loop without a pause.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

// For "[::1]:80" the closing bracket is at index 4, the host is the three characters from index 1
// and the port text starts at index 6.
std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint ep;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length test has to come before the index, since the bracket may be the last character.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    ep.host = std::string(text.substr(1, close - 1));
    // Empty brackets are refused, although a bare ":80" is accepted with an empty host.
    if (ep.host.empty()) return std::nullopt;
    portText = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:80" into host "::1", which the colon check below then
    // refuses.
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
  // Returns a copy of the result, including options already converted, so a caller must look at
  // the outcome before using them.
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
  // The only flag stored straight into the options, because its text needs no conversion.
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

  // Holds references to the raw text and to the option it fills, so one loop serves both
  // listeners.
  struct EndpointFlag {
    const char* name;
    const std::string& text;
    std::optional<Endpoint>& target;
  };
  for (const EndpointFlag& f : {EndpointFlag{"publisher-listen", publisher, r.options.publisher},
                                EndpointFlag{"it-listen", it, r.options.it}}) {
    // Asks whether the flag was given, not whether its text is empty, so an empty value is an
    // error and not a silently missing role.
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
    // The minimum of 1 matters beyond the message: SwitchValueAt divides by this number.
    auto n = parseInt(flipEvery, 1, 1'000'000);
    if (!n) return fail("--flip-every: not a count of at least 1: " + flipEvery);
    r.options.flipEvery = *n;
  }
  if (flags.IsSet("it-status")) {
    auto n = parseInt(itStatus, 100, 599);
    if (!n) return fail("--it-status: not an HTTP status: " + itStatus);
    r.options.itStatus = *n;
  }
  // Checked last, so a malformed address is reported as such and not as a missing role.
  if (!r.options.publisher && !r.options.it) {
    return fail("nothing to play: give --publisher-listen and/or --it-listen");
  }
  return r;
}

}  // namespace lumivane::peersim
