// The event loop's runner: it stops between handlers when told, runs dry
// otherwise, and a failure that escapes a handler is reported while the
// loop runs on.
#include "platform/asio/runner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumivane::platform::asio {
namespace {

TEST(RunUntil, StopsBetweenHandlersOnceDone) {
  boost::asio::io_context context;
  int ran = 0;
  for (int i = 0; i < 3; ++i) boost::asio::post(context, [&ran] { ++ran; });
  RunUntil(
      context, [&ran] { return ran == 2; }, [](std::string_view) {});
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(context.run(), 1u) << "the third handler is left for later";
}

TEST(RunUntil, AFailureThatEscapesIsReportedAndTheLoopRunsOn) {
  boost::asio::io_context context;
  std::vector<std::string> ran;
  boost::asio::post(context, [] { throw std::runtime_error("handler broke"); });
  boost::asio::post(context, [&ran] { ran.push_back("after"); });
  std::vector<std::string> escaped;
  RunUntil(
      context, [] { return false; },
      [&escaped](std::string_view what) { escaped.emplace_back(what); });
  EXPECT_EQ(escaped, std::vector<std::string>{"handler broke"});
  EXPECT_EQ(ran, std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace lumivane::platform::asio
