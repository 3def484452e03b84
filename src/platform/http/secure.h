// Module-internal: what the client needs of TLS and HTTP/2, without a type of
// OpenSSL's or nghttp2's. The code behind it lives in a module of its own
// (src/platform/secure), loaded the first time an https URL is used, so a
// process that only speaks http never maps those libraries. The static
// flavour links the same module in and finds it without loading anything.
//
// Why Asio may cross the boundary: the module drives its TLS stream on a
// socket and an io_context the main program made, while it compiles Asio from
// the same headers, with the same options, into hidden copies of its own: the
// objects have one layout, and each side's code works on them alike. The
// copies of Asio's statics cost nothing in correctness:
// - a service the module looks up (its stream's timers) is keyed by typeid,
//   and the C++ runtime compares type_info by name across objects, so it
//   finds the loop's own service, or adds one whose code stays loaded (the
//   module is never unloaded);
// - its thread and strand call stacks are its own and stay empty, so
//   "running in this thread" answers false there: a dispatch becomes a post,
//   never the reverse; handler memory bypasses the per-thread cache and
//   comes from the heap, and every block carries its size mark, so either
//   side may free or recycle it.
// What does not cross: an error category that Boost compares by address
// (Asio's misc and SSL categories). The module's end of stream is reported
// with the main program's own code, `SecureHost::closed`, so `eof` tests
// here keep working; other errors are only ever shown as text.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/response.h"

namespace lumivane::platform::http {

// A TLS client stream over a connected TCP socket, on the socket's executor.
class SecureStream {
 public:
  using IoDone = std::function<void(const boost::system::error_code&, std::size_t)>;
  using HandshakeDone = std::function<void(const boost::system::error_code&)>;

  virtual ~SecureStream() = default;

  virtual void Handshake(HandshakeDone done) = 0;
  // Reads what has arrived, at most `space`.
  virtual void ReadSome(boost::asio::mutable_buffer space, IoDone done) = 0;
  // Writes all of `bytes`.
  virtual void Write(boost::asio::const_buffer bytes, IoDone done) = 0;
  // What a failed handshake means, for a person: the verification result
  // when the certificate was refused, else the TLS error.
  virtual std::string Failure(const boost::system::error_code& ec) = 0;
  // True when the peer chose h2 during the handshake.
  virtual bool H2() = 0;
  // The TCP socket underneath.
  virtual boost::asio::ip::tcp::socket& Lowest() = 0;
};

// The client's TLS settings: the system's trusted roots (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), peers verified, no client
// certificate, ALPN offering h2 then http/1.1.
class SecureContext {
 public:
  virtual ~SecureContext() = default;
  // Takes `socket` over for a handshake with `host`: SNI for names, and the
  // certificate checked against the name or IP address. Null, with `error`
  // set, when the stream cannot be set up (the socket is then gone).
  virtual std::unique_ptr<SecureStream> NewStream(boost::asio::ip::tcp::socket socket,
                                                  const std::string& host, bool hostIsIp,
                                                  std::string& error) = 0;
};

// HTTP/2 on one connection, for a client that sends one request at a time.
// The session only turns bytes into frames and back; the connection's owner
// moves the bytes, also while the connection is idle, so that a goodbye from
// the peer is seen before reuse.
class H2Session {
 public:
  virtual ~H2Session() = default;

  // False when the session could not be set up.
  virtual bool Ok() const = 0;

  // Queues one request: the pseudo-header fields from the arguments, then
  // `fields` in order, and `body` as DATA when not empty.
  virtual bool Submit(std::string_view method, std::string_view scheme, std::string_view authority,
                      std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& fields,
                      std::string body, std::string& error) = 0;

  // Hands received bytes to the session; false on a protocol error.
  virtual bool Receive(const unsigned char* data, std::size_t size, std::string& error) = 0;

  // Appends what the session wants to send to `out`; false on an error.
  virtual bool Output(std::string& out, std::string& error) = 0;

  // Once the final answer's head has arrived: its status, Location, and
  // whether a body follows.
  virtual bool Answered() const = 0;
  virtual int Status() const = 0;
  virtual const std::string& Location() const = 0;
  virtual bool BodyFollows() const = 0;
  AnswerHead Answer() const { return {Status(), Location(), BodyFollows(), Reusable()}; }
  // The stream ended before an answer (reset by the peer, refused, or the
  // session ended under it).
  virtual bool Failed() const = 0;
  virtual const std::string& Failure() const = 0;
  // The peer refused the stream without processing it: REFUSED_STREAM, or a
  // GOAWAY whose last stream id lies below it. Such a request may be sent
  // again on another connection.
  virtual bool Refused() const = 0;
  // False once the peer has said goodbye or the session cannot go on.
  virtual bool Reusable() const = 0;
  // True once the session wants to neither read nor write: a protocol error
  // of the peer ends it this way, after the session has queued its own
  // GOAWAY.
  virtual bool Ended() const = 0;
};

// What the module makes.
class SecureKit {
 public:
  virtual ~SecureKit() = default;
  virtual std::unique_ptr<SecureContext> NewContext(std::string& error) const = 0;
  virtual std::unique_ptr<H2Session> NewH2() const = 0;
};

// What the main program hands the module when it opens it.
struct SecureHost {
  boost::system::error_code closed;  // the peer ended the stream
};

// The module's kit, loaded by the first call that succeeds and kept from
// then on; null, with `error` set, when it cannot be had now. A failure is
// not kept: one that passes (no descriptor left for the moment) must not
// leave https unavailable until a restart, so the next call tries again.
// Thread-safe.
const SecureKit* LoadedSecureKit(std::string& error);

namespace detail {
// Opens the module in `file` (a bare name goes through the executable's
// library search path), without keeping the outcome.
const SecureKit* LoadSecure(const char* file, std::string& error);

// Keeps the first kit loaded from `file`; tries again after a failure.
class SecureLoader {
 public:
  explicit SecureLoader(const char* file) : file_(file) {}
  const SecureKit* Get(std::string& error);

 private:
  const char* const file_;
  std::mutex mutex_;
  const SecureKit* kit_ = nullptr;
};
}  // namespace detail

}  // namespace lumivane::platform::http

// The module's one entry, in C so that its stamp can be checked before any
// C++ type crosses: `stamp` names the build it belongs to, and `open` is
// called only when that is ours.
extern "C" {
struct LumivaneSecureEntry {
  const char* stamp;
  const void* (*open)(const void* host);  // a SecureHost in, a SecureKit out
};
const LumivaneSecureEntry* lumivane_secure_entry(void);
}
