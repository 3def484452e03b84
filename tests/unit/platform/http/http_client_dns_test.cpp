// The client's name lookups against a name server of the test's own: every
// lookup is bounded by its request, and one that hangs holds up no other.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "platform/http/http_client.h"
#include "support/fake_dns.h"
#include "support/io_thread.h"
#include "support/support.h"

namespace lumivane::platform::http {
namespace {

using namespace std::chrono_literals;

Request put(const std::string& url, std::chrono::nanoseconds timeout) {
  return Request{"PUT", url, "{}", "application/json", timeout};
}

class HttpClientDnsTest : public ::testing::Test {
 protected:
  HttpClientDnsTest() {
    ClientOptions options;
    options.nameServersForTest = dns.Servers();
    client = NewClient(io.executor(), options);
    dns.Answer("it.test", "127.0.0.1");
    dns.Drop("hang.test");
  }
  std::string url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(server.port()) + "/api";
  }

  testsupport::FakeDnsServer dns;
  testsupport::FakeHttpServer server;
  testsupport::IoThread io;
  std::unique_ptr<Client> client;
};

TEST_F(HttpClientDnsTest, ANamedHostIsLookedUpAndServed) {
  const Result r = client->Do(put(url("it.test"), 5s));
  ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "it.test:" + std::to_string(server.port()));
}

TEST_F(HttpClientDnsTest, FailedLookupsReadAsBefore) {
  const struct {
    std::string host;
    std::chrono::nanoseconds bound;
    std::string cause;
  } cases[] = {
      {"nowhere.test", 5s, "lookup nowhere.test: Host not found (authoritative)"},
      // The request's bound ends a lookup that gets no answer.
      {"hang.test", 200ms, "request timed out after 200ms"},
  };
  for (const auto& c : cases) {
    const Result r = client->Do(put(url(c.host), c.bound));
    EXPECT_EQ(r.outcome, Result::Outcome::Transport) << c.host;
    EXPECT_EQ(r.error, "Put \"" + url(c.host) + "\": " + c.cause);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpClientDnsTest, AHangingLookupHoldsUpNoOtherRequest) {
  std::atomic<bool> ended{false};
  client->Send(put(url("hang.test"), 1h), [&](Result) { ended = true; });
  ASSERT_TRUE(testsupport::Eventually([&] { return dns.Queries("hang.test") >= 1; }));
  const Result r = client->Do(put(url("it.test"), 5s));
  EXPECT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  EXPECT_FALSE(ended);
}

// The name comes back after a spell without an answer: the next request
// goes through at once, although the lookup that timed out would still be
// waiting for its name server.
TEST_F(HttpClientDnsTest, ANameThatIsAnsweredAgainServesTheNextRequest) {
  dns.Drop("flaky.test");
  EXPECT_EQ(client->Do(put(url("flaky.test"), 200ms)).error,
            "Put \"" + url("flaky.test") + "\": request timed out after 200ms");
  dns.Answer("flaky.test", "127.0.0.1");
  const Result r = client->Do(put(url("flaky.test"), 5s));
  EXPECT_EQ(r.outcome, Result::Outcome::Response) << r.error;
}

}  // namespace
}  // namespace lumivane::platform::http
