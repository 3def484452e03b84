// Module-internal: HTTP/2 on one connection, on libnghttp2, for a client
// that sends one request at a time. The session only turns bytes into
// frames and back; the connection's owner moves the bytes, also while the
// connection is idle, so that a goodbye from the peer is seen before reuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/response.h"

struct nghttp2_session;

namespace lumivane::platform::http {

class H2Session {
 public:
  H2Session();
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // False when nghttp2 could not set the session up.
  bool Ok() const { return session_ != nullptr; }

  // Queues one request: the pseudo-header fields from the arguments, then
  // `fields` in order, and `body` as DATA when not empty.
  bool Submit(std::string_view method, std::string_view scheme, std::string_view authority,
              std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields,
              std::string body, std::string& error);

  // Hands received bytes to the session; false on a protocol error.
  bool Receive(const unsigned char* data, std::size_t size, std::string& error);

  // Appends what the session wants to send to `out`; false on an error.
  bool Output(std::string& out, std::string& error);

  // Once the final answer's head has arrived: its status, Location, and
  // whether a body follows.
  bool Answered() const { return answered_; }
  int Status() const { return status_; }
  const std::string& Location() const { return location_; }
  bool BodyFollows() const { return bodyFollows_; }
  AnswerHead Answer() const { return {status_, location_, bodyFollows_, Reusable()}; }
  // The stream ended before an answer (reset by the peer, refused, or the
  // session ended under it).
  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  // The peer refused the stream without processing it: REFUSED_STREAM, or a
  // GOAWAY whose last stream id lies below it. Such a request may be sent
  // again on another connection.
  bool Refused() const { return refused_; }
  // False once the peer has said goodbye or the session cannot go on.
  bool Reusable() const;
  // True once the session wants to neither read nor write: a protocol error
  // of the peer ends it this way, after nghttp2 has queued its own GOAWAY.
  bool Ended() const;

 private:
  nghttp2_session* session_ = nullptr;
  std::int32_t stream_ = -1;
  std::string body_;
  std::size_t bodySent_ = 0;
  bool answered_ = false;
  int pendingStatus_ = 0;
  int status_ = 0;
  std::string location_;
  std::string pendingLocation_;
  bool bodyFollows_ = false;
  bool goaway_ = false;
  bool refused_ = false;
  std::string failure_;

  friend struct H2Callbacks;
};

}  // namespace lumivane::platform::http
