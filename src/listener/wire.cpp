/*
 * Builds HTTP/1.1 responses in memory: SerializeAnswer replaces the caller's string with a
 * complete answer and takes its Date value from a per-thread cache, while RawRefusal formats a
 * standalone reply without Content-Length, whose end is marked by the connection closing.
 */
#include "listener/wire.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <ctime>
#include <iterator>

namespace lumivane::listener::detail {

namespace http = boost::beast::http;

namespace {

// The "Date" value, formatted once a second per thread.
std::string_view httpDate() {
  // The returned view points into this thread's buffer, so it must be used before a later call on
  // the same thread rewrites the text.
  thread_local std::time_t cached = -1;
  thread_local char text[40] = {};
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return text;
}

}  // namespace

void SerializeAnswer(const Answer& answer, const Framing& framing, std::string& out) {
  // A status of 0 counts as unset and goes out as 200.
  const unsigned status = answer.status ? answer.status : 200;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.clear();
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status,
                 std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : answer.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\nDate: {}\r\n", answer.body.size(),
                 httpDate());
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  // For HEAD, the Content-Length above still gives the size of the body left out here.
  if (!framing.head) out += answer.body;
}

std::string RawRefusal(std::string_view status) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, status);
}

}  // namespace lumivane::listener::detail
