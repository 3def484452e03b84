// The bytes a connection writes: answers with their framing headers, the
// refusals written on the raw connection, and the interim 100 Continue.
// Pure functions of their arguments and the wall clock. Internal to the
// listener.
#pragma once

#include <string>
#include <string_view>

#include "listener/router.h"

namespace lumivane::listener::detail {

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How an answer is framed on this connection.
struct Framing {
  bool head = false;    // the request was HEAD: headers only
  bool close = false;   // the connection closes after this answer
  bool http10 = false;  // an HTTP/1.0 client kept alive must be told so
};

// Writes `answer` into `out` (replacing what it held): status line, the
// handler's headers, Content-Length, Date, Connection when needed, body.
void SerializeAnswer(const Answer& answer, const Framing& framing, std::string& out);

// A refusal on the raw connection: `status` ("400 Bad Request") as status
// line and as plain-text body, always closing.
std::string RawRefusal(std::string_view status);

}  // namespace lumivane::listener::detail
