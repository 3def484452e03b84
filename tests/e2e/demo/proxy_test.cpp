// The chaos run's fault-injecting proxy over loopback, between a raw client
// and a fake HTTP peer: what each fault lets through, what it keeps back,
// and that clearing a fault or cutting every connection takes effect.
#include "proxy.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/support.h"

namespace lumivane::chaos {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::RawClient;

// The body is exactly 11 bytes, as Content-Length says; change the two together, or the peer waits
// for bytes that never come or finds some left over.
const std::string kRequest =
    "PUT /api/tis HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n{\"on\":true}";

// Member order matters: the proxy is built last because it needs the crew and the server's port.
// The destructor body stops the crew while all three still exist; the members then go in reverse
// order, proxy first.
struct Proxied : testing::Test {
  Proxied() { proxy.Start(); }
  ~Proxied() override { crew.Stop(); }
  FakeHttpServer server;
  miniserve::Crew crew;
  FaultProxy proxy{crew, 0, server.port()};
};

struct PassCase {
  Fault fault;
};
// GoogleTest finds this overload through the argument's namespace and names the fault in a failure
// instead of dumping bytes.
void PrintTo(const PassCase& c, std::ostream* os) { *os << KindName(c.fault.kind); }

class FaultsThatLetTheAnswerThrough : public Proxied,
                                      public testing::WithParamInterface<PassCase> {};

TEST_P(FaultsThatLetTheAnswerThrough, RequestAndAnswerArriveUntouched) {
  server.SetHandler([](const testsupport::ReceivedRequest&) {
    testsupport::Reply r;
    // The body is 3003 bytes, and the distinct ending makes a lost tail show up in the comparison.
    r.body = std::string(3000, 'a') + "end";
    return r;
  });
  // The fault is in place before the client connects, so the connection meets it from its start.
  proxy.Set(GetParam().fault);
  RawClient client(proxy.Port());
  ASSERT_TRUE(client.Send(kRequest));
  const auto answer = testsupport::ParseResponse(client.ReadResponse(20s));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::string(3000, 'a') + "end");
  // Asserted rather than expected, since indexing an empty list on the next line would be
  // undefined.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "{\"on\":true}");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultsThatLetTheAnswerThrough,
                         testing::Values(PassCase{Fault{}},
                                         PassCase{Fault{Fault::Kind::Delay, 50ms, 0}},
                                         PassCase{Fault{Fault::Kind::Trickle, 1ms, 700}},
                                         PassCase{Fault{Fault::Kind::HalfClose, 0ms, 0}}));

struct LossCase {
  Fault::Kind kind;
  bool serverHears;  // the request reaches the server, only the answer is lost
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << KindName(c.kind); }

class FaultsThatLoseTheAnswer : public Proxied, public testing::WithParamInterface<LossCase> {};

TEST_P(FaultsThatLoseTheAnswer, TheClientSeesItsConnectionEndUnanswered) {
  proxy.Set(Fault{GetParam().kind, 0ms, 0});
  RawClient client(proxy.Port());
  ASSERT_TRUE(client.Send(kRequest));
  if (GetParam().serverHears) {
    ASSERT_TRUE(server.WaitForRequests(1));
  }
  EXPECT_TRUE(client.WaitClosed(10s));
  EXPECT_EQ(client.ReadUntilClose(1s), "");
  // For Reset the count must be 0: the request itself was kept back, not just the answer.
  EXPECT_EQ(server.Requests().size(), GetParam().serverHears ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultsThatLoseTheAnswer,
                         testing::Values(LossCase{Fault::Kind::Reset, false},
                                         LossCase{Fault::Kind::CutAfterSend, true}));

TEST_F(Proxied, ABlackholeSwallowsUntilTheConnectionIsCut) {
  proxy.Set(Fault{Fault::Kind::Blackhole, 0ms, 0});
  RawClient client(proxy.Port());
  ASSERT_TRUE(client.Send(kRequest));
  // The cut reaches the connection once the proxy has taken it.
  EXPECT_TRUE(testsupport::Eventually([&] {
    proxy.CutAll();
    return client.WaitClosed(20ms);
  }));
  EXPECT_EQ(client.ReadUntilClose(1s), "");
  // The proxy swallowed the bytes without even opening a connection to the server.
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST_F(Proxied, RefusesWhileToldAndListensAgainOnTheSamePort) {
  const int port = proxy.Port();
  proxy.Set(Fault{Fault::Kind::Refuse, 0ms, 0});
  // Each round makes a fresh connection, as the listener may close some time after Set returns.
  EXPECT_TRUE(testsupport::Eventually([&] { return !RawClient(port).connected(); }));
  proxy.Set(Fault{});
  EXPECT_TRUE(testsupport::Eventually([&] { return RawClient(port).connected(); }));
  // An accepted connection alone does not prove forwarding, so a whole exchange goes through the
  // reopened port.
  const auto answer = testsupport::HttpRequest(port, "PUT", "/api/tis", "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(Proxied, CutAllEndsAKeptAliveConnection) {
  RawClient client(proxy.Port());
  ASSERT_TRUE(client.Send(kRequest));
  // Reading the full answer first ensures the cut meets an established, idle connection rather
  // than one still being set up.
  ASSERT_TRUE(testsupport::ParseResponse(client.ReadResponse()));
  proxy.CutAll();
  EXPECT_TRUE(client.WaitClosed(10s));
  EXPECT_EQ(server.connectionsAccepted(), 1u);
}

}  // namespace
}  // namespace lumivane::chaos
