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

#include "support/notify_socket.h"
#include "support/service.h"
#include "support/support.h"

namespace lumivane {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeHttpServer;
using testsupport::ServiceConfig;
using namespace std::chrono_literals;

class Road : public testsupport::ServiceTest {
 protected:
  // The listener's port comes from the environment, through ENV: references
  // with and without a default.
  void start(const std::string& returnTimeout, const std::string& logFiles = "") {
    restPort = reservedRest.port();
    if (occupyRestPort) squatter = std::make_unique<FakeHttpServer>(restPort);
    ServiceConfig config;
    config.restPort = "ENV:TEST_REST_PORT:1";
    config.mucPort = std::to_string(publisher.port());
    config.returnPort = "ENV:TEST_REST_PORT";
    config.returnTimeout = returnTimeout;
    config.qeloUrl = information.url("/api/tis?unit=1");
    config.logFiles = logFiles;
    testsupport::Launch launch;
    launch.env = {{"QELO_RSU_NR", "\"RSU 4711\""}, {"TEST_REST_PORT", std::to_string(restPort)}};
    if (manager) launch.env["NOTIFY_SOCKET"] = manager->Address();
    ASSERT_NO_FATAL_FAILURE(Start(config, launch));
    ASSERT_TRUE(publisher.WaitForRequests(1, 10s));
  }

  testsupport::ReservedPort reservedRest;
  FakeHttpServer publisher;
  FakeHttpServer information;
  bool occupyRestPort = false;
  std::unique_ptr<testsupport::FakeNotifySocket> manager;  // the service manager, when asked for
  std::unique_ptr<FakeHttpServer> squatter;  // holds the listener's port when asked to
};

TEST_F(Road, SubscribesForwardsThrottlesAndServesTheMetric) {
  ASSERT_NO_FATAL_FAILURE(start("1h"));
  const auto subscription = publisher.Requests().at(0);
  EXPECT_EQ(subscription.method, "POST");
  EXPECT_EQ(subscription.target, "/subscribe");
  EXPECT_EQ(subscription.Header("Content-Type"), "application/json");
  EXPECT_EQ(subscription.body,
            "{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(restPort) + "}");
  EXPECT_EQ(subscription.Header("Content-Length"), std::to_string(subscription.body.size()));
  EXPECT_EQ(subscription.Header("Accept-Encoding"), "gzip");
  EXPECT_THAT(subscription.Header("User-Agent"), HasSubstr("lumivane"));

  EXPECT_EQ(Metric(), "{\"tdd\":false}");

  auto answer = Post("{\"TravelInformationSwitch\":true}");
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
  EXPECT_EQ(Metric(), "{\"tdd\":true}");

  // The same value within the interval is held back; a changed one goes at
  // once. Each answer waits for the forwarder, so the PUTs are all in.
  ASSERT_TRUE(Post("{\"travelinformationswitch\":true}"));
  EXPECT_EQ(information.Requests().size(), 1u);
  ASSERT_TRUE(Post("{\"TravelInformationSwitch\":false,\"ExternalDisplayText\":\"x\"}"));
  ASSERT_EQ(information.Requests().size(), 2u);
  EXPECT_THAT(information.Requests().at(1).body, HasSubstr("\"switchValue\":false"));
  EXPECT_EQ(Metric(), "{\"tdd\":false}");

  // Undecodable bodies change nothing.
  answer = Post("{\"TravelInformationSwitch\":\"true\"}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(Metric(), "{\"tdd\":false}");

  // Log lines leave through the writer thread in order: once the last is
  // out, so are those before it.
  ASSERT_TRUE(service->WaitForOutput("Could not unmarshall message from")) << service->Stdout();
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

// The service manager's status line follows the road: where the service
// serves and whom it subscribed to, then the last PUT's outcome.
TEST_F(Road, TellsTheServiceManagerHowTheRoadIsDoing) {
  manager = std::make_unique<testsupport::FakeNotifySocket>();
  ASSERT_NO_FATAL_FAILURE(start("1h"));
  // Waits for a STATUS= notice that matches `want`, passing over the others.
  const auto awaitStatus = [this](const std::regex& want) {
    while (const auto m = manager->Receive(10s)) {
      if (std::regex_match(m->text, want)) return true;
    }
    return false;
  };
  EXPECT_TRUE(awaitStatus(
      std::regex("STATUS=serving on 127\\.0\\.0\\.1:" + std::to_string(restPort) +
                 ", subscribed to 127\\.0\\.0\\.1:" + std::to_string(publisher.port()))));
  ASSERT_EQ(testsupport::StatusOf(Post("{\"TravelInformationSwitch\":true}")), 200);
  ASSERT_TRUE(information.WaitForRequests(1));
  EXPECT_TRUE(awaitStatus(std::regex(
      R"(STATUS=last status message \d+s ago, last PUT: 200 at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << service->Stdout();
}

TEST_F(Road, RefusesStatusMessagesFromOtherSenders) {
  ASSERT_NO_FATAL_FAILURE(start("1h"));
  const auto answer = Post("{\"TravelInformationSwitch\":true}", "127.0.0.2");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(Metric(), "{\"tdd\":false}");
  // The refusal is answered once the message is dropped: nothing follows it.
  EXPECT_TRUE(information.Requests().empty());
  EXPECT_TRUE(service->WaitForOutput("127.0.0.2")) << service->Stdout();
  // The probes stay open to everybody.
  const auto probe = Get("/livez", "127.0.0.2");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
}

// The outgoing requests share the listener's event loop, which runs on when
// the listener's port is taken: the first subscription and the watchdog's
// work all the same.
TEST_F(Road, WithoutItsListenerTheServiceStillSubscribes) {
  occupyRestPort = true;
  ASSERT_NO_FATAL_FAILURE(start("300ms"));
  ASSERT_TRUE(publisher.WaitForRequests(3, 10s)) << service->Stdout();
  EXPECT_THAT(
      service->Stdout(),
      HasSubstr("http server stopped listen on 127.0.0.1:" + std::to_string(restPort) + ": "));
  EXPECT_THAT(service->Stdout(),
              HasSubstr("level=error msg=\"No data received on listener on 0 seconds\""));
}

TEST_F(Road, SubscribesAgainWhenThePublisherFallsSilent) {
  ASSERT_NO_FATAL_FAILURE(start("300ms"));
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
  ASSERT_NO_FATAL_FAILURE(
      start("1h", "    - filename: logs/service.log\n      size_limit_in_mb: 1\n"));
  ASSERT_TRUE(Post("{\"TravelInformationSwitch\":true}"));

  const std::regex line(
      R"re(\{"@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","level":"info","message":"Tdd changed to true"\}\n)re");
  // The line reaches the file through the log writer thread, soon after the answer.
  std::string log;
  EXPECT_TRUE(testsupport::Eventually([&] {
    log = dir.Read("logs/service.log");
    return std::regex_search(log, line);
  })) << log;
  EXPECT_THAT(log, HasSubstr("\"message\":\"HTTP Server is started on 127.0.0.1:"));

  // Housekeeping runs on its own thread: give it a moment.
  std::vector<std::string> backups;
  testsupport::Eventually([&] {
    backups.clear();
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/logs")) {
      backups.push_back(e.path().filename().string());
    }
    return backups.size() <= 5;
  });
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
