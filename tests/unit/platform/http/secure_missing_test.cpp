// Without its TLS module (this executable has no path to it) the client
// fails each https request with the reason and goes on serving http.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/http_client.h"
#include "support/io_thread.h"
#include "support/support.h"

namespace lumivane::platform::http {
namespace {

using namespace std::chrono_literals;

TEST(SecureModuleMissing, HttpsRequestsFailWithTheReasonAndHttpGoesOn) {
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), ClientOptions{});
  testsupport::FakeHttpServer server;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (int i = 0; i < 2; ++i) {
    const Result r = client->Do(Request{"PUT", url, "{}", "application/json", 5s});
    EXPECT_EQ(r.outcome, Result::Outcome::Transport);
    EXPECT_EQ(r.error, "Put \"" + url +
                           "\": https unavailable: cannot load the TLS module: "
                           "liblumivane-secure.so: cannot open shared object file: No such "
                           "file or directory");
  }
  const Result plain = client->Do(Request{"PUT", server.url("/"), "{}", "application/json", 5s});
  EXPECT_EQ(plain.outcome, Result::Outcome::Response) << plain.error;
}

}  // namespace
}  // namespace lumivane::platform::http
