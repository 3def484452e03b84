#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "inform/forwarder.h"
#include "support/support.h"
#include "unit/inform/fakes.h"

namespace lumivane::inform {
namespace {

using namespace std::chrono_literals;

// Two calls with the same value at once: the second waits for the first
// one's record and is held back, so the system sees one PUT.
TEST(InformConcurrent, SameValueTwiceGivesOnePut) {
  testsupport::FakeHttpServer server;
  server.SetHandler([](const testsupport::ReceivedRequest&) {
    testsupport::Reply r;
    r.delay = 50ms;  // keeps the first send in flight while the second call arrives
    return r;
  });
  auto client = platform::http::NewClient(platform::http::ClientOptions{});
  Forwarder forwarder(Forwarder::Deps{
      .config = [&] { return testing::QeloConfig(server.url("/"), 1h); },
      .client = client.get(),
  });
  std::atomic<int> sent{0};
  std::thread a([&] { sent += forwarder.Inform(false) ? 1 : 0; });
  std::thread b([&] { sent += forwarder.Inform(false) ? 1 : 0; });
  a.join();
  b.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace lumivane::inform
