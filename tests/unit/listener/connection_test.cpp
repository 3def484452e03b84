// One connection over the memory stream, stopped between two of its steps:
// a graceful stop that begins while a request is read, handled or written
// must still end the connection once that request is answered, and a
// failed read or write must end it at once. No socket, no thread: the test
// drives the event loop by hand.
#include "listener/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fakes.h"
#include "listener/server_core.h"
#include "logging/level.h"
#include "support/log_capture.h"

namespace lumivane::listener::detail {
namespace {

using testing::ErrorLines;
using testing::FakePeers;

const std::string kProbe = "GET /livez HTTP/1.1\r\nHost: unit\r\n\r\n";
const std::string kPost = "POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: 2\r\n\r\n{}";
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// How many answers `out` holds; every answer here is a 200.
int answers(const std::string& out) {
  int n = 0;
  for (auto at = out.find(kOk); at != std::string::npos; at = out.find(kOk, at + 1)) ++n;
  return n;
}

class ConnectionTest : public ::testing::Test {
 protected:
  using Conn = Connection<MemoryStream>;

  ConnectionTest() : core_(options(), peers_.deps(), [this] { ++left_; }) {}
  // A read the memory stream keeps waiting holds its connection: close
  // the streams, as the peers would, so that every connection goes.
  void TearDown() override {
    for (auto& c : opened_) c->Transport().Close();
    settle();
    opened_.clear();
  }

  ServerOptions options() {
    ServerOptions o;
    o.errorLog = errors_.sink();
    return o;
  }
  // A tracked connection whose peer sends `input` and stays connected.
  std::shared_ptr<Conn> open(const std::string& input) {
    auto c = std::make_shared<Conn>(MemoryStream(ioc_.get_executor(), input),
                                    boost::asio::ip::make_address("127.0.0.1"), "127.0.0.1:4000",
                                    core_, &core_.live);
    c->Transport().KeepOpen();
    opened_.push_back(c);
    return c;
  }
  // What the server's graceful stop does to its connections.
  void stop() {
    core_.stopping = true;
    core_.live.ShutdownAll();
  }
  // Runs what is ready; deadlines are far off and never due here.
  void settle() {
    ioc_.restart();
    ioc_.poll();
  }

  FakePeers peers_;
  ErrorLines errors_;
  int left_ = 0;
  ServerCore core_;
  std::vector<std::shared_ptr<Conn>> opened_;
  // Last, so that it goes first and takes the handlers still queued (and
  // the connections they hold) with it while the core is alive.
  boost::asio::io_context ioc_{1};
};

enum class Hold { Nothing, Write, Forward };

struct StopCase {
  const char* name;
  std::string input;  // sent before the stop
  Hold hold;          // what is in progress when the stop begins
  std::string rest;   // sent after the stop
  int answers;
  bool saysClose;  // the answer was written after the stop began
  bool lingers;    // answered last: the send side shut, reading on briefly
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopFinds : public ConnectionTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopFinds, ConnectionEndsOnceItsRequestIsAnswered) {
  const StopCase& c = GetParam();
  auto conn = open(c.input);
  if (c.hold == Hold::Write) conn->Transport().HoldWrites();
  peers_.holdForwards = c.hold == Hold::Forward;
  conn->Start();
  settle();
  if (c.hold == Hold::Write) {
    ASSERT_TRUE(conn->Transport().WriteWaiting());
  }

  stop();
  settle();
  if (c.hold == Hold::Write) conn->Transport().ReleaseWrites();
  if (c.hold == Hold::Forward) peers_.EndHeldForwards();
  if (!c.rest.empty()) conn->Transport().Append(c.rest);
  settle();

  EXPECT_EQ(left_, 1) << "the stop still waits for the connection";
  EXPECT_TRUE(core_.live.Empty());
  EXPECT_TRUE(c.lingers ? conn->Transport().SendShut() : conn->Transport().Closed());
  // Whatever comes next is not served.
  conn->Transport().Append(kProbe);
  settle();
  const std::string& out = conn->Transport().Output();
  EXPECT_EQ(answers(out), c.answers) << out;
  EXPECT_EQ(out.find("Connection: close") != std::string::npos, c.saysClose) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Phases, StopFinds,
    ::testing::Values(StopCase{"Idle", kProbe, Hold::Nothing, "", 1, false, false},
                      StopCase{"WritingAnAnswer", kProbe, Hold::Write, "", 1, false, true},
                      StopCase{"WritingWithARequestSentAhead", kProbe + kProbe, Hold::Write, "", 1,
                               false, true},
                      StopCase{"WaitingForTheForward", kPost, Hold::Forward, "", 1, true, true},
                      StopCase{"ReadingAHeader", "GET /livez HTTP/1.1\r\nHo", Hold::Nothing,
                               "st: unit\r\n\r\n", 1, true, true}),
    [](const auto& info) { return info.param.name; });

struct FailureCase {
  const char* name;
  std::string input;
  std::size_t failingOperation;  // 1: the first read; 2: the answer's write
  boost::system::error_code ec;
  bool logsWriteError;  // the metrics answer says why it was lost
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedOperation : public ConnectionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedOperation, EndsTheConnectionAtOnce) {
  const FailureCase& c = GetParam();
  testsupport::LogCapture cap;
  auto conn = open(c.input);
  conn->Transport().FailOperation(c.failingOperation, c.ec);
  conn->Start();
  settle();
  EXPECT_EQ(conn->Transport().Output(), "");
  EXPECT_TRUE(conn->Transport().Closed());
  EXPECT_EQ(left_, 1);
  EXPECT_EQ(cap.Has(logging::Level::Debug, "Error on socket write " + c.ec.message()),
            c.logsWriteError)
      << cap.Lines();
  EXPECT_TRUE(errors_.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FailedOperation,
    ::testing::Values(FailureCase{"Read", kProbe, 1, boost::asio::error::connection_reset, false},
                      FailureCase{"ProbeAnswer", kProbe, 2, boost::asio::error::broken_pipe, false},
                      FailureCase{"MetricsAnswer", "GET /metricz HTTP/1.1\r\nHost: unit\r\n\r\n", 2,
                                  boost::asio::error::broken_pipe, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumivane::listener::detail
