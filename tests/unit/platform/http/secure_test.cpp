// The TLS module is loaded on the first https URL and not before, and a
// module that cannot serve is refused with a reason. This executable links
// neither OpenSSL nor nghttp2, so whatever of them it maps came with the
// module.
#include "platform/http/secure.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include "peers.h"
#include "platform/http/http_client.h"
#include "support/io_thread.h"
#include "support/support.h"

namespace lumivane::platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;

// The module and the libraries it links.
constexpr const char* kLibraries[] = {"/libssl.so", "/libcrypto.so", "/libnghttp2.so",
                                      "/liblumivane-secure.so"};

// Which of them this process has mapped.
std::vector<std::string> mappedTlsLibraries() {
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    for (const char* name : kLibraries) {
      if (line.find(name) != std::string::npos) found.push_back(line.substr(line.rfind('/')));
    }
  }
  return found;
}

bool mapped(const std::vector<std::string>& libs, const std::string& name) {
  for (const auto& l : libs) {
    if (l.starts_with(name)) return true;
  }
  return false;
}

Request put(const std::string& url) {
  return Request{"PUT", url, R"({"switch":true})", "application/json", 5s};
}

TEST(SecureModule, LoadedOnTheFirstHttpsUrlOnly) {
  ASSERT_TRUE(mappedTlsLibraries().empty()) << "mapped before any request";
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), ClientOptions{});
  FakeHttpServer server;

  const Result plain = client->Do(put(server.url("/plain")));
  EXPECT_EQ(plain.outcome, Result::Outcome::Response) << plain.error;
  EXPECT_TRUE(mappedTlsLibraries().empty()) << "an http request mapped TLS libraries";

  // A peer that hangs up: the handshake fails, after the module was loaded
  // for it.
  testpeers::Peer hangUp([](int fd) { ::shutdown(fd, SHUT_RDWR); });
  const std::string url = "https://127.0.0.1:" + std::to_string(hangUp.port()) + "/";
  const Result secure = client->Do(put(url));
  EXPECT_EQ(secure.outcome, Result::Outcome::Transport);
  EXPECT_TRUE(secure.error.starts_with("Put \"" + url + "\": tls: handshake failed: "))
      << secure.error;
  const auto libs = mappedTlsLibraries();
  for (const char* name : kLibraries) {
    EXPECT_TRUE(mapped(libs, name)) << name << " is not mapped after an https request";
  }
}

TEST(SecureModule, AModuleThatCannotServeIsRefusedWithTheReason) {
  struct Case {
    const char* file;
    std::string error;
  } cases[] = {
      {"liblumivane-secure-absent.so",
       "https unavailable: cannot load the TLS module: liblumivane-secure-absent.so: "},
      {LUMIVANE_TEST_WRONG_STAMP_MODULE,
       std::string("https unavailable: the TLS module ") + LUMIVANE_TEST_WRONG_STAMP_MODULE +
           " belongs to another build (0.0.0-another, expected " LUMIVANE_SECURE_STAMP ")"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(detail::LoadSecure(c.file, error), nullptr) << c.file;
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

}  // namespace
}  // namespace lumivane::platform::http
