// The request path driven from byte buffers (Server::ServeBytes): framing,
// raw refusals, the handlers and their peers, without sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes.h"
#include "listener/server.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/support.h"

namespace lumivane::listener {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::ErrorLines;
using testing::FakePeers;
using testing::Gate;
using testsupport::ParsedResponse;
using testsupport::ParseResponse;

// FakePeers allows exactly this address from its constructor on, so a request served with the
// default peer passes the sender check.
const auto kPublisher = boost::asio::ip::make_address("127.0.0.1");

// Splits the bytes of several answers in a row (Content-Length framing).
std::vector<ParsedResponse> splitResponses(std::string raw) {
  std::vector<ParsedResponse> out;
  while (!raw.empty()) {
    const auto end = raw.find("\r\n\r\n");
    // Bytes without a complete head end the split, so a truncated answer shows up as a missing one
    // in the caller's count.
    if (end == std::string::npos) break;
    auto head = ParseResponse(raw.substr(0, end + 4));
    if (!head) break;
    // The head is parsed first only to learn where the body ends; the next answer begins right
    // behind it. No Content-Length counts as no body, so an answer whose body runs until the close
    // would lose it here.
    const std::string cl = head->Header("Content-Length");
    const std::size_t length = cl.empty() ? 0 : std::stoull(cl);
    auto r = ParseResponse(raw.substr(0, end + 4 + length));
    out.push_back(*r);
    raw.erase(0, std::min(raw.size(), end + 4 + length));
  }
  return out;
}

// Such a refusal carries no Content-Length and no Date: its body is the status text again and ends
// with the connection. The tests compare it byte for byte.
std::string rawRefusal(const std::string& status) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

// Each line in extra must bring its own CRLF, since the one added after it is the blank line that
// ends the head. An empty body still declares "Content-Length: 0", unlike a request without the
// field.
std::string post(const std::string& body, const std::string& extra = "") {
  return "POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

// Gives each test a server with fake peers behind it and a sink for its own messages. A test puts
// the bytes of one connection into serve and gets back what the server wrote to it; what reached
// the peers is read from peers_ afterwards. Calls of serve within a test share the server and the
// peers, so a value taken in by one is seen by the next.
class ServeBytesTest : public ::testing::Test {
 protected:
  ServerOptions options() {
    ServerOptions o;
    o.errorLog = errors_.sink();
    return o;
  }
  std::string serve(const std::string& raw, boost::asio::ip::address peer = kPublisher) {
    return server_.ServeBytes(raw, peer);
  }
  FakePeers peers_;
  ErrorLines errors_;
  // ServeBytes drives a loop of its own; nobody runs this one.
  boost::asio::io_context loop_;
  // Must stay the last member. Its initializer takes the sink and the deps, which hold pointers to
  // errors_ and peers_, and a reference to loop_; members are built in the order of declaration
  // and destroyed in reverse, so the server comes after all three and goes before them.
  Server server_{loop_, options(), peers_.deps()};
};

struct RefusalCase {
  const char* name;
  std::string request;
  std::string answer;
};

// The fixture is already a Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class RawRefusals : public ServeBytesTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RawRefusals, AnswerOnTheRawConnectionAndClose) {
  // Whatever follows the refused request is never answered.
  const std::string raw = GetParam().request + "GET /livez HTTP/1.1\r\nHost: unit\r\n\r\n";
  // The whole output is compared, so an answer to the request behind the refused one would show as
  // extra bytes.
  EXPECT_EQ(serve(raw), GetParam().answer);
  EXPECT_TRUE(peers_.Informed().empty());
}

// A coding other than chunked gets 501, also when chunked follows it and the body's end could be
// found; a contradiction between Content-Length and chunked gets 400. In HeaderOverLimit the value
// alone has 1,052,672 bytes, the full limit, so the request line and the other fields push it
// over.
INSTANTIATE_TEST_SUITE_P(
    Framing, RawRefusals,
    ::testing::Values(
        RefusalCase{"Garbage", "NOT HTTP AT ALL\r\n\r\n", rawRefusal("400 Bad Request")},
        RefusalCase{"BadVersion", "GET /livez HTTP/2.0\r\nHost: unit\r\n\r\n",
                    rawRefusal("400 Bad Request")},
        RefusalCase{"NoHost", "GET /livez HTTP/1.1\r\n\r\n", rawRefusal("400 Bad Request")},
        RefusalCase{"TwoHosts", "GET /livez HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                    rawRefusal("400 Bad Request")},
        RefusalCase{"BadTarget", "GET livez HTTP/1.1\r\nHost: unit\r\n\r\n",
                    rawRefusal("400 Bad Request")},
        RefusalCase{"BadEscape", "GET /live%zz HTTP/1.1\r\nHost: unit\r\n\r\n",
                    rawRefusal("400 Bad Request")},
        RefusalCase{"LengthAndChunked",
                    "POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: 3\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    rawRefusal("400 Bad Request")},
        RefusalCase{"BadChunk",
                    "POST / HTTP/1.1\r\nHost: unit\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                    rawRefusal("400 Bad Request")},
        RefusalCase{"GzipCoding",
                    "POST / HTTP/1.1\r\nHost: unit\r\nTransfer-Encoding: gzip\r\n\r\nxxxx",
                    rawRefusal("501 Not Implemented")},
        RefusalCase{"GzipThenChunked",
                    "POST / HTTP/1.1\r\nHost: unit\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                    "0\r\n\r\n",
                    rawRefusal("501 Not Implemented")},
        RefusalCase{"HeaderOverLimit",
                    "GET /livez HTTP/1.1\r\nHost: unit\r\nX-Big: " +
                        std::string((1u << 20) + 4096, 'a') + "\r\n\r\n",
                    rawRefusal("431 Request Header Fields Too Large")}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServeBytesTest, HeaderUpToTheLimitIsServed) {
  // Request line and fields of exactly 1 MiB + 4096 bytes, final CRLF included.
  const std::string start = "GET /livez HTTP/1.1\r\nHost: unit\r\nX-Big: ";
  // The start takes 40 bytes and the two closing CRLFs 4, which leaves 1,052,628 of the 1,052,672
  // for the value. One byte more would be over the limit.
  const std::size_t fill = (1u << 20) + 4096 - start.size() - 4;
  const auto answers = splitResponses(serve(start + std::string(fill, 'a') + "\r\n\r\n"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
}

TEST_F(ServeBytesTest, ProbesAnswerEmptyAndKeepTheConnection) {
  const auto answers = splitResponses(
      serve("GET /livez HTTP/1.1\r\nHost: unit\r\n\r\nGET /readyz HTTP/1.1\r\nHost: unit\r\n\r\n"));
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    // The explicit zero lets a client on a kept connection know that the answer is over.
    EXPECT_EQ(a.Header("Content-Length"), "0");
    EXPECT_FALSE(a.HasHeader("Content-Type"));
    // HTTP/1.1 keeps the connection by default, so no Connection field means that it stays open.
    EXPECT_FALSE(a.HasHeader("Connection"));
    EXPECT_TRUE(a.HasHeader("Date"));
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(ServeBytesTest, MetricsDocumentFollowsTheMetric) {
  const std::string get = "GET /metricz HTTP/1.1\r\nHost: unit\r\n\r\n";
  auto answers = splitResponses(serve(get));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(answers[0].Header("Content-Length"), "13");
  EXPECT_EQ(answers[0].body, "{\"tdd\":false}");

  // Both requests travel on one connection and are handled in order: the fake forwarder ends at
  // once, the value is recorded in the fake's metric, and the GET behind it reads true. The
  // document shrinks from 13 bytes to 12 with the shorter word.
  answers = splitResponses(serve(post("{\"TravelInformationSwitch\":true}") + get));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].body, "{\"tdd\":true}");
  EXPECT_EQ(answers[1].Header("Content-Length"), "12");
}

TEST_F(ServeBytesTest, HeadGetsHeadersWithoutBody) {
  const std::string raw = serve("HEAD /livez HTTP/1.1\r\nHost: unit\r\n\r\n");
  // Parsed directly, not with splitResponses: the length announces a body that HEAD does not get,
  // and the split would take bytes behind the head for it.
  const auto r = ParseResponse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->Header("Allow"), "GET, OPTIONS");
  // The length of "Method Not Allowed\n", the body that another method would have received.
  EXPECT_EQ(r->Header("Content-Length"), "19");
  EXPECT_EQ(r->body, "");
}

TEST_F(ServeBytesTest, RouterAnswersGoOnTheWire) {
  const auto r = ParseResponse(serve("GET /LiveZ?x=1 HTTP/1.1\r\nHost: unit\r\n\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("Location"), "/livez?x=1");
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, "<a href=\"/livez?x=1\">Moved Permanently</a>.\n\n");
}

struct OptionsCase {
  const char* name;
  std::size_t bodySize;
  bool keepsConnection;
};

class OptionsStar : public ServeBytesTest, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(OptionsStar, AnswersItselfAndDropsASmallBody) {
  const std::string body(GetParam().bodySize, 'b');
  const auto answers = splitResponses(
      serve("OPTIONS * HTTP/1.1\r\nHost: unit\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body + "GET /livez HTTP/1.1\r\nHost: unit\r\n\r\n"));
  // Only the first answer is certain at this point; whether a second one follows depends on the
  // row.
  ASSERT_GE(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].Header("Content-Length"), "0");
  // The router's own answer to OPTIONS "*" has an Allow field, so its absence shows that this one
  // comes from the server itself.
  EXPECT_FALSE(answers[0].HasHeader("Allow"));
  // On a kept connection the body must be gone before the next request is parsed. Past the limit
  // the server closes instead, and the GET behind the body gets no answer.
  if (GetParam().keepsConnection) {
    EXPECT_FALSE(answers[0].HasHeader("Connection"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].status, 200);
  } else {
    EXPECT_EQ(answers[0].Header("Connection"), "close");
    EXPECT_EQ(answers.size(), 1u);
  }
}

// The limit is inclusive: 4096 bytes are still dropped, 4097 close the connection.
INSTANTIATE_TEST_SUITE_P(Bodies, OptionsStar,
                         ::testing::Values(OptionsCase{"NoBody", 0, true},
                                           OptionsCase{"AtTheLimit", 4096, true},
                                           OptionsCase{"OverTheLimit", 4097, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServeBytesTest, UnreadBodiesAreDrainedForTheNextRequest) {
  const std::string body(1000, 'x');
  const auto answers =
      splitResponses(serve("GET /livez HTTP/1.1\r\nHost: unit\r\nContent-Length: 1000\r\n\r\n" +
                           body + "GET /readyz HTTP/1.1\r\nHost: unit\r\n\r\n"));
  ASSERT_EQ(answers.size(), 2u);
  // The status matters as much as the count: if the 1000 bytes were left in the stream, they would
  // run into the second request line and that request would be refused with a 400.
  EXPECT_EQ(answers[1].status, 200);
}

// HTTP/1.0 has the opposite default: the connection closes after one answer unless the client asks
// to keep it, and the server then has to confirm that in its own Connection field. These requests
// also do without a Host field, which 1.1 requires.
TEST_F(ServeBytesTest, Http10ClosesUnlessAskedToKeepAlive) {
  auto answers = splitResponses(serve("GET /livez HTTP/1.0\r\n\r\nGET /livez HTTP/1.0\r\n\r\n"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Header("Connection"), "close");

  answers = splitResponses(
      serve("GET /livez HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /livez HTTP/1.0\r\n\r\n"));
  // The second request does not ask for keep-alive itself; the first one's wish is what got it
  // read at all.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].Header("Connection"), "keep-alive");
}

// --- the status intake -------------------------------------------------------

struct IntakeCase {
  const char* name;
  std::string request;
  int status;
  std::vector<bool> informed;
  std::string errorLine;  // empty: none expected
};

class Intake : public ServeBytesTest, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(Intake, DecodesForwardsAndRecords) {
  // Must be in place before the request is served, as the log lines are written during it.
  testsupport::LogCapture cap;
  const auto answers = splitResponses(serve(GetParam().request));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, GetParam().status);
  EXPECT_EQ(answers[0].body, "");
  EXPECT_EQ(answers[0].Header("Content-Length"), "0");
  EXPECT_EQ(peers_.Informed(), GetParam().informed);
  // One touch belongs to each value forwarded; a refused body causes none.
  EXPECT_EQ(peers_.Touches(), static_cast<int>(GetParam().informed.size()));
  if (GetParam().informed.empty()) {
    // A refused body leaves no trace of a received value, whichever it was.
    for (const auto& m : cap.Messages()) {
      EXPECT_THAT(m, ::testing::Not(::testing::HasSubstr("Received muc status"))) << cap.Lines();
    }
  } else {
    // An accepted row holds exactly one value, as each request carries one message.
    const bool v = GetParam().informed.front();
    EXPECT_TRUE(cap.Has(Level::Debug,
                        std::string("Received muc status for TDD ") + (v ? "true" : "false")));
  }
  // A row with an empty errorLine makes no claim about error lines in the log.
  if (!GetParam().errorLine.empty()) {
    EXPECT_TRUE(cap.Has(Level::Error, GetParam().errorLine));
  }
}

// The value counts as complete at its closing brace, so what trails behind it does no harm, and
// both an empty object and null stand for false. The chunk sizes are hexadecimal: 5, 1a (26) and 1
// byte make up the 32 of the whole message, split within the key. CutShort delivers every byte it
// declares; what is incomplete is the JSON, hence "unexpected EOF" where an empty body gives plain
// "EOF".
INSTANTIATE_TEST_SUITE_P(
    Messages, Intake,
    ::testing::Values(
        IntakeCase{"SwitchTrue", post("{\"TravelInformationSwitch\":true}"), 200, {true}, ""},
        IntakeCase{"SwitchFalse", post("{\"TravelInformationSwitch\":false}"), 200, {false}, ""},
        IntakeCase{"LowerCaseKey", post("{\"travelinformationswitch\":true}"), 200, {true}, ""},
        IntakeCase{"EmptyObject", post("{}"), 200, {false}, ""},
        IntakeCase{"Null", post("null"), 200, {false}, ""},
        IntakeCase{
            "TrailingBytes", post("{\"TravelInformationSwitch\":true} and more"), 200, {true}, ""},
        IntakeCase{"Chunked",
                   "POST / HTTP/1.1\r\nHost: unit\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\n{\"Tra\r\n1a\r\nvelInformationSwitch\":true\r\n1\r\n}\r\n0\r\n\r\n",
                   200,
                   {true},
                   ""},
        IntakeCase{"StringSwitch", post("{\"TravelInformationSwitch\":\"true\"}"), 400, {}, ""},
        IntakeCase{"EmptyBody",
                   post(""),
                   400,
                   {},
                   "Could not unmarshall message from muc_communicator EOF"},
        IntakeCase{"NoLength",
                   "POST / HTTP/1.1\r\nHost: unit\r\n\r\n",
                   400,
                   {},
                   "Could not unmarshall message from muc_communicator EOF"},
        IntakeCase{"CutShort",
                   post("{\"TravelInformationSwitch\":tr"),
                   400,
                   {},
                   "Could not unmarshall message from muc_communicator unexpected EOF"}),
    [](const auto& info) { return info.param.name; });

// A body that the client's end of the connection cuts short is a body cut
// short, however few of its bytes came: never an empty one. Found by the
// chaos run (make chaos SEED=4): a half close on the publisher's side right
// after the request's head made the service report the empty body's "EOF".
TEST_F(ServeBytesTest, ABodyTheConnectionCutsShortIsNoEmptyBody) {
  // The head promises 58 bytes and at most 6 come. Nothing at all and blanks alone are the telling
  // cases, because a decoder that saw only these bytes could take the body for an empty one.
  for (const std::string sent : {"", "   ", "{\"Trav"}) {
    testsupport::LogCapture cap;
    // No answer is written to a client that ended its side within the body; the log line is the
    // only trace.
    EXPECT_EQ(serve("POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: 58\r\n\r\n" + sent), "");
    EXPECT_TRUE(
        cap.Has(Level::Error, "Could not unmarshall message from muc_communicator unexpected EOF"))
        << "after '" << sent << "': " << cap.Lines();
  }
  EXPECT_TRUE(peers_.Informed().empty());
}

TEST_F(ServeBytesTest, IntakeContinuesAfterExpect100) {
  const std::string raw =
      serve(post("{\"TravelInformationSwitch\":true}", "Expect: 100-continue\r\n"));
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  // The interim answer is checked and cut off first, as the final one is parsed from the bytes
  // behind it. The ASSERT also guards that cut: substr throws if the start lies beyond the end.
  ASSERT_EQ(raw.substr(0, cont.size()), cont);
  const auto r = ParseResponse(raw.substr(cont.size()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(peers_.Informed(), std::vector<bool>{true});
}

// The probe never asks for the body, so no 100 Continue goes out. A client in that position may
// send its body or leave it out, and the server could not tell its bytes from a next request;
// closing is the way out, and the GET behind the five bytes goes unanswered.
TEST_F(ServeBytesTest, UnreadBodyBehindExpect100ClosesTheConnection) {
  const auto answers = splitResponses(
      serve("GET /livez HTTP/1.1\r\nHost: unit\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
            "xxxxxGET /livez HTTP/1.1\r\nHost: unit\r\n\r\n"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].Header("Connection"), "close");
}

TEST_F(ServeBytesTest, IntakeDrainsTheRestOfALargeBody) {
  // The value ends early; the 2 MB behind it are read and dropped, and the
  // connection serves the next request.
  const std::string body = "{\"TravelInformationSwitch\":true}" + std::string(2 << 20, ' ');
  const auto answers =
      splitResponses(serve(post(body) + "GET /metricz HTTP/1.1\r\nHost: unit\r\n\r\n"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  // This one answer proves two things: the stream was at a request boundary again, and the value
  // had been recorded.
  EXPECT_EQ(answers[1].body, "{\"tdd\":true}");
}

// A forward that ends on another thread, after the connection has read
// everything (or has already closed), still comes back to ServeBytes' loop:
// ServeBytes returns only once it has, with the answer when there is one.
struct LateForwardCase {
  const char* name;
  std::string request;
  // The statuses of the answers expected on the wire, in order; empty when the client is gone and
  // gets none.
  std::vector<int> statuses;
};

class LateForward : public ServeBytesTest, public ::testing::WithParamInterface<LateForwardCase> {};

TEST_P(LateForward, ServeBytesWaitsForItsEnd) {
  Gate gate;
  peers_.gate = &gate;
  // serve blocks until the forward has ended, so it needs a thread of its own; on the test's
  // thread nobody would be left to open the gate.
  auto served = std::async(std::launch::async, [&] { return serve(GetParam().request); });
  // Wait for the forward to stand at the gate before looking at serve: otherwise a timeout below
  // could merely mean that the request had not got that far.
  ASSERT_TRUE(gate.WaitForWaiters(1));
  // With the gate closed serve has no reason to return, so a slow machine cannot make this fail;
  // it can only hide an early return that takes longer than 100 ms.
  EXPECT_EQ(served.wait_for(100ms), std::future_status::timeout)
      << "ServeBytes returned while a forward was still in flight";
  gate.Open();
  std::vector<int> statuses;
  for (const auto& a : splitResponses(served.get())) statuses.push_back(a.status);
  EXPECT_EQ(statuses, GetParam().statuses);
  EXPECT_EQ(peers_.Informed(), std::vector<bool>{true});
}

// ClientGoneFirst declares 100 bytes and sends the 32 of a complete value. That is enough to
// forward it, so the peers hear of it although no answer can follow.
INSTANTIATE_TEST_SUITE_P(
    Forwards, LateForward,
    ::testing::Values(
        LateForwardCase{"Answered", post("{\"TravelInformationSwitch\":true}"), {200}},
        // The value is complete and forwarded, then the client leaves
        // before the rest of the declared body: no one to answer.
        LateForwardCase{"ClientGoneFirst",
                        "POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: 100\r\n\r\n"
                        "{\"TravelInformationSwitch\":true}",
                        {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServeBytesTest, StrangersAreRefused) {
  testsupport::LogCapture cap;
  // The sender check applies to the message route only. The refused message's body is still
  // consumed and the connection kept, so the probe behind it is parsed and answered.
  const auto answers = splitResponses(serve(
      post("{\"TravelInformationSwitch\":true}") + "GET /livez HTTP/1.1\r\nHost: unit\r\n\r\n",
      boost::asio::ip::make_address("10.1.2.3")));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 403);
  EXPECT_EQ(answers[0].body, "");
  EXPECT_EQ(answers[1].status, 200) << "the probes stay open";
  EXPECT_TRUE(peers_.Informed().empty());
  EXPECT_EQ(peers_.Touches(), 0);
  EXPECT_TRUE(
      cap.Has(Level::Error, "Refused status message from 10.1.2.3: not the muc_communicator"));
}

// A socket that takes both IPv6 and IPv4 reports an IPv4 peer in this mapped form, and the list
// holds the plain one.
TEST_F(ServeBytesTest, MappedAddressOfTheSenderIsAccepted) {
  const auto answers =
      splitResponses(serve(post("{}"), boost::asio::ip::make_address("::ffff:127.0.0.1")));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
}

TEST_F(ServeBytesTest, FailureInAHandlerDropsTheConnectionOnly) {
  // The fake runs this hook before it records anything, so the exception leaves the handler in the
  // middle of the forward.
  peers_.informHook = [](bool) { throw std::runtime_error("forwarder exploded"); };
  // The connection ends without a byte: neither the failed request nor the probe behind it is
  // answered.
  EXPECT_EQ(serve(post("{}") + "GET /livez HTTP/1.1\r\nHost: unit\r\n\r\n",
                  boost::asio::ip::make_address("127.0.0.1")),
            "");
  const auto lines = errors_.Lines();
  // One failure makes one message, and it must name both the peer and the cause.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("forwarder exploded"), std::string::npos) << lines[0];
  EXPECT_EQ(peers_.Touches(), 0);
  // The server goes on serving.
  peers_.informHook = nullptr;
  // The same server takes the same message again, now without the hook. at(0) throws if no answer
  // came, so an empty result fails the test too.
  EXPECT_EQ(splitResponses(serve(post("{}"))).at(0).status, 200);
}

}  // namespace
}  // namespace lumivane::listener
