// The byte stream behind Server::ServeBytes: it hands out a fixed input,
// then the end of the stream, and collects what is written, so that tests
// and the request fuzzer drive a whole connection without a socket.
// Completions are posted, never run inline, as a socket's would be.
// Internal to the listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace lumivane::listener::detail {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  MemoryStream(executor_type ex, std::string_view input) : ex_(std::move(ex)), input_(input) {}
  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    std::size_t n = 0;
    boost::system::error_code ec;
    if (closed_) {
      ec = asio::error::operation_aborted;
    } else {
      n = asio::buffer_copy(buffers, asio::buffer(input_.data() + pos_, input_.size() - pos_));
      pos_ += n;
      if (n == 0 && asio::buffer_size(buffers) != 0) ec = asio::error::eof;
    }
    asio::post(ex_, [h = std::forward<Handler>(handler), ec, n]() mutable { h(ec, n); });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    std::size_t n = 0;
    boost::system::error_code ec;
    if (closed_ || writeShut_) {
      ec = asio::error::broken_pipe;
    } else {
      n = asio::buffer_size(buffers);
      const std::size_t old = output_.size();
      output_.resize(old + n);
      asio::buffer_copy(asio::buffer(output_.data() + old, n), buffers);
    }
    asio::post(ex_, [h = std::forward<Handler>(handler), ec, n]() mutable { h(ec, n); });
  }

  void shutdownSend() { writeShut_ = true; }
  void close() { closed_ = true; }
  const std::string& output() const { return output_; }

 private:
  executor_type ex_;
  std::string_view input_;
  std::size_t pos_ = 0;
  std::string output_;
  bool closed_ = false;
  bool writeShut_ = false;
};

}  // namespace lumivane::listener::detail
