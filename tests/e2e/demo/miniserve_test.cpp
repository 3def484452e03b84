// The small HTTP server under the simulator and the fake peers: its framing,
// its limits, keep-alive and its stop, over a raw loopback connection.
#include "miniserve.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace lumivane::miniserve {
namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;

// Drives the server with raw request bytes over loopback connections and compares the raw bytes
// that come back. A test begins with a new server on a port the system picks, and its handler
// turns the request into one line of text, so the answer shows what the server parsed. The
// parameterised cases end in a close by the server; the single tests cover reuse of a connection,
// the interim answer before a body, and the stop. Server and handlers share the crew, whose stop
// ends their threads.
class MiniServe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Listen("127.0.0.1", 0, &error)) << error;
    server.Start();
  }
  // Handler threads use this fixture's members, so they must end before the members are destroyed.
  // The stop test has called Stop() by then, so a second call has to be harmless.
  void TearDown() override { crew.Stop(); }

  // Echoes what it took; "/hang" waits for the stop, "/drop" closes
  // unanswered, "/last" answers and closes.
  Response echo(const Request& req) {
    Response r;
    // A stop makes the wait return true, which the negation turns into no answer at all.
    if (req.target == "/hang") r.answer = !crew.WaitForStop(std::chrono::hours(1));
    if (req.target == "/drop") r.answer = false;
    r.close = req.target == "/last";
    // Absent parts keep their separating spaces: GET /a without note or body gives "GET /a  ", the
    // 8 bytes that its Content-Length announces.
    r.body = req.method + " " + req.target + " " + req.Header("x-note") + " " + req.body;
    return r;
  }

  Crew crew;
  // The first two limits are small enough to pass cheaply: a 300-letter header value exceeds 256,
  // and a declared length of 17 exceeds 16 by one.
  Server server{crew, Limits{256, 16, std::chrono::milliseconds(5000), 5000ms},
                [this](const Request& req) { return echo(req); }};
};

struct FramingCase {
  const char* name;
  std::string request;
  std::string answer;  // the whole of what comes back before the close
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class MiniServeFraming : public MiniServe, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(MiniServeFraming, AnswersThenCloses) {
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(GetParam().request));
  // Compares everything up to the close, so an answer to the second request of
  // ClosedAfterTheAnswer would fail here.
  EXPECT_EQ(client.ReadUntilClose(5s), GetParam().answer);
}

std::string refusal(const std::string& status, const std::string& why) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(why.size()) + "\r\n\r\n" + why;
}

// The chunked and too-large cases send headers only, so the refusal must come from the headers,
// without waiting for a body.
INSTANTIATE_TEST_SUITE_P(
    Cases, MiniServeFraming,
    ::testing::Values(
        FramingCase{"HeaderTooLarge", "GET / HTTP/1.1\r\nX-Long: " + std::string(300, 'a'),
                    refusal("431 Request Header Fields Too Large", "request header too large\n")},
        FramingCase{"NoRequestLine", "GARBAGE\r\n\r\n",
                    refusal("400 Bad Request", "malformed request line\n")},
        FramingCase{"LengthNotANumber", "PUT / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
                    refusal("400 Bad Request", "bad Content-Length\n")},
        FramingCase{"Chunked", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                    refusal("501 Not Implemented", "chunked bodies are not supported here\n")},
        FramingCase{"BodyTooLarge", "PUT / HTTP/1.1\r\nContent-Length: 17\r\n\r\n",
                    refusal("413 Content Too Large", "body too large\n")},
        FramingCase{
            "Http10Closes", "PUT /a HTTP/1.0\r\nX-Note:  n \r\nContent-Length: 2\r\n\r\nhi",
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 11\r\n\r\nPUT /a n hi"},
        FramingCase{"AskedToClose", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\nGET /a  "},
        FramingCase{"ClosedUnanswered", "GET /drop HTTP/1.1\r\n\r\n", ""},
        // The handler's own close: the answer does not announce it.
        FramingCase{"ClosedAfterTheAnswer", "GET /last HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nGET /last  "}),
    [](const auto& info) { return info.param.name; });

TEST_F(MiniServe, KeepsTheConnectionForTheNextRequest) {
  RawClient client(server.Port());
  // Both requests go out in one send, so bytes read beyond the first body must be kept for the
  // second request.
  ASSERT_TRUE(
      client.Send("PUT /1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"
                  "GET /2 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nPUT /1  x");
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nGET /2  ");
  EXPECT_EQ(server.ConnectionsAccepted(), 1u);
  client.Close();
  // The server notices the client's close on its own time, hence the polling.
  EXPECT_TRUE(testsupport::Eventually([&] { return server.ConnectionsOpen() == 0; }, 5s));
}

TEST_F(MiniServe, AsksForTheBodyWhenTheClientExpectsToBeAsked) {
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send("PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("ok"));
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nPUT /  ok");
}

TEST_F(MiniServe, StopEndsWaitingHandlersAndIdleConnections) {
  RawClient idle(server.Port());
  RawClient hanging(server.Port());
  ASSERT_TRUE(hanging.Send("GET /hang HTTP/1.1\r\n\r\n"));
  // Stopping before both connections are accepted would not exercise them.
  ASSERT_TRUE(testsupport::Eventually([&] { return server.ConnectionsOpen() == 2; }, 5s));
  crew.Stop();  // returns only once every thread has ended
  EXPECT_EQ(server.ConnectionsOpen(), 0u);
  EXPECT_EQ(hanging.ReadUntilClose(1s), "");
  EXPECT_TRUE(idle.WaitClosed(1s));
}

}  // namespace
}  // namespace lumivane::miniserve
