// The forwarder with the real HTTP client against a fake information system
// on loopback.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "inform/forwarder.h"
#include "logging/logger.h"
#include "support/io_thread.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "unit/inform/fakes.h"

namespace lumivane::inform {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testsupport::FakeHttpServer;
using testsupport::ReceivedRequest;
using testsupport::Reply;

// The exact body expected for the value false: the number comes from QeloConfig and both times
// from FixedWallTime. It is compared as a string, so key order and spacing count.
const std::string kWire =
    R"({"VRX-Header":{"rollingStockNumber":"2401","timeOfGeneration":"2024-03-05T07:08:09.045Z"},)"
    R"("TravelInformationSwitchValues":{"switchValue":false,"timeOfMeasurement":"2024-03-05T07:08:09.045Z"}})";

Reply answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

// A forwarder and the client on one event loop thread, as in the service.
class SyncForwarder {
 public:
  // The executor is copied before deps is moved into the forwarder. Members are initialised in the
  // order they are declared, so executor_ has to stay declared ahead of forwarder_.
  explicit SyncForwarder(Forwarder::Deps deps)
      : executor_(deps.executor), forwarder_(std::move(deps)) {}
  // The forwarder may still be busy right after it reported: wait until the
  // loop has moved on before it goes.
  ~SyncForwarder() {
    // The posted task runs behind work already queued on the loop, and the members are destroyed
    // only after this body ends. Since it blocks, the destructor must not run on the loop thread,
    // where the task could never get its turn.
    std::promise<void> idle;
    boost::asio::post(executor_, [&] { idle.set_value(); });
    idle.get_future().wait();
  }
  // One value through the forwarder, waiting until its forward has ended.
  bool Inform(bool tdd) {
    // The callback refers to this local promise, so the wait below also keeps it alive. The
    // callback has to come exactly once: without it the test hangs, and a second set_value would
    // throw.
    std::promise<bool> sent;
    forwarder_.Inform(tdd, [&](bool s) { sent.set_value(s); });
    return sent.get_future().get();
  }

 private:
  boost::asio::any_io_executor executor_;
  Forwarder forwarder_;
};

class ForwardOverHttp : public ::testing::Test {
 protected:
  std::unique_ptr<SyncForwarder> make(const std::string& url,
                                      std::chrono::nanoseconds timeout = {}) {
    // The config function is called after make has returned, so it captures url and timeout by
    // value. The client is passed as a bare pointer and stays owned by the fixture, which outlives
    // the forwarder held in a test body.
    return std::make_unique<SyncForwarder>(Forwarder::Deps{
        .config =
            [=] {
              return std::make_shared<const config::Config>(testing::QeloConfig(url, 10s, timeout));
            },
        .client = client.get(),
        .executor = io.executor(),
        .monotonic = std::chrono::steady_clock::now,
        .wall = testing::FixedWallTime,
    });
  }
  // Members are destroyed in reverse order, so the loop thread declared first outlasts the client
  // that runs on its executor.
  testsupport::IoThread io;
  std::unique_ptr<platform::http::Client> client =
      platform::http::NewClient(io.executor(), platform::http::ClientOptions{});
  FakeHttpServer server;
  testsupport::LogCapture cap{Level::Trace};
};

TEST_F(ForwardOverHttp, TheInformationSystemReceivesThePut) {
  auto forwarder = make(server.url("/tis/switch"));
  EXPECT_TRUE(forwarder->Inform(false));
  ASSERT_EQ(server.Requests().size(), 1u);
  const ReceivedRequest r = server.Requests()[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/tis/switch");
  EXPECT_EQ(r.body, kWire);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kWire.size()));
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("User-Agent"), "lumivane/0.1");
  // The capture takes everything from Trace up, so this also proves that a successful send logs
  // nothing beyond the one line.
  EXPECT_EQ(cap.Messages(),
            std::vector<std::string>{"Send " + kWire + " to qelo @ " + server.url("/tis/switch")});
}

TEST_F(ForwardOverHttp, AServerErrorIsASuccessfulSend) {
  server.SetHandler([](const ReceivedRequest&) { return answer(500); });
  auto forwarder = make(server.url("/"));
  EXPECT_TRUE(forwarder->Inform(true));
  EXPECT_EQ(server.Requests().size(), 1u);
  for (const auto& e : cap.Entries()) EXPECT_NE(e.level, Level::Error) << e.message;
}

TEST_F(ForwardOverHttp, ARefusedConnectionIsLoggedWithTheTransportError) {
  const testsupport::ReservedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";
  auto forwarder = make(url);
  // The result is true although nothing was delivered: it tells that the value was sent on, not
  // that the peer accepted it. The failure shows only in the log.
  EXPECT_TRUE(forwarder->Inform(true));
  const auto messages = cap.Messages();
  // The first message is the send line; the failure then adds two, one starting "PUT failed to IT"
  // and one starting "IT send failed".
  ASSERT_EQ(messages.size(), 3u);
  const std::string prefix = "Put \"" + url + "\": ";
  EXPECT_TRUE(messages[1].starts_with("PUT failed to IT " + url + " " + prefix)) << messages[1];
  EXPECT_TRUE(messages[2].starts_with("IT send failed " + prefix)) << messages[2];
  // With their own prefixes cut off, both failure lines must carry the same error text. Its
  // wording comes from the system, so it is compared with itself rather than spelled out.
  EXPECT_EQ(messages[1].substr(std::string("PUT failed to IT " + url + " ").size()),
            messages[2].substr(std::string("IT send failed ").size()));
}

struct RedirectCase {
  const char* name;
  int status;
  std::string wantMethod, wantBody;
};

class ForwardRedirect : public ForwardOverHttp,
                        public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(ForwardRedirect, IsFollowed) {
  server.SetHandler([&](const ReceivedRequest& r) {
    // Only the old target redirects, so the chain ends at /new after two requests.
    if (r.target == "/old") return answer(GetParam().status, {{"Location", server.url("/new")}});
    return answer(200);
  });
  auto forwarder = make(server.url("/old"));
  EXPECT_TRUE(forwarder->Inform(false));
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/new");
  EXPECT_EQ(reqs[1].method, GetParam().wantMethod);
  EXPECT_EQ(reqs[1].body, GetParam().wantBody);
  EXPECT_EQ(cap.Messages().size(), 1u) << "only the debug line";
}

// A 302 turns the PUT into a GET without a body, while a 307 repeats the method and the body
// unchanged.
INSTANTIATE_TEST_SUITE_P(Table, ForwardRedirect,
                         ::testing::Values(RedirectCase{"found_302_gets", 302, "GET", ""},
                                           RedirectCase{"temporary_307_puts", 307, "PUT", kWire}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardOverHttp, EndlessRedirectsAreAFailedSend) {
  server.SetHandler([&](const ReceivedRequest&) { return answer(302, {{"Location", "/loop"}}); });
  auto forwarder = make(server.url("/loop"));
  EXPECT_TRUE(forwarder->Inform(false));
  // The first PUT and nine followed redirects make ten requests; the tenth redirect is not
  // followed. The Location here is a bare path, so it must be resolved against the current
  // address. The error still names the original Put.
  EXPECT_EQ(server.Requests().size(), 10u);
  EXPECT_TRUE(cap.Has(Level::Error, "IT send failed Put \"" + server.url("/loop") +
                                        "\": stopped after 10 redirects"));
}

// A peer that accepts and never answers must not hold the forwarder: the
// send is cut off by its bound and logged as a failure.
TEST_F(ForwardOverHttp, APeerThatNeverAnswersIsCutOff) {
  server.SetHandler([](const ReceivedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  // The 200ms becomes the Timeout of the config and is the bound that ends this send.
  auto forwarder = make(server.url("/"), 200ms);
  EXPECT_TRUE(forwarder->Inform(true));
  const auto messages = cap.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[2].starts_with("IT send failed Put \"" + server.url("/") + "\": "))
      << messages[2];
  // The forwarder is free again: a changed value goes straight out.
  server.SetHandler([](const ReceivedRequest&) { return answer(200); });
  EXPECT_TRUE(forwarder->Inform(false));
  // The request that was cut off had already reached the server, so it counts beside the second
  // one.
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace lumivane::inform
