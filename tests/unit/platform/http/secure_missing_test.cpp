// Without its TLS module (this executable has no path to it) the client
// fails each https request with the reason and goes on serving http; a
// module that turns up later is taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/http/http_client.h"
#include "platform/http/secure.h"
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

// A failure to load (here: no file yet) is not kept; the first kit loaded is.
TEST(SecureModuleMissing, ALoaderTriesAgainAfterAFailureAndKeepsWhatItLoaded) {
  char dir[] = "/tmp/secure-loader-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/liblumivane-secure.so";
  detail::SecureLoader loader(file.c_str());

  std::string error;
  EXPECT_EQ(loader.Get(error), nullptr);
  EXPECT_NE(error.find("cannot load the TLS module"), std::string::npos) << error;

  ASSERT_EQ(::symlink(LUMIVANE_TEST_SECURE_MODULE, file.c_str()), 0);
  error.clear();
  const SecureKit* kit = loader.Get(error);
  EXPECT_NE(kit, nullptr) << error;

  ASSERT_EQ(::unlink(file.c_str()), 0);
  ::rmdir(dir);
  EXPECT_EQ(loader.Get(error), kit);
}

}  // namespace
}  // namespace lumivane::platform::http
