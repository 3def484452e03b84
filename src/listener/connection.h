// One connection of the server, from its first byte to its close: it frames
// requests, keeps the read and write deadlines, writes the answers, and ends
// through one close path. It is written once for any byte stream and
// compiled for the two in use: a TCP socket in service, the memory stream of
// Server::ServeBytes. Which handler answers a request is decided elsewhere
// (dispatch.h); the status intake reads its body as a body receiver
// (intake.h). Everything here runs on the stream's executor (the I/O
// thread). Internal to the listener.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "listener/intake.h"
#include "listener/memory_stream.h"
#include "listener/request_parser.h"
#include "listener/router.h"
#include "listener/server_core.h"
#include "platform/asio/deadline.h"

namespace lumivane::listener::detail {

template <class Stream>
class Connection final : public Tracked,
                         public Intake::Port,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  // `live` is null when no server waits for this connection.
  Connection(Stream stream, boost::asio::ip::address peer, std::string peerText, ServerCore& core,
             LiveConnections* live);

  Stream& Transport() { return stream_; }
  void Start();
  void OnShutdown() override;
  Intake::Answered AnswerLater() override;

 private:
  // Idle: no byte of the next request yet. Answering: the body is read and
  // the answer waits for its handler or is being written. Refusing: a raw
  // refusal is on its way, then the connection closes. Lingering: the last
  // answer is out and the connection reads on briefly before it closes.
  // Closed is final. Only enter() changes the phase.
  enum class Phase { Idle, Header, Body, Answering, Refusing, Lingering, Closed };

  // Why a connection ends. Answered lingers; every other reason closes at once.
  enum class Reason {
    Answered,       // the last answer is out
    PeerGone,       // the peer left: a read, a refusal or the interim 100 failed
    TimedOut,       // a deadline passed
    BadFraming,     // the body's framing broke where no refusal can be written
    WriteFailed,    // an answer could not be written (a debug line for some)
    HandlerFailed,  // a failure escaped a handler (a line on the server's error log)
    ShuttingDown,   // a graceful shutdown found the connection idle
  };

  // Everything that starts afresh with each request.
  struct Request {
    RequestParser parser;
    BodyDrain drain{0};
    std::unique_ptr<Intake> intake;  // POST / from an admitted sender
    std::size_t headerBytes = 0;
    bool isHead = false;
    bool http10 = false;
    bool keepAlive = true;
    bool closeAfter = false;
    bool handlerDone = false;
    bool logWriteFailure = false;
    Answer answer;
  };

  // Moves to `next` and does what entering it takes (deadlines, the stop's
  // check, the stream's send side, the live set), so that no path into a
  // phase can miss a step.
  void enter(Phase next);
  void nextRequest();

  // reading
  void readMore();
  void onRead(const boost::system::error_code& ec, std::size_t n);
  void resume();
  void parse();
  bool parseHeader();
  bool parseBody();
  void onHeader();
  void startBody();
  // `atOnce`: the answer came in the turn that ended its forward (see
  // maybeWrite).
  void onHandled(Answer answer, const std::string& failure, bool atOnce = false);

  // writing
  void writeContinue();
  void maybeWrite(bool atOnce = false);
  void onWritten(const boost::system::error_code& ec);
  void refuse(std::string_view status);

  // closing
  void close(Reason why, std::string_view detail = {});

  // deadlines
  void armRead(std::chrono::nanoseconds after);
  void armWrite(std::chrono::nanoseconds after);

  Stream stream_;
  boost::asio::ip::address peer_;
  std::string peerText_;
  ServerCore& core_;
  platform::asio::Deadline readDeadline_;
  platform::asio::Deadline writeDeadline_;
  boost::beast::flat_buffer in_;
  std::string out_;
  std::optional<Request> request_;
  Phase phase_ = Phase::Idle;
  bool reading_ = false;
  bool writing_ = false;
  bool writeExpired_ = false;
  bool firstRequest_ = true;
  // Calls into the parser (and so into handlers) on the stack: an answer
  // given from in there waits for a handler of its own.
  int inside_ = 0;
};

extern template class Connection<boost::asio::ip::tcp::socket>;
extern template class Connection<MemoryStream>;

}  // namespace lumivane::listener::detail
