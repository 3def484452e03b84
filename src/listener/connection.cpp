#include "listener/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <type_traits>

#include "listener/dispatch.h"
#include "listener/sender_check.h"
#include "listener/wire.h"
#include "logging/logger.h"

namespace lumivane::listener::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// A closing connection reads on for this long, so that the peer sees the
// last answer rather than a reset.
constexpr std::chrono::milliseconds kLinger{500};
// Reads take small pieces while a header arrives (the buffer doubles when a
// header needs more) and larger ones for a body.
constexpr std::size_t kHeaderChunk = 4 * 1024;
constexpr std::size_t kBodyChunk = 16 * 1024;

void shutdownSend(asio::ip::tcp::socket& s) {
  error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}
void closeStream(asio::ip::tcp::socket& s) {
  error_code ec;
  s.close(ec);
}
void shutdownSend(MemoryStream& s) { s.ShutdownSend(); }
void closeStream(MemoryStream& s) { s.Close(); }

// A socket can take an answer at once; the memory stream always goes
// through its asynchronous write.
template <class Stream>
constexpr bool kWritesAtOnce = std::is_same_v<Stream, asio::ip::tcp::socket>;

}  // namespace

template <class Stream>
Connection<Stream>::Connection(Stream stream, asio::ip::address peer, std::string peerText,
                               ServerCore& core, LiveConnections* live)
    : Tracked(live),
      stream_(std::move(stream)),
      peer_(Normalise(peer)),
      peerText_(std::move(peerText)),
      core_(core),
      readDeadline_(stream_.get_executor()),
      writeDeadline_(stream_.get_executor()) {}

template <class Stream>
void Connection<Stream>::Start() {
  if constexpr (kWritesAtOnce<Stream>) {
    // Asynchronous operations set the same mode on their first use; set
    // here, it also lets an answer be written without waiting.
    error_code ec;
    stream_.non_blocking(true, ec);
  }
  track();
  enter(Phase::Idle);
}

template <class Stream>
void Connection<Stream>::OnShutdown() {
  if (phase_ == Phase::Idle && !writing_) close(Reason::ShuttingDown);
}

template <class Stream>
Intake::Answered Connection<Stream>::AnswerLater() {
  // Holds the connection weakly: an answer may wait a long time behind a
  // hung forward, and a connection that its write time-out closed meanwhile
  // is freed at once. Until then its armed write deadline keeps it alive.
  // The answer still counts as work on the loop, so a loop that runs until
  // its work is done (ServeBytes) outlives a forward that ends late.
  //
  // An answer given on the loop's thread from outside this connection (the
  // forward's end) is taken in the same turn: a handler of its own would
  // cost the loop one more poll per status message. One given from inside
  // the connection's own parsing (a value held back at once), or from
  // another thread, comes through a handler of its own.
  auto ex = asio::prefer(stream_.get_executor(), asio::execution::outstanding_work.tracked);
  return [weak = this->weak_from_this(), ex = std::move(ex)](Answer answer, std::string failure) {
    asio::dispatch(ex, [weak, ex, answer = std::move(answer),
                        failure = std::move(failure)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      if (self->inside_ == 0) return self->onHandled(std::move(answer), failure, true);
      asio::post(ex, [weak, answer = std::move(answer), failure = std::move(failure)]() mutable {
        if (auto later = weak.lock()) later->onHandled(std::move(answer), failure);
      });
    });
  };
}

template <class Stream>
void Connection<Stream>::enter(Phase next) {
  if (phase_ == Phase::Closed) return;
  switch (next) {
    case Phase::Idle:
      phase_ = Phase::Idle;
      nextRequest();
      // A stop that began while this connection was busy (reading, waiting
      // for its handler, writing) finds it here, whatever the last answer
      // promised: that answer is out, so it goes as an answered one does.
      if (core_.stopping.load()) {
        return close(firstRequest_ ? Reason::ShuttingDown : Reason::Answered);
      }
      if (in_.size() > 0) return resume();  // a request sent ahead
      if (in_.capacity() > kBodyChunk) in_.shrink_to_fit();
      // A new connection's first request counts from the accept.
      armRead(firstRequest_ ? core_.options.readTimeout : core_.options.idleTimeout);
      return readMore();
    case Phase::Header:
      phase_ = Phase::Header;
      if (!firstRequest_) armRead(core_.options.readTimeout);
      firstRequest_ = false;
      return;
    case Phase::Body:
      phase_ = Phase::Body;
      request_->parser.eager(true);
      return;
    case Phase::Answering:
      phase_ = Phase::Answering;
      readDeadline_.Cancel();
      return maybeWrite();
    case Phase::Refusing:
      phase_ = Phase::Refusing;
      readDeadline_.Cancel();
      armWrite(core_.options.writeTimeout);
      return;
    case Phase::Lingering:
      // Stop sending and read on briefly, so that the peer sees the last
      // answer rather than a reset. A graceful stop no longer waits for it.
      phase_ = Phase::Lingering;
      untrack();
      shutdownSend(stream_);
      armRead(std::min<std::chrono::nanoseconds>(kLinger, core_.options.readTimeout));
      return readMore();
    case Phase::Closed:
      // A body cut short still reaches the intake's end.
      if (phase_ == Phase::Body && request_->intake) {
        ++inside_;
        request_->intake->OnBodyCut();
        --inside_;
      }
      phase_ = Phase::Closed;
      readDeadline_.Cancel();
      writeDeadline_.Cancel();
      closeStream(stream_);
      untrack();
      return;
  }
}

template <class Stream>
void Connection<Stream>::nextRequest() {
  request_.emplace();
  RequestParser& p = request_->parser;
  p.body_limit(boost::none);
  p.eager(false);
  // A request without a body reports its end while its header is parsed,
  // before onHeader has chosen what the body is for: the drain takes it.
  request_->drain.SetLimit(kDrainLimit);
  p.receiver = &request_->drain;
}

// --- reading -----------------------------------------------------------------

template <class Stream>
void Connection<Stream>::readMore() {
  if (reading_ || phase_ == Phase::Closed) return;
  reading_ = true;
  const std::size_t chunk = phase_ == Phase::Body ? kBodyChunk : kHeaderChunk;
  stream_.async_read_some(in_.prepare(chunk),
                          [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                            self->onRead(ec, n);
                          });
}

template <class Stream>
void Connection<Stream>::onRead(const error_code& ec, std::size_t n) {
  reading_ = false;
  if (phase_ == Phase::Closed) return;
  if (ec) return close(Reason::PeerGone);
  in_.commit(n);
  if (phase_ == Phase::Lingering) {
    in_.consume(in_.size());
    return readMore();
  }
  resume();
}

// Bytes are at hand: a request begins with the first of them, and the
// parser takes them. Handlers run inside, so a failure is caught here.
template <class Stream>
void Connection<Stream>::resume() {
  if (phase_ == Phase::Idle) enter(Phase::Header);
  ++inside_;
  const std::string failure = Guarded([&] { parse(); });
  --inside_;
  if (!failure.empty()) close(Reason::HandlerFailed, failure);
}

// Feeds what has been read to the parser until it needs more bytes, the
// request is complete or the connection is on its way out.
template <class Stream>
void Connection<Stream>::parse() {
  for (;;) {
    if (phase_ == Phase::Header) {
      if (!parseHeader()) return;
    } else if (phase_ == Phase::Body) {
      if (!parseBody()) return;
    } else {
      return;
    }
  }
}

// Returns true when the header is complete and parsing goes on.
template <class Stream>
bool Connection<Stream>::parseHeader() {
  Request& r = *request_;
  if (in_.size() == 0) {
    readMore();
    return false;
  }
  // The limit counts the whole header however many reads brought it: each
  // put gets what is left of it, and 1 once that is spent, so that the
  // bytes still to come are measured against a limit they already exceed
  // and the parser reports header_limit (431).
  const std::size_t limit = core_.options.headerLimit;
  const std::size_t budget = limit > r.headerBytes ? limit - r.headerBytes : 1;
  r.parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(budget, UINT32_MAX)));
  error_code ec;
  const std::size_t used = r.parser.put(in_.data(), ec);
  in_.consume(used);
  r.headerBytes += used;
  if (ec == http::error::need_more || (!ec && !r.parser.is_header_done())) {
    readMore();
    return false;
  }
  if (ec == http::error::header_limit) {
    refuse("431 Request Header Fields Too Large");
  } else if (ec) {
    refuse(r.parser.unsupportedCoding ? "501 Not Implemented" : "400 Bad Request");
  } else {
    onHeader();
  }
  return !ec;
}

// Returns true while parsing goes on.
template <class Stream>
bool Connection<Stream>::parseBody() {
  Request& r = *request_;
  if (r.parser.is_done()) {
    enter(Phase::Answering);
    return false;
  }
  if (in_.size() == 0) {
    readMore();
    return false;
  }
  error_code ec;
  const std::size_t used = r.parser.put(in_.data(), ec);
  in_.consume(used);
  if (ec == http::error::need_more) {
    // Only a chunk header can be incomplete here; bound what it may take.
    if (in_.size() > core_.options.headerLimit) {
      close(Reason::BadFraming);
    } else {
      readMore();
    }
    return false;
  }
  if (ec) {
    // Broken chunked framing. Once the intake has its value, its answer is
    // promised and cannot be replaced by a refusal.
    if (r.intake && r.intake->Dispatched()) {
      close(Reason::BadFraming);
    } else {
      refuse("400 Bad Request");
    }
    return false;
  }
  if (r.drain.Overflowed()) {
    // More body than is worth draining: answer, then close.
    r.closeAfter = true;
    enter(Phase::Answering);
    return false;
  }
  return true;
}

template <class Stream>
void Connection<Stream>::onHeader() {
  Request& r = *request_;
  armWrite(core_.options.writeTimeout);
  r.isHead = r.parser.method == "HEAD";
  r.http10 = r.parser.version == 10;
  r.keepAlive = r.parser.keep_alive();
  Decision d = Decide(core_, r.parser, peer_);
  switch (d.kind) {
    case Decision::Kind::Refuse:
      return refuse(d.refusal);
    case Decision::Kind::Failed:
      return close(Reason::HandlerFailed, d.failure);
    case Decision::Kind::Answer:
      r.answer = std::move(d.answer);
      r.handlerDone = true;
      r.drain.SetLimit(d.drainLimit);
      r.logWriteFailure = d.logWriteFailure;
      break;
    case Decision::Kind::Intake:
      r.intake = std::make_unique<Intake>(core_.deps, *this);
      r.parser.receiver = r.intake.get();
      break;
  }
  startBody();
}

template <class Stream>
void Connection<Stream>::startBody() {
  Request& r = *request_;
  if (r.parser.is_done()) {
    // No body at all; the intake reads it as empty.
    if (r.intake) r.intake->OnBodyEnd();
    return enter(Phase::Answering);
  }
  if (!r.intake) {
    const auto length = r.parser.content_length();
    if (r.parser.expectContinue || (length && *length > r.drain.Limit())) {
      // The client waits for a word before sending, or sends more than is
      // worth reading: answer now and close.
      r.closeAfter = true;
      return enter(Phase::Answering);
    }
  } else if (r.parser.expectContinue) {
    writeContinue();
  }
  enter(Phase::Body);
}

template <class Stream>
void Connection<Stream>::onHandled(Answer answer, const std::string& failure, bool atOnce) {
  if (!failure.empty()) return close(Reason::HandlerFailed, failure);
  if (phase_ == Phase::Closed) return;
  request_->answer = std::move(answer);
  request_->handlerDone = true;
  maybeWrite(atOnce);
}

// --- writing -----------------------------------------------------------------

template <class Stream>
void Connection<Stream>::writeContinue() {
  writing_ = true;
  asio::async_write(stream_, asio::buffer(kContinue),
                    [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                      self->writing_ = false;
                      if (self->phase_ == Phase::Closed) return;
                      if (ec) return self->close(Reason::PeerGone);
                      self->maybeWrite();
                    });
}

template <class Stream>
void Connection<Stream>::maybeWrite(bool atOnce) {
  Request& r = *request_;
  if (phase_ != Phase::Answering || writing_ || !r.handlerDone) return;
  r.closeAfter = r.closeAfter || !r.keepAlive || core_.stopping.load();
  SerializeAnswer(r.answer, Framing{.head = r.isHead, .close = r.closeAfter, .http10 = r.http10},
                  out_);
  writing_ = true;
  std::size_t written = 0;
  if constexpr (kWritesAtOnce<Stream>) {
    // The answer of a forward that has just ended goes now when the socket
    // takes it, and the connection moves on to the next request in this
    // turn, rather than one turn later from a write completion: one poll of
    // the loop less per status message. Every other answer keeps the write
    // completion's turn, which under many connections often finds the next
    // request already there and reads it without a failed try. Inside the
    // parser a finished write would also start on a request sent ahead from
    // within the parsing of the one before.
    if (atOnce && inside_ == 0) {
      error_code ec;
      written = stream_.write_some(asio::buffer(out_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        written = 0;
      } else if (ec || written == out_.size()) {
        return onWritten(ec);
      }
    }
  }
  asio::async_write(stream_, asio::buffer(out_) + written,
                    [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                      self->onWritten(ec);
                    });
}

template <class Stream>
void Connection<Stream>::onWritten(const error_code& ec) {
  writing_ = false;
  if (ec) return close(Reason::WriteFailed, ec.message());
  if (phase_ == Phase::Closed) return;
  writeDeadline_.Cancel();
  if (request_->closeAfter) return close(Reason::Answered);
  enter(Phase::Idle);
}

// Answers a request the server cannot take on the raw connection, then closes.
template <class Stream>
void Connection<Stream>::refuse(std::string_view status) {
  enter(Phase::Refusing);
  // Only the short continue line can be in flight; close instead of
  // interleaving.
  if (writing_) return close(Reason::BadFraming);
  out_ = RawRefusal(status);
  writing_ = true;
  asio::async_write(stream_, asio::buffer(out_),
                    [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                      self->writing_ = false;
                      if (ec || self->phase_ == Phase::Closed) return self->close(Reason::PeerGone);
                      self->writeDeadline_.Cancel();
                      self->close(Reason::Answered);
                    });
}

// --- closing -----------------------------------------------------------------

template <class Stream>
void Connection<Stream>::close(Reason why, std::string_view detail) {
  switch (why) {
    case Reason::Answered:
      return enter(Phase::Lingering);
    case Reason::HandlerFailed:
      // Said outside the service's log; the connection goes without an answer.
      core_.Failure(fmt::format("listener: handler failed for {}: {}", peerText_, detail));
      break;
    case Reason::WriteFailed:
      if (request_->logWriteFailure) {
        logging::Logf(logging::Level::Debug, "Error on socket write {}",
                      writeExpired_ ? std::string_view("write time-out passed") : detail);
      }
      break;
    case Reason::PeerGone:
    case Reason::TimedOut:
    case Reason::BadFraming:
    case Reason::ShuttingDown:
      break;
  }
  enter(Phase::Closed);
}

// --- deadlines ---------------------------------------------------------------

template <class Stream>
void Connection<Stream>::armRead(std::chrono::nanoseconds after) {
  readDeadline_.Arm(after, [self = this->shared_from_this()] { self->close(Reason::TimedOut); });
}

template <class Stream>
void Connection<Stream>::armWrite(std::chrono::nanoseconds after) {
  writeExpired_ = false;
  writeDeadline_.Arm(after, [self = this->shared_from_this()] {
    self->writeExpired_ = true;
    self->close(Reason::TimedOut);
  });
}

template class Connection<asio::ip::tcp::socket>;
template class Connection<MemoryStream>;

}  // namespace lumivane::listener::detail
