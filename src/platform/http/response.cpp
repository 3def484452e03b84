/*
 * Wraps Beast's parser to stop at the end of the final head. Feed builds a fresh parser after each
 * interim answer while `taken_` keeps counting, and copies out what the client needs once the real
 * head is complete. The caller drops the bytes used and offers the rest again.
 */
#include "platform/http/response.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace lumivane::platform::http {

namespace beasthttp = boost::beast::http;

ResponseHead::ResponseHead(bool noBody) : noBody_(noBody) { reset(); }

void ResponseHead::reset() {
  parser_.emplace();
  // Parsing stops behind the head, leaving body bytes with the caller.
  parser_->eager(false);
  parser_->skip(noBody_);
  // The body is never read, so the length it announces is no reason to
  // refuse the answer.
  parser_->body_limit(boost::none);
  // The floor of 1 keeps the unsigned subtraction from wrapping once interim answers have used up
  // kLimit.
  const std::size_t left = kLimit > taken_ ? kLimit - taken_ : 1;
  parser_->header_limit(static_cast<std::uint32_t>(left));
}

std::size_t ResponseHead::Feed(std::string_view data) {
  std::size_t used = 0;
  while (state_ == State::NeedMore && used < data.size()) {
    boost::system::error_code ec;
    const std::size_t n =
        parser_->put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    used += n;
    taken_ += n;
    if (ec == beasthttp::error::need_more) break;
    if (ec) {
      state_ = State::Failed;
      error_ = ec == beasthttp::error::header_limit
                   ? "response header too large"
                   : "malformed HTTP response (" + ec.message() + ")";
      break;
    }
    if (!parser_->is_header_done()) break;
    const auto& head = parser_->get();
    const int status = static_cast<int>(head.result_int());
    if (status < 100) {  // three digits, but no status code
      state_ = State::Failed;
      error_ = "malformed HTTP response (bad status code)";
      break;
    }
    if (status >= 100 && status < 200 && status != 101) {
      // This destroys the parser `head` refers to; the loop goes on with the bytes behind the
      // interim answer.
      reset();  // an interim answer; the real one follows
      continue;
    }
    status_ = status;
    reason_ = std::string(head.reason());
    if (const auto it = head.find(beasthttp::field::location); it != head.end()) {
      location_ = std::string(it->value());
    }
    bodyFollows_ = !parser_->is_done();
    // After a 101 the connection speaks another protocol, so it cannot carry another request.
    keepAlive_ = parser_->keep_alive() && status != 101;
    state_ = State::Done;
  }
  return used;
}

}  // namespace lumivane::platform::http
