// Test fixtures shared by the unit and end-to-end tests: a temporary
// directory, a child process with captured output, a fake HTTP peer that
// records what it receives, and a raw loopback client. Everything here uses
// plain POSIX calls so that it shares no code with what it tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "miniserve.h"

namespace lumivane::testsupport {

using namespace std::chrono_literals;

// Polls `done` every few milliseconds until it holds or `timeout` passes;
// true when it held. The one polling loop of the tests: for what nothing
// announces (a child's output, a file another process writes, a count kept
// behind a socket). Where an answer or a notification already waits for the
// event, wait for that instead.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);

// How many times `what` stands in `text`, counting runs that do not overlap.
std::size_t Occurrences(const std::string& text, const std::string& what);

// A child process with its standard output and error captured to files.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;  // args[0] is the program path
    std::string cwd;                // empty: the test's own
    // Environment of the child: the test's own environment with these set;
    // an empty optional removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    bool closeStdout = false;  // start with standard output closed
    std::string stdoutPath;    // empty: a file of its own
    std::string stderrPath;    // empty: a file of its own, which Stderr reads
  };
  explicit Process(Options options);
  ~Process();  // kills the child if it still runs

  // Waits for the exit; returns the exit status, or -signal, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output or standard error contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
  std::unique_ptr<TempDir> dir_;
};

// The built service binary (from the LUMIVANE_BINARY environment variable).
std::string ServiceBinary();

// A TCP port on 127.0.0.1 held for the test: bound with SO_REUSEADDR and never
// listening. Nothing listens on it, so a connection to it is refused; a
// listener that sets SO_REUSEADDR (the service, the fake peers, most servers)
// can still bind it, while the system hands it to no one else in between.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A one-way gate a test opens once: whoever waits on it (a fake peer holding
// its answer) goes on from then on. It is a pipe that turns readable when
// opened, so a wait can also watch for its server's stop.
class Latch {
 public:
  Latch();
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;
  void Open();
  // Readable once opened.
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// One HTTP request as a peer received it.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string peerAddress;
  // The first header value whose name matches case-insensitively, or "".
  std::string Header(const std::string& name) const;
};

// What a fake peer answers.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer; hold the connection
  bool closeWithoutAnswer = false;     // close the connection at once, after reading the request
  bool closeAfterAnswer = false;       // answer as if keeping the connection, then close it
  // When set, the answer waits until this opens; a stop of the server in the
  // meantime ends the connection unanswered, as for a hang.
  std::shared_ptr<Latch> heldUntil;
};

// An HTTP/1.1 server on 127.0.0.1 (port 0 picks a free one) that records
// every request and answers through `handler` (200 with an empty body when
// none is set). Requests need Content-Length framing; keep-alive is honoured.
class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;
  explicit FakeHttpServer(int port = 0, std::string bindAddress = "127.0.0.1");
  ~FakeHttpServer();
  void SetHandler(Handler handler);
  int port() const { return server_.Port(); }
  std::string url(const std::string& path = "/") const;
  std::vector<ReceivedRequest> Requests() const;
  // Waits until at least `count` requests have arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  std::size_t connectionsAccepted() const { return server_.ConnectionsAccepted(); }
  // Connections not yet closed by either side.
  std::size_t connectionsOpen() const { return server_.ConnectionsOpen(); }

 private:
  miniserve::Response serve(const miniserve::Request& request);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::vector<ReceivedRequest> requests_;
  // Declared before the server, so that it outlives it: the destructor stops
  // it first, and the server's threads are its threads.
  miniserve::Crew crew_;
  miniserve::Server server_;
};

// A raw TCP client on loopback, for sending exact bytes and reading answers.
class RawClient {
 public:
  // Connects to host:port; `bindAddress` picks the local address (e.g. 127.0.0.2).
  RawClient(int port, const std::string& host = "127.0.0.1", const std::string& bindAddress = "");
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads until the peer closes or `timeout` passes; returns what arrived.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = 5s);
  // Reads one HTTP response (header and Content-Length body); empty on
  // close or time-out.
  std::string ReadResponse(std::chrono::milliseconds timeout = 5s);
  // True when the peer has closed the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// A parsed HTTP response, as RawClient::ReadResponse returns it.
struct ParsedResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};
std::optional<ParsedResponse> ParseResponse(const std::string& raw);

// One request over a fresh connection; nullopt when no answer came.
std::optional<ParsedResponse> HttpRequest(
    int port, const std::string& method, const std::string& target, const std::string& body = "",
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::string& bindAddress = "");

}  // namespace lumivane::testsupport
