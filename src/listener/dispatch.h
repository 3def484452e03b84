// What the server does with a request once its header has arrived: the
// header rules (exactly one Host in HTTP/1.1), the router's own answers,
// and the handlers behind the service's routes. The connection carries the
// decision out; only the status intake reads a body. Internal to the
// listener.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "listener/request_parser.h"
#include "listener/router.h"

namespace lumivane::listener::detail {

struct ServerCore;

// How much of a body no handler reads is drained to keep the connection;
// past this it is cheaper for both sides to close.
inline constexpr std::size_t kDrainLimit = 256 * 1024;
// OPTIONS * is answered without a handler; it drops at most this much body.
inline constexpr std::size_t kOptionsDrainLimit = 4096;

struct Decision {
  enum class Kind {
    Refuse,  // answer `refusal` on the raw connection and close
    Answer,  // `answer` is complete; an unread body is drained up to `drainLimit`
    Intake,  // the body goes to the status intake, which answers later
    Failed,  // a handler failed with `failure`: no answer
  };
  Kind kind = Kind::Answer;
  std::string_view refusal;
  Answer answer;
  std::size_t drainLimit = kDrainLimit;
  // A failed write of this answer is worth a debug line (the metrics document).
  bool logWriteFailure = false;
  std::string failure;
};

// `peer` is the client's address, for the status intake's sender check.
Decision Decide(const ServerCore& core, const RequestParser& request,
                const boost::asio::ip::address& peer);

}  // namespace lumivane::listener::detail
