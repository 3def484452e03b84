// The road over IPv6: a publisher at an IPv6 address, written with or without
// the brackets of a URL, a listener on ::1 or on every address, and senders
// compared as addresses, an IPv4 client of a dual-stack listener included.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "support/service.h"
#include "support/support.h"

namespace lumivane {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeHttpServer;
using testsupport::ServiceConfig;
using namespace std::chrono_literals;

// POSTs a status message from `from` (an IPv4 or IPv6 loopback address) to
// the same kind of address's `port`; the answer's status, 0 for none.
int postStatus(const std::string& from, int port, const std::string& body) {
  const bool v6 = from.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const timeval tenSeconds{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds);
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, from.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string answer;
  if (rc == 0) {
    const std::string request =
        "POST / HTTP/1.1\r\nHost: lumivane\r\nContent-Type: "
        "application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

struct Case {
  const char* name;
  std::string mucHost, restHost, returnHost;  // YAML scalars as written
  std::string publisherAt;                    // where the fake publisher listens
  std::string postFrom;
  std::string announced;  // the address the subscription carries
  int status;             // the status message's answer
};

const Case kCases[] = {
    {"PublisherInBrackets", "\"[::1]\"", "\"::1\"", "\"::1\"", "::1", "::1", "::1", 200},
    {"PublisherBare", "\"::1\"", "\"[::1]\"", "\"[::1]\"", "::1", "::1", "::1", 200},
    {"ListenerOnEveryAddress", "\"::1\"", "\"::\"", "\"::1\"", "::1", "::1", "::1", 200},
    // An IPv4 client of a dual-stack listener is its IPv4 address.
    {"MappedPeer", "127.0.0.1", "\"::\"", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", 200},
    {"NotThePublisher", "\"::1\"", "\"::\"", "\"::1\"", "::1", "127.0.0.1", "::1", 403},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Ipv6Road : public testsupport::ServiceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Ipv6Road, SubscribesAndTakesThePublishersMessages) {
  const Case& c = GetParam();
  FakeHttpServer publisher(0, c.publisherAt);
  FakeHttpServer information;
  testsupport::ReservedPort reserved;
  restPort = reserved.port();
  ServiceConfig config;
  config.mucHost = c.mucHost;
  config.mucPort = std::to_string(publisher.port());
  config.restHost = c.restHost;
  config.restPort = std::to_string(restPort);
  config.returnHost = c.returnHost;
  config.returnPort = std::to_string(restPort);
  config.qeloUrl = information.url("/api/tis");
  WriteConfig(config);
  service = Run(launched);

  ASSERT_TRUE(publisher.WaitForRequests(1, 20s)) << service->Stdout() << service->Stderr();
  const auto subscription = publisher.Requests().at(0);
  EXPECT_EQ(subscription.target, "/subscribe");
  EXPECT_EQ(subscription.body,
            "{\"address\":\"" + c.announced + "\",\"port\":" + std::to_string(restPort) + "}");
  ASSERT_TRUE(service->WaitForOutput("running for material DMQ", 20s)) << service->Stdout();

  // The listener may still be opening: the first answer of any kind says it
  // serves.
  int status = 0;
  ASSERT_TRUE(testsupport::Eventually([&] {
    status = postStatus(c.postFrom, restPort, "{\"TravelInformationSwitch\":true}");
    return status != 0;
  }));
  EXPECT_EQ(status, c.status) << service->Stdout();
  if (c.status == 200) {
    ASSERT_TRUE(information.WaitForRequests(1)) << service->Stdout();
    EXPECT_THAT(information.Requests().at(0).body, HasSubstr("\"switchValue\":true"));
  } else {
    EXPECT_TRUE(information.Requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Ipv6Road, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane
