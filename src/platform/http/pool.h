// Module-internal: the client's connections, and the pool that keeps idle
// ones for reuse. A connection is in one state at a time: busy with a
// request, idle in the pool, draining (its HTTP/2 peer said goodbye while a
// request was in flight, so it ends with that request), or closed. Every
// change of state goes through one function of the pool, so the idle list,
// the idle timer and the socket always agree with the state.
//
// An HTTP/2 connection reads for itself from its handshake until it closes:
// while it is idle, a GOAWAY, a TLS close_notify or a close from the peer
// drops it at once; while it is busy, each arrival wakes the request that
// waits on it. An HTTP/1.1 connection is read by its request only; while it
// is idle nobody reads it, and a peek just before reuse tells whether the
// peer has closed it meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/asio/deadline.h"
#include "platform/http/secure.h"

namespace lumivane::platform::http {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using Tcp = boost::asio::ip::tcp;

class Connection {
 public:
  enum class State { Busy, Idle, Draining, Closed };

  Connection(const Strand& strand, std::string key);

  State Now() const { return state_; }
  const std::string& Key() const { return key_; }
  Tcp::socket& Lowest() { return tls ? tls->Lowest() : socket; }

  // HTTP/1.1 and a proxy's answer to CONNECT: the request moves the bytes.
  template <class Buffers, class Handler>
  void Write(const Buffers& buffers, Handler&& handler) {
    if (tls) {
      tls->Write(buffers, std::forward<Handler>(handler));
    } else {
      boost::asio::async_write(socket, buffers, std::forward<Handler>(handler));
    }
  }
  template <class Handler>
  void ReadSome(Handler&& handler) {
    auto space = in.prepare(kReadChunk);
    if (tls) {
      tls->ReadSome(space, std::forward<Handler>(handler));
    } else {
      socket.async_read_some(space, std::forward<Handler>(handler));
    }
  }

  Tcp::socket socket;                 // until TLS takes it over
  std::unique_ptr<SecureStream> tls;  // from the handshake on
  std::unique_ptr<H2Session> h2;      // when ALPN chose h2
  boost::beast::flat_buffer in;
  // HTTP/2: why the connection can carry nothing more (a failed read or
  // write, the peer's close); empty while it can.
  std::string h2End;
  // HTTP/2: runs on every arrival while a request waits on the connection.
  std::function<void()> wake;

  static constexpr std::size_t kReadChunk = 4096;

 private:
  friend class Pool;
  void shut();

  State state_ = State::Busy;
  std::string key_;  // scheme, host, port and proxy: who may reuse it
  platform::asio::Deadline idleTimer_;
  std::string out_;  // HTTP/2 bytes on their way
  bool writing_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Limits {
    std::size_t perHost;
    std::size_t total;
    std::chrono::nanoseconds idleTimeout;
  };
  Pool(Strand strand, Limits limits) : strand_(std::move(strand)), limits_(limits) {}

  // Everything below on the strand.

  // A new connection for `key`, busy, not yet connected.
  std::shared_ptr<Connection> Open(std::string key);
  // An idle connection for `key` that is still usable, now busy; or null.
  // Dead ones met on the way are closed.
  std::shared_ptr<Connection> Take(const std::string& key);
  // The request is done with `c`: it goes back to the pool when `reusable`
  // and the pool has room, else it closes. Null is ignored.
  void Release(const std::shared_ptr<Connection>& c, bool reusable);
  // After a handshake that chose h2: the connection starts reading.
  void StartH2(const std::shared_ptr<Connection>& c);
  // Writes what the HTTP/2 session has to say. A failure shows in h2End.
  void FlushH2(const std::shared_ptr<Connection>& c);
  // Closes the idle connections and keeps none from now on.
  void CloseAll();

 private:
  void set(const std::shared_ptr<Connection>& c, Connection::State to);
  bool usable(Connection& c) const;
  void readH2(const std::shared_ptr<Connection>& c);
  void arrivedH2(const std::shared_ptr<Connection>& c);

  Strand strand_;
  const Limits limits_;
  std::vector<std::shared_ptr<Connection>> idle_;  // oldest first
  bool closed_ = false;
};

}  // namespace lumivane::platform::http
