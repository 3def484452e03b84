// Module-internal: reads the head of an HTTP/1.1 response from the bytes a
// connection delivers, and nothing more. Interim answers (1xx but 101) are
// skipped; the body, if the head announces one, is left unread.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::platform::http {

// The head of an answer as the client acts on it, over HTTP/1.1 or HTTP/2.
struct AnswerHead {
  int status = 0;
  std::string location;      // empty when absent
  bool bodyFollows = false;  // a body follows, which nobody will read
  bool keepAlive = false;    // the connection may carry another request
};

class ResponseHead {
 public:
  enum class State { NeedMore, Done, Failed };

  // `noBody`: the answer to a CONNECT, whose 2xx carries no body.
  explicit ResponseHead(bool noBody = false);

  // Takes bytes from the front of `data`; returns how many it used. Bytes
  // of an incomplete head are not used: offer them again with more behind.
  std::size_t Feed(std::string_view data);
  State Now() const { return state_; }

  // Once Done:
  int Status() const { return status_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Location() const { return location_; }  // empty when absent
  // True when a body follows the head (by length, chunks or until the close).
  bool BodyFollows() const { return bodyFollows_; }
  // True when the connection may carry another request after this answer.
  bool KeepAlive() const { return keepAlive_; }
  AnswerHead Answer() const { return {status_, location_, bodyFollows_, keepAlive_}; }
  // Once Failed: why.
  const std::string& Error() const { return error_; }

  // The most a head may take, interim answers included.
  static constexpr std::size_t kLimit = 1 << 20;

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::empty_body>;
  void reset();

  bool noBody_;
  std::optional<Parser> parser_;
  std::size_t taken_ = 0;
  State state_ = State::NeedMore;
  int status_ = 0;
  std::string reason_;
  std::string location_;
  bool bodyFollows_ = false;
  bool keepAlive_ = false;
  std::string error_;
};

}  // namespace lumivane::platform::http
