// The server over real loopback sockets, with time-outs of milliseconds:
// keep-alive, the three time-outs, forwards in flight, the sender check, the
// graceful stop and the listener's log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "listener/listener.h"
#include "listener/server.h"
#include "logging/logger.h"
#include "platform/asio/runner.h"
#include "support/log_capture.h"
#include "support/support.h"

namespace lumivane::listener {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::ErrorLines;
using testing::FakePeers;
using testing::Gate;
using testing::RunningServer;
using testsupport::HttpRequest;
using testsupport::ParseResponse;
using testsupport::RawClient;

const std::string kLivez = "GET /livez HTTP/1.1\r\nHost: unit\r\n\r\n";

std::string post(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The server's defaults with one time-out, the one under test, cut to 150 ms;
// the others keep their ten seconds, so a slow machine cannot trip them.
ServerOptions shortened(std::chrono::nanoseconds ServerOptions::*timeout,
                        ErrorLines* errors = nullptr) {
  ServerOptions o;
  o.*timeout = 150ms;
  if (errors) o.errorLog = errors->sink();
  return o;
}

// The server closes the connection and has written nothing on it.
void expectClosedWithoutAnswer(RawClient& c) {
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_EQ(c.ReadUntilClose(10ms), "");
}

int statusOf(const std::string& raw) {
  const auto r = ParseResponse(raw);
  return r ? r->status : 0;
}

TEST(ServerSockets, KeptAliveConnectionServesOneRequestAfterAnother) {
  FakePeers peers;
  RunningServer srv(ServerOptions{}, peers.deps());
  ASSERT_EQ(srv.openError(), "");
  RawClient c(srv.port());
  for (const std::string& req : {kLivez, std::string("GET /readyz HTTP/1.1\r\nHost: unit\r\n\r\n"),
                                 std::string("GET /metricz HTTP/1.1\r\nHost: unit\r\n\r\n")}) {
    ASSERT_TRUE(c.Send(req));
    EXPECT_EQ(statusOf(c.ReadResponse()), 200);
  }
}

TEST(ServerSockets, SilentKeptAliveConnectionIsClosed) {
  FakePeers peers;
  RunningServer srv(shortened(&ServerOptions::idleTimeout), peers.deps());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(kLivez));
  EXPECT_EQ(statusOf(c.ReadResponse()), 200);
  EXPECT_TRUE(c.WaitClosed(5s));
}

struct StallCase {
  const char* name;
  std::string sent;  // what the client sends before falling silent
};

class ReadTimeout : public ::testing::TestWithParam<StallCase> {};

TEST_P(ReadTimeout, ClosesWithoutAnswer) {
  FakePeers peers;
  RunningServer srv(shortened(&ServerOptions::readTimeout), peers.deps());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(GetParam().sent));
  expectClosedWithoutAnswer(c);
  EXPECT_TRUE(peers.Informed().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, ReadTimeout,
    ::testing::Values(
        StallCase{"NothingAtAll", ""}, StallCase{"HalfAHeader", "GET /livez HTTP/1.1\r\nHost: un"},
        StallCase{"HalfABody", "POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: 40\r\n\r\n{"},
        StallCase{"HalfAnUnreadBody",
                  "GET /livez HTTP/1.1\r\nHost: unit\r\nContent-Length: 40\r\n\r\nab"}),
    [](const auto& info) { return info.param.name; });

TEST(ServerSockets, ReadTimeOutCountsFromTheFirstByteOfAKeptAliveRequest) {
  FakePeers peers;
  // The idle time-out stays at its ten seconds, far beyond the wait below.
  RunningServer srv(shortened(&ServerOptions::readTimeout), peers.deps());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(kLivez));
  EXPECT_EQ(statusOf(c.ReadResponse()), 200);
  ASSERT_TRUE(c.Send("GET /livez HTTP/1.1\r\n"));
  EXPECT_TRUE(c.WaitClosed(3s));
}

TEST(ServerSockets, LateAnswerIsDroppedButTheIntakeFinishes) {
  Gate gate;
  FakePeers peers;
  peers.gate = &gate;
  ErrorLines errors;
  RunningServer srv(shortened(&ServerOptions::writeTimeout, &errors), peers.deps());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(post("{\"TravelInformationSwitch\":true}")));
  ASSERT_TRUE(gate.WaitForWaiters(1));
  // The write time-out passes while the forwarder hangs.
  expectClosedWithoutAnswer(c);
  gate.Open();
  ASSERT_TRUE(peers.WaitForUpdates(1));
  // The forward's thread is still on its way back to the connection: it must
  // be through before the server and its event loop go.
  peers.JoinForwards();
  EXPECT_EQ(peers.Informed(), std::vector<bool>{true});
  EXPECT_EQ(peers.Touches(), 1);
}

TEST(ServerSockets, ReaderThatNeverReadsLosesTheConnection) {
  FakePeers peers;
  RunningServer srv(shortened(&ServerOptions::writeTimeout), peers.deps());
  // A client with a tiny receive window pipelines requests whose answers
  // echo a long query twice (redirects), and reads none of them, until the
  // server's writes stall and the write time-out ends the connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(srv.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "GET /livez/?q=" + std::string(16384, 'q') + " HTTP/1.1\r\nHost: u\r\n\r\n";
  auto sent = std::async(std::launch::async, [&] {
    // Far more than every buffer on the way can hold.
    for (int i = 0; i < 4096; ++i) {
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    }
    return true;
  });
  const bool ended = sent.wait_for(20s) == std::future_status::ready;
  ::shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(sent.get()) << "the server closed the connection";
  ::close(fd);
}

// A forward that ends on the loop's thread answers its publisher within
// that same handler, and a request sent ahead behind it is taken up there
// too. The handler that ends the forward then waits for the answer on the
// client's socket while nothing else can run on the loop.
TEST(ServerSockets, AForwardsEndOnTheLoopAnswersInTheSameTurn) {
  FakePeers peers;
  peers.holdForwards = true;
  RunningServer srv(ServerOptions{}, peers.deps());
  ASSERT_EQ(srv.openError(), "");
  boost::asio::io_context& context = srv.context();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(srv.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string both =
      post("{\"TravelInformationSwitch\":true}") + post("{\"TravelInformationSwitch\":false}");
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));

  // Ends the forwards held so far from a handler on the loop; true when an
  // answer reached the client before that handler returned.
  auto endOnTheLoop = [&] {
    std::promise<bool> answered;
    boost::asio::post(context, [&] {
      peers.EndHeldForwards();
      pollfd p{fd, POLLIN, 0};
      answered.set_value(::poll(&p, 1, 2000) == 1);
    });
    return answered.get_future().get();
  };
  std::string received;
  auto readAnswers = [&](std::size_t n) {
    for (;;) {
      std::size_t found = 0;
      for (auto at = received.find("HTTP/1.1 200 OK"); at != std::string::npos;
           at = received.find("HTTP/1.1 200 OK", at + 1)) {
        ++found;
      }
      if (found >= n) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      received.append(buf, static_cast<std::size_t>(got));
    }
  };

  ASSERT_TRUE(testsupport::Eventually([&] { return peers.Informed().size() == 1; }, 5s));
  EXPECT_TRUE(endOnTheLoop());
  EXPECT_TRUE(readAnswers(1));
  ASSERT_TRUE(testsupport::Eventually([&] { return peers.Informed().size() == 2; }, 5s));
  EXPECT_TRUE(endOnTheLoop());
  EXPECT_TRUE(readAnswers(2));
  EXPECT_EQ(peers.Informed(), (std::vector<bool>{true, false}));

  EXPECT_EQ(srv.Shutdown(), "");
  ::close(fd);
}

TEST(ServerSockets, ProbesAnswerWhileForwardsAreInFlight) {
  Gate gate;
  FakePeers peers;
  peers.gate = &gate;
  RunningServer srv(ServerOptions{}, peers.deps());
  std::vector<std::unique_ptr<RawClient>> posters;
  for (int i = 0; i < 3; ++i) {
    posters.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(posters.back()->Send(post("{}")));
  }
  ASSERT_TRUE(gate.WaitForWaiters(3));
  for (const char* path : {"/livez", "/readyz", "/metricz"}) {
    const auto r = HttpRequest(srv.port(), "GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  gate.Open();
  for (auto& p : posters) EXPECT_EQ(statusOf(p->ReadResponse()), 200);
  EXPECT_EQ(peers.Informed().size(), 3u);
}

TEST(ServerSockets, OnlyThePublishersAddressMayPost) {
  testsupport::LogCapture cap;
  FakePeers peers;  // allows 127.0.0.1
  RunningServer srv(ServerOptions{}, peers.deps());
  const std::string body = "{\"TravelInformationSwitch\":true}";

  auto stranger = HttpRequest(srv.port(), "POST", "/", body, {}, "127.0.0.2");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);
  EXPECT_EQ(stranger->body, "");
  EXPECT_TRUE(
      cap.Has(Level::Error, "Refused status message from 127.0.0.2: not the muc_communicator"));
  EXPECT_TRUE(peers.Informed().empty());
  auto probe = HttpRequest(srv.port(), "GET", "/metricz", "", {}, "127.0.0.2");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);

  auto publisher = HttpRequest(srv.port(), "POST", "/", body, {}, "127.0.0.1");
  ASSERT_TRUE(publisher);
  EXPECT_EQ(publisher->status, 200);
  EXPECT_EQ(peers.Informed(), std::vector<bool>{true});
}

TEST(ServerSockets, OversizedHeaderIsRefusedOnTheRawConnection) {
  FakePeers peers;
  RunningServer srv(ServerOptions{}, peers.deps());
  RawClient c(srv.port());
  c.Send("GET /livez HTTP/1.1\r\nHost: unit\r\nX-Big: " + std::string((1u << 20) + 8192, 'a') +
         "\r\n\r\n");
  EXPECT_EQ(c.ReadUntilClose(5s),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST(ServerSockets, FailingHandlerLosesItsConnectionOnly) {
  FakePeers peers;
  peers.informHook = [](bool) { throw std::runtime_error("send failed badly"); };
  ErrorLines errors;
  ServerOptions o;
  o.errorLog = errors.sink();
  RunningServer srv(o, peers.deps());
  RawClient idle(srv.port());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(post("{}")));
  expectClosedWithoutAnswer(c);
  const auto lines = errors.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("send failed badly"), std::string::npos) << lines[0];
  ASSERT_TRUE(idle.Send(kLivez));
  EXPECT_EQ(statusOf(idle.ReadResponse()), 200);
}

TEST(ServerSockets, HostNamesAreResolved) {
  FakePeers peers;
  RunningServer srv(ServerOptions{}, peers.deps(), "localhost");
  ASSERT_EQ(srv.openError(), "");
  auto r = HttpRequest(srv.port(), "GET", "/livez");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The debug line that says why serving ended, without its prefix; empty
// when there is none.
std::string servingEndLine(const testsupport::LogCapture& cap) {
  constexpr std::string_view kPrefix = "http server stopped ";
  for (const auto& e : cap.Entries()) {
    if (e.level == Level::Debug && e.message.starts_with(kPrefix)) {
      return e.message.substr(kPrefix.size());
    }
  }
  return {};
}

TEST(Listener, AddressInUseEndsServingAtOnce) {
  testsupport::LogCapture cap;
  FakePeers peers;
  RunningServer first(ServerOptions{}, peers.deps());
  boost::asio::io_context loop;
  Server second(loop, ServerOptions{}, peers.deps());
  const std::uint32_t port = first.port();
  Start(second, "127.0.0.1", port);
  const std::string reason = servingEndLine(cap);
  EXPECT_NE(reason.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << reason;
  EXPECT_NE(reason.find("in use"), std::string::npos) << reason;
  EXPECT_TRUE(cap.Has(Level::Info, "HTTP Server is started on 127.0.0.1:" + std::to_string(port)));
}

TEST(Listener, PortOutOfRangeEndsServingAtOnce) {
  testsupport::LogCapture cap;
  FakePeers peers;
  boost::asio::io_context loop;
  Server server(loop, ServerOptions{}, peers.deps());
  Start(server, "", 70000);
  EXPECT_FALSE(servingEndLine(cap).empty()) << cap.Lines();
  EXPECT_TRUE(cap.Has(Level::Info, "HTTP Server is started on :70000"));
}

TEST(Listener, ShutdownBeforeOpeningEndsServingAtOnce) {
  FakePeers peers;
  boost::asio::io_context loop;
  Server server(loop, ServerOptions{}, peers.deps());
  std::optional<std::string> error;
  server.ShutdownThen([&error](const std::string&, const std::string& e) { error = e; });
  loop.run();
  EXPECT_EQ(error, "");
  EXPECT_EQ(server.Open("127.0.0.1", 0), "http: Server closed");
}

// The listener's part of the stop, told or not that it writes the stop's
// end lines (the process's stop decides, app/stop.h): they come from it
// only when told, after the request in progress has been answered.
class GracefulStop : public ::testing::TestWithParam<bool> {};

TEST_P(GracefulStop, AnswersTheRequestInProgress) {
  const bool tells = GetParam();
  testsupport::LogCapture cap;
  // The forwards' threads post into the loop: they are joined (FakePeers)
  // before the loop goes.
  boost::asio::io_context loop;
  Gate gate;
  FakePeers peers;
  peers.gate = &gate;
  Server server(loop, ServerOptions{}, peers.deps());
  // Start opens the socket itself, beside a reservation of its port.
  const testsupport::ReservedPort reserved;
  const int port = reserved.port();
  bool stopped = false;  // the loop's thread only
  auto served = std::async(std::launch::async, [&] {
    Start(server, "127.0.0.1", port);
    auto work = boost::asio::make_work_guard(loop);
    platform::asio::RunUntil(
        loop, [&stopped] { return stopped; }, [](std::string_view what) { ADD_FAILURE() << what; });
  });
  std::optional<testsupport::ParsedResponse> up;
  testsupport::Eventually([&] { return (up = HttpRequest(port, "GET", "/livez")).has_value(); });
  ASSERT_TRUE(up);

  RawClient idle(port);
  ASSERT_TRUE(idle.Send(kLivez));
  EXPECT_EQ(statusOf(idle.ReadResponse()), 200);
  RawClient busy(port);
  ASSERT_TRUE(busy.Send(post("{\"TravelInformationSwitch\":true}")));
  ASSERT_TRUE(gate.WaitForWaiters(1));

  int asked = 0;  // the loop's thread only
  boost::asio::post(loop, [&] {
    Stop(
        server,
        [&asked, tells] {
          ++asked;
          return tells;
        },
        [&stopped] { stopped = true; });
  });
  // Idle connections go at once, and no new one is taken.
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_FALSE(HttpRequest(port, "GET", "/livez"));
  EXPECT_EQ(served.wait_for(0ms), std::future_status::timeout) << "the intake is still running";

  gate.Open();
  const auto answer = ParseResponse(busy.ReadResponse());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(5s));

  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(cap.Has(Level::Info, "HTTP Server is started on 127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(peers.Touches(), 1);
  const std::string lines = cap.Lines();
  if (!tells) {
    EXPECT_EQ(lines.find("http server stopped"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("<nil>"), std::string::npos) << lines;
    return;
  }
  EXPECT_TRUE(cap.Has(Level::Debug, "http server stopped http: Server closed"));
  EXPECT_TRUE(cap.Has(Level::Debug, "<nil>"));
  // Serving ends first, then the stop says how it went.
  EXPECT_LT(lines.find("http server stopped"), lines.find("<nil>")) << lines;
}

INSTANTIATE_TEST_SUITE_P(Listener, GracefulStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Told" : "CutByItsBound"; });

// A stop that comes when the socket never opened ends at once: the loop was
// only kept turning for the outgoing requests. Why serving ended was said
// when it ended; the stop only says how it went.
TEST(Listener, AStopWithoutASocketEndsAtOnce) {
  testsupport::LogCapture cap;
  boost::asio::io_context loop;
  FakePeers peers;
  Server server(loop, ServerOptions{}, peers.deps());
  bool done = false;
  Start(server, "127.0.0.1", 70000);
  boost::asio::post(loop, [&] {
    Stop(
        server, [] { return true; }, [&done] { done = true; });
  });
  loop.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(cap.Has(Level::Debug, "<nil>"));
  EXPECT_EQ(testsupport::Occurrences(cap.Lines(), "http server stopped"), 1u) << cap.Lines();
}

}  // namespace
}  // namespace lumivane::listener
