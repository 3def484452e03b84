// GET /metrics on the listener: there only when the service offers an
// exposition, and then routed like every other GET route; without it the
// router answers /metrics as any unknown path. The intake counts what it
// refuses.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "listener/server.h"
#include "metrics/counters.h"
#include "support/support.h"

namespace lumivane::listener {
namespace {

using testsupport::ParseResponse;

const auto kPublisher = boost::asio::ip::make_address("127.0.0.1");
const auto kStranger = boost::asio::ip::make_address("10.1.2.3");

Deps deps(bool exposition, metrics::Counters* counters) {
  Deps d;
  d.inform = [](bool, std::function<void()> done) { done(); };
  d.touch = [] {};
  d.updateTDD = [](bool) {};
  d.metric = [] { return false; };
  d.senderAllowed = [](const boost::asio::ip::address& a) { return a == kPublisher; };
  if (exposition) d.exposition = [] { return std::string("x_total 1\n"); };
  d.counters = counters;
  return d;
}

ServerOptions quiet() {
  ServerOptions o;
  o.errorLog = [](std::string_view) {};
  return o;
}

struct Case {
  const char* request;  // method and target
  int withStatus;       // exposition on
  int withoutStatus;    // exposition off
  const char* allow;    // Allow header when on ("" for none)
};

TEST(ExpositionRouteTest, OnlyWhenOffered) {
  const Case cases[] = {
      {"GET /metrics", 200, 404, ""},
      {"GET /metrics?x=1", 200, 404, ""},
      {"GET /Metrics", 301, 404, ""},
      {"GET /metrics/", 301, 404, ""},
      {"OPTIONS /metrics", 200, 404, "GET, OPTIONS"},
      {"POST /metrics", 405, 404, "GET, OPTIONS"},
      {"HEAD /metrics", 405, 404, "GET, OPTIONS"},
      // The other routes stay as they are.
      {"GET /metricz", 200, 200, ""},
      {"GET /livez", 200, 200, ""},
      {"GET *", 405, 405, "GET, OPTIONS, POST"},
  };
  for (bool on : {true, false}) {
    boost::asio::io_context loop;  // ServeBytes drives a loop of its own
    Server server(loop, quiet(), deps(on, nullptr));
    for (const Case& c : cases) {
      const std::string raw =
          server.ServeBytes(std::string(c.request) + " HTTP/1.1\r\nHost: unit\r\n\r\n", kPublisher);
      const auto r = ParseResponse(raw);
      ASSERT_TRUE(r) << c.request << " on=" << on;
      EXPECT_EQ(r->status, on ? c.withStatus : c.withoutStatus) << c.request << " on=" << on;
      if (on && *c.allow) {
        EXPECT_EQ(r->Header("Allow"), c.allow) << c.request;
      }
      if (!on && r->status == 404 && !std::string_view(c.request).starts_with("HEAD")) {
        EXPECT_EQ(r->body, "404 page not found\n") << c.request;
      }
    }
  }
}

TEST(ExpositionRouteTest, AnswersTheTextWithItsContentType) {
  boost::asio::io_context loop;
  Server server(loop, quiet(), deps(true, nullptr));
  const auto r =
      ParseResponse(server.ServeBytes("GET /metrics HTTP/1.1\r\nHost: unit\r\n\r\n", kPublisher));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r->Header("Content-Length"), "10");
  EXPECT_EQ(r->body, "x_total 1\n");
}

// Refusals are counted where they are decided; a message that goes on is
// counted by whoever learns what the forwarder did with it.
TEST(ExpositionRouteTest, IntakeCountsRefusals) {
  metrics::Counters counters;
  boost::asio::io_context loop;
  Server server(loop, quiet(), deps(false, &counters));
  auto post = [&](const std::string& body, const boost::asio::ip::address& peer) {
    const auto r =
        ParseResponse(server.ServeBytes("POST / HTTP/1.1\r\nHost: unit\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body,
                                        peer));
    return r ? r->status : 0;
  };
  EXPECT_EQ(post("{\"TravelInformationSwitch\":true}", kPublisher), 200);
  EXPECT_EQ(post("{\"TravelInformationSwitch\":", kPublisher), 400);
  EXPECT_EQ(post("not json", kPublisher), 400);
  EXPECT_EQ(post("{\"TravelInformationSwitch\":true}", kStranger), 403);
  const metrics::Counters::Snapshot s = counters.Read();
  EXPECT_EQ(s.received[static_cast<std::size_t>(metrics::Received::Undecodable)], 2u);
  EXPECT_EQ(s.received[static_cast<std::size_t>(metrics::Received::RefusedSender)], 1u);
  EXPECT_EQ(s.received[static_cast<std::size_t>(metrics::Received::Forwarded)], 0u);
}

}  // namespace
}  // namespace lumivane::listener
