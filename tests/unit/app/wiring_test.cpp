// The service's wiring: what start-up learns when a part cannot be started.
#include "app/wiring.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>

#include "logging/level.h"
#include "support/log_capture.h"

namespace lumivane::app {
namespace {

TEST(StartListener, ThreadThatCannotStartIsReportedAndNeverServes) {
  testsupport::LogCapture cap;
  int attempts = 0;
  boost::asio::io_context loop;
  // The injected thread starter reports failure as pthread_create does, by returning the error
  // number, so the listener's thread never runs.
  Service service(loop, "", [&attempts](std::size_t, void* (*)(void*), void*) {
    ++attempts;
    return EAGAIN;
  });
  bool served = false;
  // The failure comes back as false and its error text goes to the log; the single attempt shows
  // that EAGAIN is not retried.
  EXPECT_FALSE(service.StartListener(8080, [&served] { served = true; }));
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(served);
  EXPECT_TRUE(cap.Has(logging::Level::Error,
                      "cannot start the listener thread: Resource temporarily unavailable"));
}

}  // namespace
}  // namespace lumivane::app
