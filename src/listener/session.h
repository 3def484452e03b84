// One connection of the server, from its first byte to its close, written
// once for any byte stream: a TCP socket in service, an in-memory stream
// when a fuzzer or a test drives the request path from a buffer. Everything
// here runs on the stream's executor (the I/O thread); the forward of a
// status message runs without it and reports back through that executor.
// Internal to the listener.
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "listener/handlers.h"
#include "listener/sender_check.h"
#include "listener/server.h"
#include "logging/logger.h"
#include "types/sensor_data.h"

namespace lumivane::listener::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Where body bytes go while the parser frames them.
class BodyReceiver {
 public:
  virtual void onBody(std::string_view bytes) = 0;
  virtual void onBodyEnd() = 0;

 protected:
  ~BodyReceiver() = default;
};

// A request parser that keeps only what routing and framing need and hands
// body bytes on as they come, so no body is ever held whole.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  int hostFields = 0;
  bool expectContinue = false;
  bool unsupportedCoding = false;
  BodyReceiver* receiver = nullptr;

 private:
  void on_request_impl(http::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                     error_code& ec) override {
    if (name == http::field::host) {
      ++hostFields;
    } else if (name == http::field::expect) {
      expectContinue = boost::beast::iequals(trim(value), "100-continue");
    } else if (name == http::field::transfer_encoding) {
      // Only plain chunked framing is understood; anything else would leave
      // the body's end unknown.
      if (!boost::beast::iequals(trim(value), "chunked")) {
        unsupportedCoding = true;
        ec = http::error::bad_transfer_encoding;
      }
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    if (receiver) receiver->onBody({body.data(), body.size()});
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    if (receiver) receiver->onBody({body.data(), body.size()});
    return body.size();
  }
  void on_finish_impl(error_code&) override {
    if (receiver) receiver->onBodyEnd();
  }

  static boost::beast::string_view trim(boost::beast::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
};

// The byte stream behind ServeBytes: hands out `input`, then the end of the
// stream, and collects what is written.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;
  MemoryStream(executor_type ex, std::string_view input) : ex_(std::move(ex)), input_(input) {}
  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    std::size_t n = 0;
    error_code ec;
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
    std::size_t n = 0;
    error_code ec;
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

inline void shutdownSend(asio::ip::tcp::socket& s) {
  error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}
inline void closeStream(asio::ip::tcp::socket& s) {
  error_code ec;
  s.close(ec);
}
inline void shutdownSend(MemoryStream& s) { s.shutdownSend(); }
inline void closeStream(MemoryStream& s) { s.close(); }

// The "Date" value, formatted once a second per thread.
inline std::string_view httpDate() {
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

// Runs `fn`; returns the text of a failure that escaped it, empty if none.
template <class Fn>
std::string guarded(Fn&& fn) {
  try {
    fn();
    return {};
  } catch (const std::exception& e) {
    return e.what()[0] ? e.what() : "exception";
  } catch (...) {
    return "unknown exception";
  }
}

// A live connection as the server's graceful shutdown sees it.
class Tracked {
 public:
  virtual void onShutdown() = 0;

 protected:
  ~Tracked() = default;
  void track(Server* server) {
    server_ = server;
    if (server_) server_->live_.insert(this);
  }
  void untrack() {
    if (!server_) return;
    Server* server = server_;
    server_ = nullptr;
    server->live_.erase(this);
    server->untracked();
  }

 private:
  Server* server_ = nullptr;
};

// What a request's unread body is for.
enum class BodyUse { Discard, Decode };

// How much of a body no handler reads is drained to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
// OPTIONS * drops at most this much.
constexpr std::size_t kOptionsDrainLimit = 4096;
// A closing connection reads on for this long, so that the peer sees the
// last answer rather than a reset.
constexpr std::chrono::milliseconds kLinger{500};
// Reads take small pieces while a header arrives (the buffer doubles when a
// header needs more) and larger ones for a body.
constexpr std::size_t kHeaderChunk = 4 * 1024;
constexpr std::size_t kBodyChunk = 16 * 1024;

template <class Stream>
class Session final : public Tracked,
                      public BodyReceiver,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, asio::ip::address peer, std::string peerText, Server::Core& core,
          Server* server)
      : stream_(std::move(stream)),
        peer_(Normalise(peer)),
        peerText_(std::move(peerText)),
        core_(core),
        readTimer_(stream_.get_executor()),
        writeTimer_(stream_.get_executor()),
        owner_(server) {}

  Stream& stream() { return stream_; }

  void Start() {
    track(owner_);
    newParser();
    phase_ = Phase::Idle;
    // A new connection's first request counts from the accept.
    armRead(core_.options.readTimeout);
    readMore();
  }

  void onShutdown() override {
    if (phase_ == Phase::Idle && !writing_) closeNow();
  }

 private:
  // Idle: no byte of the next request yet. Answering: the body is read and
  // the answer waits for its handler or is being written. Refusing: a raw
  // error answer is on its way, then the connection closes.
  enum class Phase { Idle, Header, Body, Answering, Refusing, Lingering, Closed };

  void newParser() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->eager(false);
    parser_->receiver = this;
    headerBytes_ = 0;
    // A request without a body reports its end while its header is parsed,
    // before onHeader has chosen what the body is for.
    use_ = BodyUse::Discard;
    dispatched_ = false;
    decoder_.reset();
  }

  // --- reading ---------------------------------------------------------

  void readMore() {
    if (reading_ || phase_ == Phase::Closed) return;
    reading_ = true;
    const std::size_t chunk = phase_ == Phase::Body ? kBodyChunk : kHeaderChunk;
    stream_.async_read_some(in_.prepare(chunk),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Lingering) {
      if (ec) return closeNow();
      in_.commit(n);
      in_.consume(in_.size());
      return readMore();
    }
    if (ec) return closeNow();
    in_.commit(n);
    if (phase_ == Phase::Idle) beginRequest();
    const std::string failure = guarded([&] { parse(); });
    if (!failure.empty()) fail(failure);
  }

  void beginRequest() {
    phase_ = Phase::Header;
    if (!firstRequest_) armRead(core_.options.readTimeout);
    firstRequest_ = false;
  }

  void parse() {
    while (phase_ == Phase::Header || phase_ == Phase::Body) {
      if (phase_ == Phase::Header) {
        if (in_.size() == 0) return readMore();
        const std::size_t limit = core_.options.headerLimit;
        const std::size_t budget = limit > headerBytes_ ? limit - headerBytes_ : 1;
        parser_->header_limit(
            static_cast<std::uint32_t>(std::min<std::size_t>(budget, UINT32_MAX)));
        error_code ec;
        const std::size_t used = parser_->put(in_.data(), ec);
        in_.consume(used);
        headerBytes_ += used;
        if (ec == http::error::need_more) return readMore();
        if (ec) return rawError(ec);
        if (!parser_->is_header_done()) return readMore();
        onHeader();
        continue;
      }
      // Body
      if (parser_->is_done()) {
        bodyFinished();
        return;
      }
      if (in_.size() == 0) return readMore();
      error_code ec;
      const std::size_t used = parser_->put(in_.data(), ec);
      in_.consume(used);
      if (ec == http::error::need_more) {
        // Only a chunk header can be incomplete here; bound what it may take.
        if (in_.size() > core_.options.headerLimit) return closeNow();
        return readMore();
      }
      if (ec) {
        // Broken chunked framing.
        if (dispatched_) return closeNow();
        return rawAnswer("400 Bad Request");
      }
      if (overflow_) {
        // More body than is worth draining: answer, then close.
        closeAfter_ = true;
        bodyFinished();
        return;
      }
    }
  }

  // BodyReceiver: called from inside parser_->put.
  void onBody(std::string_view bytes) override {
    if (use_ == BodyUse::Decode) {
      if (!dispatched_) {
        decoder_->Feed(bytes);
        if (decoder_->Done()) dispatchMessage();
      }
      return;
    }
    discarded_ += bytes.size();
    if (discarded_ > drainLimit_) overflow_ = true;
  }

  void onBodyEnd() override {
    if (use_ == BodyUse::Decode && !dispatched_) {
      decoder_->Finish();
      dispatchMessage();
    }
  }

  // The body ended before its framing said it would: the intake sees the
  // end of its input, and its answer goes nowhere.
  void bodyCutShort() {
    if (phase_ == Phase::Body && use_ == BodyUse::Decode && !dispatched_) {
      decoder_->Finish();
      dispatchMessage();
    }
  }

  void bodyFinished() {
    bodyDone_ = true;
    phase_ = Phase::Answering;
    cancelRead();
    maybeWrite();
  }

  // --- one request -------------------------------------------------------

  void onHeader() {
    RequestParser& p = *parser_;
    armWrite(core_.options.writeTimeout);
    isHead_ = p.method == "HEAD";
    http10_ = p.version == 10;
    keepAlive_ = p.keep_alive();
    answer_ = Answer{};
    closeAfter_ = false;
    handlerDone_ = false;
    dispatched_ = false;
    overflow_ = false;
    logWriteFailure_ = false;
    discarded_ = 0;
    use_ = BodyUse::Discard;
    drainLimit_ = kDrainLimit;

    if (p.hostFields > 1 || (p.version == 11 && p.hostFields == 0)) {
      return rawAnswer("400 Bad Request");
    }
    if (p.method == "OPTIONS" && p.target == "*") {
      answer_.status = 200;
      drainLimit_ = kOptionsDrainLimit;
      handlerDone_ = true;
    } else {
      Router::Result r = core_.routes.router.Route(p.method, p.target);
      switch (r.kind) {
        case Router::Result::Kind::BadTarget:
          return rawAnswer("400 Bad Request");
        case Router::Result::Kind::Answer:
          answer_ = std::move(r.answer);
          handlerDone_ = true;
          break;
        case Router::Result::Kind::Handler:
          if (!startHandler(core_.routes.handlers.at(static_cast<std::size_t>(r.route)))) return;
          break;
      }
    }

    if (p.is_done()) {
      // No body at all.
      if (use_ == BodyUse::Decode) {
        decoder_->Finish();
        dispatchMessage();
      }
      return bodyFinished();
    }
    if (use_ == BodyUse::Discard) {
      const auto length = p.content_length();
      if (p.expectContinue || (length && *length > drainLimit_)) {
        // The client waits for a word before sending, or sends more than is
        // worth reading: answer now and close.
        closeAfter_ = true;
        return bodyFinished();
      }
    } else if (p.expectContinue) {
      writeContinue();
    }
    phase_ = Phase::Body;
    p.eager(true);
  }

  // Returns false when the connection is gone.
  bool startHandler(HandlerKind kind) {
    switch (kind) {
      case HandlerKind::Health:
        processHealth(answer_);
        handlerDone_ = true;
        return true;
      case HandlerKind::Metrics: {
        logWriteFailure_ = true;
        const std::string failure = guarded([&] { processMetrics(core_.services, answer_); });
        if (!failure.empty()) {
          fail(failure);
          return false;
        }
        handlerDone_ = true;
        return true;
      }
      case HandlerKind::Message:
        if (!core_.services.senderAllowed || !core_.services.senderAllowed(peer_)) {
          logging::Logf(logging::Level::Error,
                        "Refused status message from {}: not the muc_communicator",
                        peer_.to_string());
          answer_.status = 403;
          handlerDone_ = true;
          return true;
        }
        use_ = BodyUse::Decode;
        decoder_ = std::make_unique<types::SensorDataDecoder>();
        return true;
    }
    return true;
  }

  void dispatchMessage() {
    dispatched_ = true;
    auto ex = stream_.get_executor();
    // The answer always comes back as a posted handler, never from inside
    // the parser that called us: at once for an undecodable body, else once
    // the forward has ended, from whichever thread ended it.
    auto pending = std::make_shared<Answer>();
    std::string failure = guarded([&] {
      processMessage(core_.services, *decoder_, *pending,
                     [self = this->shared_from_this(), ex, pending]() mutable {
                       asio::post(ex, [self = std::move(self), pending] {
                         self->onHandled(std::move(*pending), {});
                       });
                     });
    });
    decoder_.reset();
    if (!failure.empty()) {
      asio::post(ex, [self = this->shared_from_this(), failure = std::move(failure)] {
        self->onHandled(Answer{}, failure);
      });
    }
  }

  void onHandled(Answer answer, const std::string& failure) {
    if (!failure.empty()) return fail(failure);
    if (phase_ == Phase::Closed) return;
    answer_ = std::move(answer);
    handlerDone_ = true;
    maybeWrite();
  }

  // A failure escaped a handler: say so outside the service's log and drop
  // the connection without an answer.
  void fail(const std::string& failure) {
    core_.failure(fmt::format("listener: handler failed for {}: {}", peerText_, failure));
    closeNow();
  }

  // --- writing -----------------------------------------------------------

  void writeContinue() {
    writing_ = true;
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (self->phase_ == Phase::Closed) return;
                        if (ec) return self->closeNow();
                        self->maybeWrite();
                      });
  }

  void maybeWrite() {
    if (phase_ != Phase::Answering || writing_ || !handlerDone_ || !bodyDone_) return;
    closeAfter_ = closeAfter_ || !keepAlive_ || core_.stopping.load();
    serialize();
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                        self->onWritten(ec);
                      });
  }

  void serialize() {
    const unsigned status = answer_.status ? answer_.status : 200;
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out_.clear();
    fmt::format_to(std::back_inserter(out_), "HTTP/1.1 {} {}\r\n", status,
                   std::string_view(reason.data(), reason.size()));
    for (const auto& [name, value] : answer_.headers) {
      out_ += name;
      out_ += ": ";
      out_ += value;
      out_ += "\r\n";
    }
    fmt::format_to(std::back_inserter(out_), "Content-Length: {}\r\nDate: {}\r\n",
                   answer_.body.size(), httpDate());
    if (closeAfter_) {
      out_ += "Connection: close\r\n";
    } else if (http10_) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    if (!isHead_) out_ += answer_.body;
  }

  void onWritten(const error_code& ec) {
    writing_ = false;
    if (ec || phase_ == Phase::Closed) {
      if (ec && logWriteFailure_) {
        logging::Logf(logging::Level::Debug, "Error on socket write {}",
                      writeExpired_ ? std::string("write time-out passed") : ec.message());
      }
      return closeNow();
    }
    cancelWrite();
    if (closeAfter_) return lingerClose();
    // Ready for the next request on this connection.
    newParser();
    if (in_.capacity() > kBodyChunk && in_.size() == 0) in_.shrink_to_fit();
    phase_ = Phase::Idle;
    if (in_.size() > 0) {
      beginRequest();
      const std::string failure = guarded([&] { parse(); });
      if (!failure.empty()) fail(failure);
      return;
    }
    armRead(core_.options.idleTimeout);
    readMore();
  }

  // Answers a request the server cannot take on the raw connection, then closes.
  void rawError(const error_code& ec) {
    if (ec == http::error::header_limit) return rawAnswer("431 Request Header Fields Too Large");
    if (parser_->unsupportedCoding) return rawAnswer("501 Not Implemented");
    rawAnswer("400 Bad Request");
  }

  void rawAnswer(std::string_view status) {
    phase_ = Phase::Refusing;
    cancelRead();
    armWrite(core_.options.writeTimeout);
    out_ = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status, status);
    auto send = [self = this->shared_from_this()] {
      self->writing_ = true;
      asio::async_write(self->stream_, asio::buffer(self->out_),
                        [self](const error_code& ec, std::size_t) {
                          self->writing_ = false;
                          if (ec || self->phase_ == Phase::Closed) return self->closeNow();
                          self->cancelWrite();
                          self->lingerClose();
                        });
    };
    if (writing_) {
      // Only the short continue line can be in flight; close instead of
      // interleaving.
      return closeNow();
    }
    send();
  }

  // --- closing -------------------------------------------------------------

  void lingerClose() {
    phase_ = Phase::Lingering;
    untrack();
    shutdownSend(stream_);
    armRead(std::min<std::chrono::nanoseconds>(kLinger, core_.options.readTimeout));
    readMore();
  }

  void closeNow() {
    if (phase_ == Phase::Closed) return;
    bodyCutShort();
    phase_ = Phase::Closed;
    cancelRead();
    cancelWrite();
    closeStream(stream_);
    untrack();
  }

  // --- time-outs -----------------------------------------------------------

  void armRead(std::chrono::nanoseconds d) {
    const unsigned gen = ++readGen_;
    readTimer_.expires_after(d);
    readTimer_.async_wait([self = this->shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->readGen_) return;
      self->closeNow();
    });
  }
  void cancelRead() {
    ++readGen_;
    readTimer_.cancel();
  }
  void armWrite(std::chrono::nanoseconds d) {
    const unsigned gen = ++writeGen_;
    writeExpired_ = false;
    writeTimer_.expires_after(d);
    writeTimer_.async_wait([self = this->shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->writeGen_) return;
      self->writeExpired_ = true;
      self->closeNow();
    });
  }
  void cancelWrite() {
    ++writeGen_;
    writeTimer_.cancel();
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  Stream stream_;
  asio::ip::address peer_;
  std::string peerText_;
  Server::Core& core_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  Server* owner_;  // null when no server tracks this connection
  boost::beast::flat_buffer in_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Idle;
  unsigned readGen_ = 0;
  unsigned writeGen_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool writeExpired_ = false;
  bool firstRequest_ = true;
  std::size_t headerBytes_ = 0;

  // The request in progress.
  bool isHead_ = false;
  bool http10_ = false;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  bool bodyDone_ = false;
  bool handlerDone_ = false;
  bool dispatched_ = false;
  bool overflow_ = false;
  bool logWriteFailure_ = false;
  BodyUse use_ = BodyUse::Discard;
  std::size_t drainLimit_ = kDrainLimit;
  std::size_t discarded_ = 0;
  std::unique_ptr<types::SensorDataDecoder> decoder_;
  Answer answer_;
  std::string out_;
};

}  // namespace lumivane::listener::detail
