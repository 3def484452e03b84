// How a connection reads one request: a parser that keeps only what routing
// and framing need and hands body bytes on as they arrive, so no body is
// ever held whole, and the receivers those bytes go to. Internal to the
// listener.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumivane::listener::detail {

// Where a request's body bytes go while the parser frames them. Both calls
// come from inside RequestParser::put.
class BodyReceiver {
 public:
  virtual void OnBody(std::string_view bytes) = 0;
  virtual void OnBodyEnd() = 0;

 protected:
  ~BodyReceiver() = default;
};

// The receiver of a body no handler reads: it counts what it drops, so that
// a connection can tell a body worth draining from one it had better close.
class BodyDrain final : public BodyReceiver {
 public:
  explicit BodyDrain(std::size_t limit) : limit_(limit) {}
  void SetLimit(std::size_t limit) { limit_ = limit; }
  std::size_t Limit() const { return limit_; }
  // More than `limit` bytes have been dropped.
  bool Overflowed() const { return dropped_ > limit_; }

  void OnBody(std::string_view bytes) override { dropped_ += bytes.size(); }
  void OnBodyEnd() override {}

 private:
  std::size_t limit_;
  std::size_t dropped_ = 0;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  int hostFields = 0;
  bool expectContinue = false;
  bool unsupportedCoding = false;
  // Never null while a request is read.
  BodyReceiver* receiver = nullptr;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override;
};

}  // namespace lumivane::listener::detail
