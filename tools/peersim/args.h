// peersim's command line: the roles it plays and where it listens, the
// period and pattern of the publisher's messages, the information system's
// answer, and the usage text that describes them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::peersim {

struct Endpoint {
  std::string host;  // empty: every local address
  int port = 0;      // 0: the system picks one
  bool operator==(const Endpoint&) const = default;
};

struct Options {
  std::optional<Endpoint> publisher;  // play the publisher, listening here
  std::optional<Endpoint> it;         // play the information system, listening here
  std::chrono::milliseconds period{1000};
  int flipEvery = 3;
  std::string text = "peersim";
  int itStatus = 200;
};

// The time between status messages in the common duration form ("1s",
// "250ms", "1.5m", "1m30s"), from 1 ms to a year; fractions of a millisecond
// are dropped.
std::optional<std::chrono::milliseconds> ParsePeriod(std::string_view text);
// "host:port", "[v6addr]:port" or ":port"; the port 0 to 65535.
std::optional<Endpoint> ParseEndpoint(std::string_view text);

struct ParseResult {
  enum class Outcome { Ok, Help, Error } outcome = Outcome::Ok;
  Options options;
  std::string error;
};
// Scans the words after the program name.
ParseResult ParseArgs(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace lumivane::peersim
