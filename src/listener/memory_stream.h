// The byte stream behind Server::ServeBytes and the connection's unit tests:
// it hands out its input, then the end of the stream, and collects what is
// written, so that a whole connection runs without a socket. Completions are
// posted, never run inline, as a socket's would be.
//
// For tests that need a connection caught between two steps it has knobs:
// an input that stays open (a read waits until more is appended or the end
// is given), writes held back until released, and a chosen operation that
// fails. Closing completes a waiting operation with operation_aborted, as
// closing a socket does. Internal to the listener; one thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane::listener::detail {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  MemoryStream(executor_type ex, std::string_view input) : ex_(std::move(ex)), input_(input) {}
  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    read_.buffers.assign(boost::asio::buffer_sequence_begin(buffers),
                         boost::asio::buffer_sequence_end(buffers));
    read_.complete = completion(std::forward<Handler>(handler));
    if (failsNow()) return finish(read_, fail_.ec, 0);
    serveRead();
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    write_.buffers.assign(boost::asio::buffer_sequence_begin(buffers),
                          boost::asio::buffer_sequence_end(buffers));
    write_.complete = completion(std::forward<Handler>(handler));
    if (failsNow()) return finish(write_, fail_.ec, 0);
    serveWrite();
  }

  void ShutdownSend() { writeShut_ = true; }
  void Close() {
    closed_ = true;
    if (read_.complete) finish(read_, boost::asio::error::operation_aborted, 0);
    if (write_.complete) finish(write_, boost::asio::error::operation_aborted, 0);
  }

  const std::string& Output() const { return output_; }
  bool SendShut() const { return writeShut_; }
  bool Closed() const { return closed_; }

  // Knobs for tests.

  // Once the input is used up, reads wait for append or end instead of
  // seeing the end of the stream.
  void KeepOpen() { open_ = true; }
  void Append(std::string_view more) {
    input_.append(more);
    serveRead();
  }
  void End() {
    open_ = false;
    serveRead();
  }
  // Writes wait, their bytes not taken, until ReleaseWrites.
  void HoldWrites() { holdWrites_ = true; }
  void ReleaseWrites() {
    holdWrites_ = false;
    serveWrite();
  }
  bool WriteWaiting() const { return static_cast<bool>(write_.complete); }
  // The n-th read or write from now (1 is the next) completes with `ec`
  // and no bytes.
  void FailOperation(std::size_t n, error_code ec) { fail_ = {.countdown = n, .ec = ec}; }

 private:
  template <class Buffer>
  struct Operation {
    std::vector<Buffer> buffers;
    std::function<void(error_code, std::size_t)> complete;  // empty: none waits
  };
  struct Failure {
    std::size_t countdown = 0;  // 0: no failure planned
    error_code ec;
  };

  // Completion handlers may be move-only; the stored function shares one.
  template <class Handler>
  std::function<void(error_code, std::size_t)> completion(Handler&& handler) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    return [ex = ex_, h](error_code ec, std::size_t n) {
      boost::asio::post(ex, [h, ec, n]() mutable { (*h)(ec, n); });
    };
  }

  bool failsNow() {
    if (fail_.countdown == 0) return false;
    return --fail_.countdown == 0;
  }

  template <class Buffer>
  static void finish(Operation<Buffer>& op, error_code ec, std::size_t n) {
    auto complete = std::move(op.complete);
    op.complete = nullptr;
    op.buffers.clear();
    complete(ec, n);
  }

  void serveRead() {
    namespace asio = boost::asio;
    if (!read_.complete) return;
    if (closed_) return finish(read_, asio::error::operation_aborted, 0);
    const std::size_t n =
        asio::buffer_copy(read_.buffers, asio::buffer(input_.data() + pos_, input_.size() - pos_));
    pos_ += n;
    if (n > 0 || asio::buffer_size(read_.buffers) == 0) return finish(read_, {}, n);
    if (!open_) finish(read_, asio::error::eof, 0);
  }

  void serveWrite() {
    namespace asio = boost::asio;
    if (!write_.complete) return;
    if (closed_ || writeShut_) return finish(write_, asio::error::broken_pipe, 0);
    if (holdWrites_) return;
    const std::size_t n = asio::buffer_size(write_.buffers);
    const std::size_t old = output_.size();
    output_.resize(old + n);
    asio::buffer_copy(asio::buffer(output_.data() + old, n), write_.buffers);
    finish(write_, {}, n);
  }

  executor_type ex_;
  std::string input_;
  std::size_t pos_ = 0;
  std::string output_;
  Operation<boost::asio::mutable_buffer> read_;
  Operation<boost::asio::const_buffer> write_;
  Failure fail_;
  bool open_ = false;
  bool holdWrites_ = false;
  bool closed_ = false;
  bool writeShut_ = false;
};

}  // namespace lumivane::listener::detail
