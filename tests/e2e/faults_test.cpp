// Faults the service meets on the train, against the built binary: an
// information system that refuses, hangs, answers slowly or hangs up; a
// publisher that does the same to the subscription; a standard output that is
// closed or full; a log directory it may not write; a crowd of idle
// connections; a huge status message; a hostile configuration. Through all of
// them the probes answer, the switch value is kept and the log says what
// happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "support/service.h"
#include "support/support.h"

namespace lumivane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Eventually;
using testsupport::FakeHttpServer;
using testsupport::HttpRequest;
using testsupport::Occurrences;
using testsupport::Process;
using testsupport::RawClient;
using testsupport::Reply;
using testsupport::ServiceConfig;
using testsupport::StatusOf;
using testsupport::TempDir;
using namespace std::chrono_literals;

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM); -1 when unreadable.
long procStatusKb(pid_t pid, const std::string& field) {
  const std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

Reply hanging() {
  Reply r;
  r.hang = true;
  return r;
}

Reply hangingUp() {
  Reply r;
  r.closeWithoutAnswer = true;
  return r;
}

Reply withStatus(int status) {
  Reply r;
  r.status = status;
  return r;
}

// What a test changes in the service's surroundings.
struct Setting {
  int publisherPort = 0;  // the muc_comm port
  std::string qeloUrl;
  std::string mucTimeout;  // muc_comm.timeout; empty: none
  std::string qeloTimeout = "300ms";
  std::string returnTimeout = "1h";
  std::string logFiles;  // the log_files block, already indented
  bool closeStdout = false;
  std::string stdoutPath;
  // Where the start line is awaited: empty for standard output, else a file
  // in the test directory (standard output may be closed or /dev/full).
  std::string startLineIn;
  std::map<std::string, std::optional<std::string>> env;  // more for the service
};

class Faults : public testsupport::ServiceTest {
 protected:
  // The configuration for `s`, the listener on the fixture's own port.
  ServiceConfig configFor(const Setting& s) {
    restPort = reservedRest.port();
    ServiceConfig config;
    config.restPort = config.returnPort = ServiceConfig::Quoted(restPort);
    config.mucPort = ServiceConfig::Quoted(s.publisherPort);
    config.mucTimeout = s.mucTimeout;
    config.returnTimeout = s.returnTimeout;
    config.qeloUrl = s.qeloUrl;
    config.qeloTimeout = s.qeloTimeout;
    config.logFiles = s.logFiles;
    return config;
  }

  void start(const Setting& s) {
    const ServiceConfig config = configFor(s);
    testsupport::Launch launch;
    launch.env = s.env;
    launch.closeStdout = s.closeStdout;
    launch.stdoutPath = s.stdoutPath;
    launch.startLineIn = s.startLineIn;
    ASSERT_NO_FATAL_FAILURE(Start(config, launch));
  }

  // The probes answer, each on a fresh connection.
  void expectProbesAnswer() {
    EXPECT_EQ(StatusOf(Get("/livez")), 200);
    EXPECT_EQ(StatusOf(Get("/readyz")), 200);
  }

  static std::string request(const std::string& method, const std::string& target,
                             const std::string& body = "") {
    return method + " " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Both peers answering 200 to everything.
  Setting withPeers() {
    publisher = std::make_unique<FakeHttpServer>();
    information = std::make_unique<FakeHttpServer>();
    Setting s;
    s.publisherPort = publisher->port();
    s.qeloUrl = information->url("/api/tis");
    return s;
  }

  // A peer that answers `reply`, or, when `refused`, none: its port is then
  // held with nothing listening, so that a peer opened there later gets it.
  int peer(std::unique_ptr<FakeHttpServer>& fake, bool refused, const Reply& reply) {
    if (refused) return reservedPeer.port();
    fake = std::make_unique<FakeHttpServer>();
    fake->SetHandler([reply](const auto&) { return reply; });
    return fake->port();
  }

  testsupport::ReservedPort reservedRest, reservedPeer;
  // The fixture stops the service before these go.
  std::unique_ptr<FakeHttpServer> publisher, information;
};

// ------------------------------------------------------------ information system

struct ItFault {
  const char* name;
  Reply reply;
  bool refused;             // nobody listens on the information system's port
  std::string qeloTimeout;  // the bound of one PUT
  bool errorLogged;         // the attempt fails: "PUT failed to IT ..."
  // The PUT outlasts a probe by far: /livez must come back before the
  // publisher's answer does.
  bool probeWhilePending;
  // The information system holds its answer until the probe has come back.
  bool answerAfterTheProbe = false;
};
void PrintTo(const ItFault& c, std::ostream* os) { *os << c.name; }

class InformationSystemFault : public Faults, public ::testing::WithParamInterface<ItFault> {};

TEST_P(InformationSystemFault, PublisherGets200MetricIsKeptAndTheForwarderRecovers) {
  const ItFault& c = GetParam();
  publisher = std::make_unique<FakeHttpServer>();
  Reply reply = c.reply;
  if (c.answerAfterTheProbe) reply.heldUntil = std::make_shared<testsupport::Latch>();
  const int itPort = peer(information, c.refused, reply);
  const std::string url = "http://127.0.0.1:" + std::to_string(itPort) + "/api/tis";
  Setting s;
  s.publisherPort = publisher->port();
  s.qeloUrl = url;
  s.qeloTimeout = c.qeloTimeout;
  ASSERT_NO_FATAL_FAILURE(start(s));

  // The status message waits for the forwarder; the probes do not.
  RawClient sender(restPort);
  ASSERT_TRUE(sender.Send(request("POST", "/", "{\"TravelInformationSwitch\":true}")));
  if (information) {
    ASSERT_TRUE(information->WaitForRequests(1));
  }
  EXPECT_EQ(StatusOf(Get("/livez")), 200);
  if (c.probeWhilePending) {
    EXPECT_EQ(sender.ReadResponse(1ms), "") << "the publisher was answered before the probe";
  }
  if (reply.heldUntil) reply.heldUntil->Open();
  const auto answer = testsupport::ParseResponse(sender.ReadResponse(10s));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(Metric(), "{\"tdd\":true}");

  const std::string failed = "PUT failed to IT " + url + " Put \\\"" + url + "\\\": ";
  // The forward's lines come before this one, and leave in order.
  ASSERT_TRUE(service->WaitForOutput("level=info msg=\"Tdd changed to true\""))
      << service->Stdout();
  const std::string out = service->Stdout();
  if (c.errorLogged) {
    EXPECT_THAT(out, HasSubstr("level=error msg=\"" + failed));
    EXPECT_THAT(out, HasSubstr("level=error msg=\"IT send failed Put \\\"" + url + "\\\": "));
  } else {
    EXPECT_THAT(out, Not(HasSubstr("level=error")));
  }

  // The failed attempt released the forwarder: a changed value goes out at
  // once to an information system that answers again.
  if (!information) information = std::make_unique<FakeHttpServer>(itPort);
  information->SetHandler(nullptr);
  const std::size_t before = information->Requests().size();
  EXPECT_EQ(StatusOf(Post("{\"TravelInformationSwitch\":false}")), 200);
  ASSERT_TRUE(information->WaitForRequests(before + 1));
  EXPECT_THAT(information->Requests().back().body, HasSubstr("\"switchValue\":false"));
  EXPECT_EQ(Metric(), "{\"tdd\":false}");
  EXPECT_EQ(Occurrences(service->Stdout(), "PUT failed to IT"), c.errorLogged ? 1u : 0u);
  EXPECT_EQ(StatusOf(Get("/livez")), 200);
}

// The PUT that hangs is cut by its own bound, a timer of the service that no
// latch holds: the bound is long enough for a probe to come and go many times
// over on a busy machine while the PUT is outstanding. The slow answer waits
// for the probe itself.
INSTANTIATE_TEST_SUITE_P(
    E2e, InformationSystemFault,
    ::testing::Values(ItFault{"Refuses", {}, true, "300ms", true, false},
                      ItFault{"HangsPastTheBound", hanging(), false, "4s", true, true},
                      ItFault{"AnswersSlowlyWithinTheBound", {}, false, "1h", false, true, true},
                      ItFault{"HangsUpWithoutAnswer", hangingUp(), false, "300ms", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ stop signal

struct StopCase {
  const char* name;
  Reply itReply;            // what the information system does with the PUT in flight
  std::string qeloTimeout;  // the bound of that PUT
  bool secondSignal;        // a second stop signal follows the first
  bool publisherAnswered;   // the status message in flight still gets its 200
  // The information system holds its answer until the service has taken the
  // stop signal, so the stop has a PUT in flight to wait for.
  bool answerAfterTheSignal = false;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class GracefulStop : public Faults, public ::testing::WithParamInterface<StopCase> {};

TEST_P(GracefulStop, RequestInProgressFinishesThenTheProcessEndsWith0) {
  const StopCase& c = GetParam();
  Setting s = withPeers();
  s.qeloTimeout = c.qeloTimeout;
  Reply reply = c.itReply;
  if (c.answerAfterTheSignal) reply.heldUntil = std::make_shared<testsupport::Latch>();
  information->SetHandler([reply](const auto&) { return reply; });
  ASSERT_NO_FATAL_FAILURE(start(s));

  // An idle kept-alive connection, and a status message whose PUT is under way.
  RawClient idle(restPort);
  ASSERT_TRUE(idle.Send(request("GET", "/livez")));
  ASSERT_EQ(StatusOf(testsupport::ParseResponse(idle.ReadResponse())), 200);
  RawClient sender(restPort);
  ASSERT_TRUE(sender.Send(request("POST", "/", "{\"TravelInformationSwitch\":true}")));
  ASSERT_TRUE(information->WaitForRequests(1));

  service->Signal(SIGTERM);
  if (c.secondSignal || reply.heldUntil) {
    ASSERT_TRUE(service->WaitForOutput("Caught signal, shutting down")) << service->Stdout();
  }
  if (reply.heldUntil) {
    EXPECT_EQ(service->Wait(0ms), std::nullopt) << "the stop did not wait for the PUT";
    reply.heldUntil->Open();
  }
  if (c.secondSignal) service->Signal(SIGINT);
  const auto answer = testsupport::ParseResponse(sender.ReadResponse(10s));
  // The PUT that never ends is cut by its bound, so the stop ends too; with a
  // bound of an hour only the second signal ends it within the wait.
  EXPECT_EQ(service->Wait(10s), 0) << service->Stdout();
  EXPECT_TRUE(idle.WaitClosed(1s));
  const std::string out = service->Stdout();
  EXPECT_THAT(out, HasSubstr("level=info msg=\"Caught signal, shutting down\""));
  if (c.publisherAnswered) {
    ASSERT_TRUE(answer) << out;
    EXPECT_EQ(answer->status, 200);
    EXPECT_THAT(out, HasSubstr("level=debug msg=\"http server stopped http: Server closed\""));
    EXPECT_THAT(out, HasSubstr("level=debug msg=\"<nil>\""));
  } else {
    EXPECT_FALSE(answer) << "answered " << StatusOf(answer);
  }
  EXPECT_EQ(information->Requests().size(), 1u) << "the PUT was sent again";
}

INSTANTIATE_TEST_SUITE_P(
    E2e, GracefulStop,
    ::testing::Values(StopCase{"HeldPutIsReleased", {}, "1h", false, true, true},
                      StopCase{"PutThatNeverEndsIsCutByItsBound", hanging(), "1500ms", false, true},
                      StopCase{"SecondSignalEndsAtOnce", hanging(), "1h", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop whose bound cuts the drain: the PUT in flight hangs to its bound,
// a changed value waiting behind it then goes and hangs too, past the stop's
// bound of one PUT and a second. The log says what was left, and the stop's
// own lines still end it. Both bounds are the service's own timers, which no
// latch holds: the second PUT is still in flight at the cut as long as the
// signal follows the first PUT by less than the PUT's bound minus a second.
// A bound of 5 s leaves 4 s for that, far more than a loaded machine needs.
TEST_F(Faults, AStopCutByItsBoundSaysHowManyValuesWereNotForwarded) {
  Setting s = withPeers();
  s.qeloTimeout = "5s";
  information->SetHandler([](const auto&) { return hanging(); });
  ASSERT_NO_FATAL_FAILURE(start(s));

  RawClient first(restPort);
  ASSERT_TRUE(first.Send(request("POST", "/", "{\"TravelInformationSwitch\":true}")));
  ASSERT_TRUE(information->WaitForRequests(1));
  RawClient second(restPort);
  ASSERT_TRUE(second.Send(request("POST", "/", "{\"TravelInformationSwitch\":false}")));
  ASSERT_TRUE(service->WaitForOutput("Received muc status for TDD false")) << service->Stdout();

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0) << service->Stdout();
  const std::string out = service->Stdout();
  EXPECT_EQ(information->Requests().size(), 2u);
  EXPECT_THAT(out, HasSubstr("level=warning msg=\"Shutting down with 1 status values not "
                             "forwarded to IT\""));
  EXPECT_EQ(Occurrences(out, "msg=\"http server stopped http: Server closed\""), 1u) << out;
  EXPECT_EQ(Occurrences(out, "msg=\"<nil>\""), 1u) << out;
  EXPECT_LT(out.find("Caught signal, shutting down"), out.find("Shutting down with"));
}

// A stop signal while the first subscription attempt hangs: the attempt runs
// to its bound, and then the watchdog neither reports the silence it finds
// nor subscribes again; the process ends with 0.
TEST_F(Faults, AStopDuringAHungFirstSubscriptionStartsNoOtherAttempt) {
  publisher = std::make_unique<FakeHttpServer>();
  publisher->SetHandler([](const auto&) { return hanging(); });
  information = std::make_unique<FakeHttpServer>();
  Setting s;
  s.publisherPort = publisher->port();
  s.mucTimeout = "1500ms";  // the first attempt outlasts several ticks
  s.returnTimeout = "200ms";
  s.qeloUrl = information->url("/api/tis");
  s.qeloTimeout = "";
  WriteConfig(configFor(s));
  service = Run(launched);
  ASSERT_TRUE(publisher->WaitForRequests(1)) << service->Stdout();

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10s), 0) << service->Stdout();
  const std::string out = service->Stdout();
  EXPECT_THAT(out, HasSubstr("level=info msg=\"Caught signal, shutting down\""));
  EXPECT_THAT(out, Not(HasSubstr("No data received")));
  EXPECT_EQ(Occurrences(out, "msg=\"Subscribing to muc_communicator\""), 1u) << out;
  EXPECT_EQ(publisher->Requests().size(), 1u);
}

// ------------------------------------------------------------ publisher

struct PublisherFault {
  const char* name;
  Reply reply;
  bool refused;           // nobody listens on the publisher's port
  std::string errorLine;  // after "Subscribe error "; empty: a transport error naming the URL
};
void PrintTo(const PublisherFault& c, std::ostream* os) { *os << c.name; }

class PublisherSubscriptionFault : public Faults,
                                   public ::testing::WithParamInterface<PublisherFault> {};

TEST_P(PublisherSubscriptionFault, StartCompletesProbesAnswerAndTheWatchdogSubscribesAgain) {
  const PublisherFault& c = GetParam();
  information = std::make_unique<FakeHttpServer>();
  const int publisherPort = peer(publisher, c.refused, c.reply);
  Setting s;
  s.publisherPort = publisherPort;
  s.qeloUrl = information->url("/api/tis");
  s.mucTimeout = "300ms";
  s.returnTimeout = "300ms";
  ASSERT_NO_FATAL_FAILURE(start(s));

  const std::string subscribeUrl =
      "http://127.0.0.1:" + std::to_string(publisherPort) + "/subscribe";
  const std::string error = c.errorLine.empty()
                                ? "Subscribe error Post \\\"" + subscribeUrl + "\\\": "
                                : "Subscribe error " + c.errorLine;
  const std::string out = service->Stdout();
  EXPECT_THAT(out, HasSubstr("level=error msg=\"" + error));
  // The failed first attempt came before the start line.
  EXPECT_LT(out.find(error), out.find("running for material DMQ"));
  expectProbesAnswer();

  // Silent since the start, the publisher is asked again at the watchdog's ticks.
  ASSERT_TRUE(Eventually([&] {
    return Occurrences(service->Stdout(), "msg=\"Subscribing to muc_communicator\"") >= 3;
  })) << service->Stdout();
  EXPECT_THAT(service->Stdout(),
              HasSubstr("level=error msg=\"No data received on listener on 0 seconds\""));
  expectProbesAnswer();

  // Once the publisher answers again, the next subscription reaches it, and
  // its status messages are taken as before.
  if (!publisher) publisher = std::make_unique<FakeHttpServer>(publisherPort);
  publisher->SetHandler(nullptr);
  const std::size_t before = publisher->Requests().size();
  ASSERT_TRUE(publisher->WaitForRequests(before + 1));
  EXPECT_EQ(publisher->Requests().back().target, "/subscribe");
  EXPECT_EQ(publisher->Requests().back().body,
            "{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(restPort) + "}");
  EXPECT_EQ(StatusOf(Post("{\"TravelInformationSwitch\":true}")), 200);
  ASSERT_TRUE(information->WaitForRequests(1));
  EXPECT_EQ(Metric(), "{\"tdd\":true}");
}

INSTANTIATE_TEST_SUITE_P(
    E2e, PublisherSubscriptionFault,
    ::testing::Values(PublisherFault{"Refuses", {}, true, ""},
                      PublisherFault{"HangsPastTheBound", hanging(), false, ""},
                      PublisherFault{"Answers500", withStatus(500), false, "returned 500"},
                      PublisherFault{"HangsUpWithoutAnswer", hangingUp(), false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ standard output

struct StdoutFault {
  const char* name;
  bool closed;
  std::string path;
  std::string cause;  // what each failed line on standard output reports
};
void PrintTo(const StdoutFault& c, std::ostream* os) { *os << c.name; }

class StandardOutputFault : public Faults, public ::testing::WithParamInterface<StdoutFault> {};

TEST_P(StandardOutputFault, ServiceServesAndTheLogFileStillGetsEveryLine) {
  const StdoutFault& c = GetParam();
  Setting s = withPeers();
  s.logFiles = "    - filename: logs/service.log\n";
  s.closeStdout = c.closed;
  s.stdoutPath = c.path;
  s.startLineIn = "logs/service.log";
  ASSERT_NO_FATAL_FAILURE(start(s));

  expectProbesAnswer();
  EXPECT_EQ(StatusOf(Post("{\"TravelInformationSwitch\":true}")), 200);
  ASSERT_TRUE(information->WaitForRequests(1));
  EXPECT_EQ(Metric(), "{\"tdd\":true}");
  const auto log = [&] { return dir.Read("logs/service.log"); };
  // The lines reach the file through the log writer thread, soon after the answer.
  EXPECT_TRUE(Eventually([&] {
    return log().find("\"level\":\"info\",\"message\":\"Tdd changed to true\"}\n") !=
           std::string::npos;
  })) << log();
  EXPECT_THAT(log(),
              HasSubstr("\"level\":\"debug\",\"message\":\"Received muc status for TDD true\"}\n"));

  // Standard output admits every level here, so each line in the file stands
  // for one refused write on standard output.
  const std::string hook = "Failed to fire hook: " + c.cause + "\n";
  ASSERT_TRUE(Eventually([&] {
    return Occurrences(service->Stderr(), hook) == Occurrences(log(), "\n");
  })) << service->Stderr()
      << log();
  EXPECT_GE(Occurrences(service->Stderr(), hook), 5u);
  EXPECT_EQ(Occurrences(service->Stderr(), "Failed to fire hook: "),
            Occurrences(service->Stderr(), hook));
  EXPECT_EQ(service->Wait(0ms), std::nullopt) << "the service has ended";
}

INSTANTIATE_TEST_SUITE_P(E2e, StandardOutputFault,
                         ::testing::Values(StdoutFault{"Closed", true, "", "Bad file descriptor"},
                                           StdoutFault{"DevFull", false, "/dev/full",
                                                       "No space left on device"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ log directory

struct LogDirFault {
  const char* name;
  // Makes logs/ unusable for the service; false when the test cannot.
  std::function<bool(const TempDir&)> spoil;
};
void PrintTo(const LogDirFault& c, std::ostream* os) { *os << c.name; }

class UnwritableLogDirectory : public Faults, public ::testing::WithParamInterface<LogDirFault> {
 protected:
  ~UnwritableLogDirectory() override {
    ::chmod((dir.path() + "/logs").c_str(), 0700);  // so the directory can be removed
  }
};

TEST_P(UnwritableLogDirectory, ServiceServesAndStandardOutputStillGetsLines) {
  if (!GetParam().spoil(dir)) {
    GTEST_SKIP() << "a directory of mode 0500 is still writable here (running as root)";
  }
  Setting s = withPeers();
  s.logFiles = "    - filename: logs/service.log\n";
  ASSERT_NO_FATAL_FAILURE(start(s));

  expectProbesAnswer();
  EXPECT_EQ(StatusOf(Post("{\"TravelInformationSwitch\":true}")), 200);
  ASSERT_TRUE(information->WaitForRequests(1));
  EXPECT_EQ(Metric(), "{\"tdd\":true}");
  EXPECT_TRUE(service->WaitForOutput("level=info msg=\"Tdd changed to true\""))
      << service->Stdout();
  // A log file that cannot be written loses its lines silently.
  EXPECT_THAT(service->Stderr(), Not(HasSubstr("Failed to fire hook")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/logs/service.log"));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, UnwritableLogDirectory,
    ::testing::Values(LogDirFault{"ReadOnlyDirectory",
                                  [](const TempDir& d) {
                                    const std::string logs = d.path() + "/logs";
                                    std::filesystem::create_directory(logs);
                                    ::chmod(logs.c_str(), 0500);
                                    return ::access(logs.c_str(), W_OK) != 0;
                                  }},
                      // Holds for root too: no directory can be made where a file is.
                      LogDirFault{"PathBlockedByAFile",
                                  [](const TempDir& d) {
                                    d.Write("logs", "not a directory\n");
                                    return true;
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ load

TEST_F(Faults, AThousandIdleKeepAliveConnectionsLeaveRoomForAProbe) {
  constexpr std::size_t kIdle = 1000;
  // Both this process and the service (which inherits the limit) hold one
  // descriptor per connection.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4 * kIdle) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kIdle);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 2 * kIdle + 100)
    GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_cur;
  Setting s = withPeers();
  ASSERT_NO_FATAL_FAILURE(start(s));

  // Each connection is served once and then stays open, idle, as keep-alive.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(restPort));
    ASSERT_TRUE(idle.back()->connected()) << i;
    ASSERT_TRUE(idle.back()->Send("GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
  }
  for (std::size_t i = 0; i < kIdle; ++i) {
    const auto r = testsupport::ParseResponse(idle[i]->ReadResponse(10s));
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
  }
  EXPECT_GE(openDescriptors(service->pid()), kIdle) << "the service does not hold them";

  expectProbesAnswer();
  EXPECT_EQ(Metric(), "{\"tdd\":false}");
  EXPECT_EQ(StatusOf(Post("{\"TravelInformationSwitch\":true}")), 200);
  // The held connections still serve.
  for (const std::size_t i : {std::size_t{0}, kIdle / 2, kIdle - 1}) {
    ASSERT_TRUE(idle[i]->Send("GET /metricz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto r = testsupport::ParseResponse(idle[i]->ReadResponse(10s));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "{\"tdd\":true}");
  }
}

struct HugeBody {
  const char* name;
  std::string head, tail;  // around 100 MB of filler
  char filler;
};
void PrintTo(const HugeBody& c, std::ostream* os) { *os << c.name; }

class HugeStatusMessage : public Faults, public ::testing::WithParamInterface<HugeBody> {};

TEST_P(HugeStatusMessage, IsTakenWithoutHoldingItInMemory) {
  const HugeBody& c = GetParam();
  constexpr std::size_t kChunk = 1 << 20, kChunks = 100;
  Setting s = withPeers();
  // Under AddressSanitizer every freed read buffer waits in a quarantine of
  // 256 MB; a small one keeps the figure about what the service holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  s.env["ASAN_OPTIONS"] =
      std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=4";
  ASSERT_NO_FATAL_FAILURE(start(s));
  // Warm up the road once, so that its first-use allocations are not counted.
  ASSERT_EQ(StatusOf(Post("{\"TravelInformationSwitch\":false}")), 200);

  const long baseline = procStatusKb(service->pid(), "VmRSS");
  ASSERT_GT(baseline, 0);
  const std::size_t length = c.head.size() + kChunk * kChunks + c.tail.size();
  RawClient client(restPort);
  ASSERT_TRUE(
      client.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(length) + "\r\n\r\n" + c.head));
  const std::string chunk(kChunk, c.filler);
  long peak = baseline;
  for (std::size_t i = 0; i < kChunks; ++i) {
    ASSERT_TRUE(client.Send(chunk)) << "chunk " << i;
    peak = std::max(peak, procStatusKb(service->pid(), "VmRSS"));
  }
  ASSERT_TRUE(client.Send(c.tail));
  const auto answer = testsupport::ParseResponse(client.ReadResponse(30s));
  peak = std::max(peak, procStatusKb(service->pid(), "VmRSS"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(Metric(), "{\"tdd\":true}");
  ASSERT_TRUE(information->WaitForRequests(2));

  const long grown = peak - baseline;
  std::cout << "[ figure   ] " << c.name << ": VmRSS " << baseline << " kB before, peak " << peak
            << " kB while a " << length / (1 << 20) << " MB body arrived: grew by " << grown
            << " kB\n";
  RecordProperty("vmrss_growth_kb", std::to_string(grown));
  // A measurement, bounded loosely: sanitizer builds keep freed buffers in
  // quarantine for a while. The body itself would be 100 MB.
  EXPECT_LT(grown, 32 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, HugeStatusMessage,
    ::testing::Values(
        HugeBody{"TextOf100MB", "{\"TravelInformationSwitch\":true,\"ExternalDisplayText\":\"",
                 "\"}", 'a'},
        HugeBody{"ValueThen100MBOfBlanks", "{\"TravelInformationSwitch\":true}", "", ' '}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ configuration

// Nine levels of nine references each: 9^9 (387 million) items once expanded.
std::string sequenceBomb() {
  std::string yaml;
  for (int i = 0; i <= 8; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) {
      if (j > 0) yaml += ", ";
      yaml += i == 0 ? "x" : "*a" + std::to_string(i - 1);
    }
    yaml += "]\n";
  }
  return yaml;
}

// Nine levels, each merging ten copies of the level below: 10^9 merges.
std::string mergeBomb() {
  std::string yaml = "m0: &m0 {host: x, port: \"1\"}\n";
  for (int i = 1; i <= 9; ++i) {
    yaml += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
    for (int j = 0; j < 10; ++j) {
      if (j > 0) yaml += ", ";
      yaml += "*m" + std::to_string(i - 1);
    }
    yaml += "]}\n";
  }
  return yaml;
}

struct HostileConfiguration {
  const char* name;
  std::string yaml;
  std::string error;     // the start of the error line's message
  std::size_t problems;  // lines of the error, when it lists several
};
void PrintTo(const HostileConfiguration& c, std::ostream* os) { *os << c.name; }

class AliasBomb : public testsupport::ServiceTest,
                  public ::testing::WithParamInterface<HostileConfiguration> {};

TEST_P(AliasBomb, IsRefusedWithStatus2BeforeItExpands) {
  const HostileConfiguration& c = GetParam();
  dir.Write("config.yaml", c.yaml);
  const auto began = std::chrono::steady_clock::now();
  service = Run({});
  Process& p = *service;
  ASSERT_EQ(p.Wait(20s), 2) << p.Stderr();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::cout << "[ figure   ] " << c.name << ": refused in " << took.count() << " ms\n";
  EXPECT_THAT(p.Stderr(), HasSubstr("level=error msg=\"" + c.error));
  EXPECT_EQ(Occurrences(p.Stderr(), "cannot unmarshal"), c.problems) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    E2e, AliasBomb,
    ::testing::Values(
        // Merged mappings are expanded while the entry decodes: the work is metered.
        HostileConfiguration{"MergedMappings", mergeBomb() + "rest: *m9\n",
                             "yaml: document contains excessive aliasing", 0},
        // Nested sequences fit no entry of the file: the nine outer items are
        // refused by type, and nothing below them is visited.
        HostileConfiguration{"NestedSequences", sequenceBomb() + "logging:\n  log_files: *a8\n",
                             "yaml: unmarshal errors:", 9}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane
