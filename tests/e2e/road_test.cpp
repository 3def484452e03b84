// The whole road over loopback: the service subscribes to a fake publisher,
// takes status messages, forwards them to a fake information system behind
// the resend throttle, serves its metric, subscribes again after silence and
// refuses posts from anybody but the publisher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/support.h"

namespace lumivane {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeHttpServer;
using testsupport::HttpRequest;
using testsupport::Process;
using testsupport::TempDir;
using namespace std::chrono_literals;

class Road : public ::testing::Test {
 protected:
  void start(const std::string& returnTimeout, const std::string& logging = "") {
    restPort = testsupport::FreePort();
    if (occupyRestPort) squatter = std::make_unique<FakeHttpServer>(restPort);
    dir.Write("config.yaml",
              "rest:\n  host: 127.0.0.1\n  port: ENV:TEST_REST_PORT:1\n"
              "muc_comm:\n  host: 127.0.0.1\n  port: " +
                  std::to_string(publisher.port()) +
                  "\n"
                  "return:\n  host: 127.0.0.1\n  port: ENV:TEST_REST_PORT\n  timeout: " +
                  returnTimeout +
                  "\n"
                  "qelo:\n  url: " +
                  information.url("/api/tis?unit=1") +
                  "\n  interval: 1h\n"
                  "logging:\n  default_level: debug\n  stdout_level: debug\n" +
                  logging);
    Process::Options options;
    options.args = {testsupport::ServiceBinary(), "-f", "config.yaml"};
    options.cwd = dir.path();
    options.env = {{"QELO_RSU_VRX_TYPE", "DMQ"},
                   {"QELO_RSU_NR", "\"RSU 4711\""},
                   {"TEST_REST_PORT", std::to_string(restPort)},
                   {"HTTP_PROXY", std::nullopt},
                   {"http_proxy", std::nullopt}};
    service = std::make_unique<Process>(std::move(options));
    ASSERT_TRUE(service->WaitForOutput("running for material DMQ", 20s)) << service->Stdout();
    ASSERT_TRUE(publisher.WaitForRequests(1, 10s));
    // The start line does not wait for the listener's socket to open.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!HttpRequest(restPort, "GET", "/livez") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  std::optional<testsupport::ParsedResponse> post(const std::string& body,
                                                  const std::string& from = "") {
    return HttpRequest(restPort, "POST", "/", body, {{"Content-Type", "application/json"}}, from);
  }

  std::string metric() {
    const auto r = HttpRequest(restPort, "GET", "/metricz");
    return r ? r->body : "<no answer>";
  }

  TempDir dir;
  FakeHttpServer publisher;
  FakeHttpServer information;
  int restPort = 0;
  bool occupyRestPort = false;
  std::unique_ptr<FakeHttpServer> squatter;  // holds the listener's port when asked to
  std::unique_ptr<Process> service;
};

TEST_F(Road, SubscribesForwardsThrottlesAndServesTheMetric) {
  start("1h");
  const auto subscription = publisher.Requests().at(0);
  EXPECT_EQ(subscription.method, "POST");
  EXPECT_EQ(subscription.target, "/subscribe");
  EXPECT_EQ(subscription.Header("Content-Type"), "application/json");
  EXPECT_EQ(subscription.body,
            "{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(restPort) + "}");
  EXPECT_EQ(subscription.Header("Content-Length"), std::to_string(subscription.body.size()));
  EXPECT_EQ(subscription.Header("Accept-Encoding"), "gzip");
  EXPECT_THAT(subscription.Header("User-Agent"), HasSubstr("lumivane"));

  EXPECT_EQ(metric(), "{\"tdd\":false}");

  auto answer = post("{\"TravelInformationSwitch\":true}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  ASSERT_TRUE(information.WaitForRequests(1));
  const auto put = information.Requests().at(0);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/api/tis?unit=1");
  EXPECT_EQ(put.Header("Content-Type"), "application/json");
  const std::regex wire(
      R"re(\{"VRX-Header":\{"rollingStockNumber":"RSU 4711","timeOfGeneration":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"\},)re"
      R"re("TravelInformationSwitchValues":\{"switchValue":true,"timeOfMeasurement":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"\}\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(put.body, m, wire)) << put.body;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(metric(), "{\"tdd\":true}");

  // The same value within the interval is held back; a changed one goes at once.
  ASSERT_TRUE(post("{\"travelinformationswitch\":true}"));
  ASSERT_TRUE(post("{\"TravelInformationSwitch\":false,\"ExternalDisplayText\":\"x\"}"));
  ASSERT_TRUE(information.WaitForRequests(2));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(information.Requests().size(), 2u);
  EXPECT_THAT(information.Requests().at(1).body, HasSubstr("\"switchValue\":false"));
  EXPECT_EQ(metric(), "{\"tdd\":false}");

  // Undecodable bodies change nothing.
  answer = post("{\"TravelInformationSwitch\":\"true\"}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(metric(), "{\"tdd\":false}");

  const std::string out = service->Stdout();
  EXPECT_THAT(out, HasSubstr("level=info msg=\"Subscribing to muc_communicator\""));
  EXPECT_THAT(out, HasSubstr("level=info msg=\"Tdd changed to true\""));
  EXPECT_THAT(out, HasSubstr("level=info msg=\"Tdd changed to false\""));
  EXPECT_THAT(out, HasSubstr("msg=\"Not sending status to IT, was send 0 seconds ago (and value "
                             "has not changed)\""));
  EXPECT_THAT(out, HasSubstr("level=error msg=\"Could not unmarshall message from "
                             "muc_communicator "));
  EXPECT_EQ(publisher.Requests().size(), 1u);
}

TEST_F(Road, RefusesStatusMessagesFromOtherSenders) {
  start("1h");
  const auto answer = post("{\"TravelInformationSwitch\":true}", "127.0.0.2");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(metric(), "{\"tdd\":false}");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(information.Requests().empty());
  EXPECT_THAT(service->Stdout(), HasSubstr("127.0.0.2"));
  // The probes stay open to everybody.
  const auto probe = HttpRequest(restPort, "GET", "/livez", "", {}, "127.0.0.2");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
}

// The outgoing requests share the listener's event loop, which runs on when
// the listener's port is taken: the first subscription and the watchdog's
// work all the same.
TEST_F(Road, WithoutItsListenerTheServiceStillSubscribes) {
  occupyRestPort = true;
  start("300ms");
  ASSERT_TRUE(publisher.WaitForRequests(3, 10s)) << service->Stdout();
  EXPECT_THAT(
      service->Stdout(),
      HasSubstr("http server stopped listen on 127.0.0.1:" + std::to_string(restPort) + ": "));
  EXPECT_THAT(service->Stdout(),
              HasSubstr("level=error msg=\"No data received on listener on 0 seconds\""));
}

TEST_F(Road, SubscribesAgainWhenThePublisherFallsSilent) {
  start("300ms");
  ASSERT_TRUE(publisher.WaitForRequests(3, 10s));
  EXPECT_THAT(service->Stdout(),
              HasSubstr("level=error msg=\"No data received on listener on 0 seconds\""));
}

TEST_F(Road, WritesJsonLinesAndRotatesALogFileThatIsFull) {
  // A log file one line short of its limit is rotated at the first line; of
  // the planted backups only the three newest stay.
  dir.Write("logs/service.log", std::string(1024 * 1024 - 10, 'x'));
  const auto backupName = [](std::chrono::system_clock::duration ago) {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "service-%Y-%m-%dT%H-%M-%S.000.log", &tm);
    return std::string(buf);
  };
  const std::string hourAgo = backupName(1h), twoHoursAgo = backupName(2h);
  for (const auto& name : {hourAgo, twoHoursAgo, backupName(3h), backupName(48h)}) {
    dir.Write("logs/" + name, "old\n");
  }
  dir.Write("logs/service-notes.log", "kept\n");
  start("1h", "  log_files:\n    - filename: logs/service.log\n      size_limit_in_mb: 1\n");
  ASSERT_TRUE(post("{\"TravelInformationSwitch\":true}"));

  const std::string log = dir.Read("logs/service.log");
  const std::regex line(
      R"re(\{"@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","level":"info","message":"Tdd changed to true"\}\n)re");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  EXPECT_THAT(log, HasSubstr("\"message\":\"HTTP Server is started on 127.0.0.1:"));

  // Housekeeping runs on its own thread: give it a moment.
  std::vector<std::string> backups;
  for (int i = 0; i < 500; ++i) {
    backups.clear();
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/logs")) {
      backups.push_back(e.path().filename().string());
    }
    if (backups.size() <= 5) break;
    std::this_thread::sleep_for(10ms);
  }
  std::sort(backups.begin(), backups.end());
  ASSERT_EQ(backups.size(), 5u) << ::testing::PrintToString(backups);
  // The full file moved to a backup named by the time of the rotation; with
  // the two newest planted ones that makes three, and the older ones went.
  EXPECT_EQ(backups[0], twoHoursAgo);
  EXPECT_EQ(backups[1], hourAgo);
  EXPECT_TRUE(std::regex_match(
      backups[2], std::regex(R"(service-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")));
  EXPECT_EQ(backups[3], "service-notes.log");
  EXPECT_EQ(backups[4], "service.log");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/logs/" + backups[2]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1024 * 1024 - 10);
}

}  // namespace
}  // namespace lumivane
