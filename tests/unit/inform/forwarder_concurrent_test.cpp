#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "inform/forwarder.h"
#include "support/io_thread.h"
#include "support/support.h"
#include "unit/inform/fakes.h"

namespace lumivane::inform {
namespace {

using namespace std::chrono_literals;

// Two calls with the same value at once, from two threads: the second is
// decided after the first one's record and is held back, so the system
// sees one PUT.
TEST(InformConcurrent, SameValueTwiceGivesOnePut) {
  testsupport::FakeHttpServer server;
  server.SetHandler([](const testsupport::ReceivedRequest&) {
    testsupport::Reply r;
    r.delay = 50ms;  // keeps the first send in flight while the second call arrives
    return r;
  });
  testsupport::IoThread io;
  auto client = platform::http::NewClient(io.executor(), platform::http::ClientOptions{});
  Forwarder forwarder(Forwarder::Deps{
      .config =
          [&] {
            return std::make_shared<const config::Config>(testing::QeloConfig(server.url("/"), 1h));
          },
      .client = client.get(),
      .executor = io.executor(),
  });
  std::promise<bool> a, b;
  std::thread ta([&] { forwarder.Inform(false, [&](bool s) { a.set_value(s); }); });
  std::thread tb([&] { forwarder.Inform(false, [&](bool s) { b.set_value(s); }); });
  ta.join();
  tb.join();
  const int sent = (a.get_future().get() ? 1 : 0) + (b.get_future().get() ? 1 : 0);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(server.Requests().size(), 1u);
  // The forwarder may still be busy right after it reported.
  std::promise<void> idle;
  boost::asio::post(io.executor(), [&] { idle.set_value(); });
  idle.get_future().wait();
}

}  // namespace
}  // namespace lumivane::inform
