// Name servers that hang, as the binary meets them. The service runs in a
// mount namespace of its own whose /etc/resolv.conf names the test's name
// server, with the patient options a train's resolver may carry (30 s a try,
// five tries): the listener, READY=1 and each request must not wait for a
// name beyond the request's own bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/fake_dns.h"
#include "support/notify_socket.h"
#include "support/service.h"
#include "support/support.h"

namespace lumivane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeHttpServer;
using testsupport::ServiceConfig;
using namespace std::chrono_literals;

class Resolution : public testsupport::ServiceTest {
 protected:
  void SetUp() override {
    // Port 53 of a loopback address of this process's own, and a mount
    // namespace: both need root.
    const std::string address =
        "127.53." + std::to_string((getpid() >> 8) & 0xff) + "." + std::to_string(getpid() & 0xff);
    try {
      dns = std::make_unique<testsupport::FakeDnsServer>(address, 53);
    } catch (const std::exception&) {
      GTEST_SKIP() << "needs root: a name server on port 53 and a mount namespace";
    }
    if (std::system("unshare -m true 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs root: a name server on port 53 and a mount namespace";
    }
    resolvConf =
        dir.Write("resolv.conf", "nameserver " + address + "\noptions timeout:30 attempts:5\n");
    restPort = reservedRest.port();
  }

  // Runs the service with the test's name server in its /etc/resolv.conf.
  void run(const ServiceConfig& config,
           std::map<std::string, std::optional<std::string>> env = {}) {
    WriteConfig(config);
    testsupport::Process::Options options;
    options.args = {"/usr/bin/unshare",
                    "-m",
                    "/bin/sh",
                    "-c",
                    "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                    resolvConf,
                    testsupport::ServiceBinary(),
                    "-f",
                    "config.yaml"};
    options.cwd = dir.path();
    options.env = {{"QELO_RSU_VRX_TYPE", "DMQ"},
                   {"QELO_RSU_NR", "4711"},
                   {"HTTP_PROXY", std::nullopt},
                   {"http_proxy", std::nullopt}};
    for (const auto& [name, value] : env) options.env[name] = value;
    service = std::make_unique<testsupport::Process>(std::move(options));
  }

  std::unique_ptr<testsupport::FakeDnsServer> dns;
  std::string resolvConf;
  testsupport::ReservedPort reservedRest;
};

// The publisher's name gets no answer, and its request's bound is an hour:
// the listener serves and READY=1 goes out all the same, while the first
// subscription still waits for the name.
TEST_F(Resolution, TheListenerAndReadinessWaitForNoName) {
  dns->Drop("publisher.test");
  testsupport::FakeNotifySocket manager;
  ServiceConfig config;
  config.restPort = std::to_string(restPort);
  config.mucHost = "publisher.test";
  config.mucTimeout = "1h";
  run(config, {{"NOTIFY_SOCKET", manager.Address()}});

  const auto ready = manager.ReceiveState(20s);
  ASSERT_TRUE(ready) << service->Stdout() << service->Stderr();
  EXPECT_EQ(ready->text, "READY=1");
  EXPECT_EQ(StatusOf(Get("/livez")), 200);
  // The lookup starts on the event loop, which READY=1 does not wait for.
  EXPECT_TRUE(testsupport::Eventually([&] { return dns->Queries("publisher.test") >= 1; }));
  EXPECT_THAT(service->Stdout(), Not(HasSubstr("Subscribe error")));
  EXPECT_THAT(service->Stdout(), Not(HasSubstr("running for material")));
}

// The information system's name goes unanswered for the first PUT, which
// fails at its bound; once the name server answers again, the next PUT gets
// through, not held up behind the lookup given up on.
TEST_F(Resolution, AnInformationSystemWhoseNameComesBackIsReachedAtOnce) {
  FakeHttpServer publisher;
  FakeHttpServer information;
  dns->Answer("publisher.test", "127.0.0.1");
  dns->Drop("it.test");
  ServiceConfig config;
  config.restPort = std::to_string(restPort);
  config.mucHost = "publisher.test";
  config.mucPort = std::to_string(publisher.port());
  config.qeloUrl = "http://it.test:" + std::to_string(information.port()) + "/api/tis";
  config.qeloTimeout = "1s";
  run(config);
  ASSERT_TRUE(publisher.WaitForRequests(1, 20s)) << service->Stdout() << service->Stderr();
  ASSERT_TRUE(testsupport::Eventually([&] { return StatusOf(Get("/livez")) == 200; }));

  EXPECT_EQ(StatusOf(Post("{\"TravelInformationSwitch\":true}")), 200);
  EXPECT_TRUE(service->WaitForOutput("request timed out after 1s")) << service->Stdout();
  dns->Answer("it.test", "127.0.0.1");
  EXPECT_EQ(StatusOf(Post("{\"TravelInformationSwitch\":false}")), 200);
  ASSERT_TRUE(information.WaitForRequests(1)) << service->Stdout();
  EXPECT_THAT(information.Requests().at(0).body, HasSubstr("\"switchValue\":false"));
}

}  // namespace
}  // namespace lumivane
