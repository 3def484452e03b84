// The peer simulator over loopback: the publisher's subscription and status
// messages, the information system's answers, and a clean stop; the
// binary's flag errors and help.
#include "peersim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "support/support.h"

namespace lumivane::peersim {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::FakeHttpServer;
using testsupport::HttpRequest;

// Tests the simulator at three levels: its pure message functions, a simulator object inside the
// test process, and the built program run as a child. In process, the fixture opens and starts a
// simulator on free ports and collects its output lines, which the tests read while it runs.
// Requests go in over loopback, and status messages come back to a fake server that plays the
// subscriber. The program tests look at exit status and output streams only.
TEST(StatusMessages, SwitchFlipsEveryNAndBodyIsTheIntakeForm) {
  std::string seq3, seq1;
  // Seven messages with a flip every three reach the second flip: 0 to 2 are true, 3 to 5 false,
  // and 6 is true again.
  for (long n = 0; n < 7; ++n) seq3 += SwitchValueAt(n, 3) ? 'T' : 'F';
  for (long n = 0; n < 3; ++n) seq1 += SwitchValueAt(n, 1) ? 'T' : 'F';
  EXPECT_EQ(seq3, "TTTFFFT");
  EXPECT_EQ(seq1, "TFT");
  EXPECT_EQ(StatusBody(false, "say \"hi\""),
            R"({"TravelInformationSwitch":false,"ExternalDisplayText":"say \"hi\""})");
}

// ---------------------------------------------------------------- in process

// A simulator whose output lines are kept for the test to read.
class SimFixture : public testing::Test {
 protected:
  void start(Options options) {
    // The simulator calls this while the test may be reading the lines, so both sides take the
    // lock.
    sim_ = std::make_unique<Simulator>(std::move(options), [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
    std::string error;
    // Open() comes before Start(): it reports a listener that cannot be had, and the port was
    // given as 0, so the tests ask the simulator for the real one.
    ASSERT_TRUE(sim_->Open(&error)) << error;
    sim_->Start();
  }
  std::string output() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  bool waitForOutput(const std::string& text) {
    // Each poll takes the lock only for its own copy of the output, so the simulator can add lines
    // between polls.
    return testsupport::Eventually([&] { return output().find(text) != std::string::npos; });
  }
  int subscribe(const std::string& body) {
    auto r = HttpRequest(sim_->PublisherPort(), "POST", "/subscribe", body,
                         {{"Content-Type", "application/json"}});
    // No response at all becomes 0, which fails a comparison with 200 instead of dereferencing
    // nothing.
    return r ? r->status : 0;
  }
  static Options publisher(std::chrono::milliseconds period, int flipEvery) {
    // The other endpoint stays unset, so only the publisher side is played.
    Options o;
    o.publisher = Endpoint{"127.0.0.1", 0};
    o.period = period;
    o.flipEvery = flipEvery;
    o.text = "demo";
    return o;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first, while the lock and the lines that its output callback
  // uses still exist.
  std::unique_ptr<Simulator> sim_;
};

TEST_F(SimFixture, PublisherDeliversFlippingStatusToEachSubscriberOnce) {
  FakeHttpServer service;
  start(publisher(20ms, 2));
  const std::string subscription =
      R"({"address":"127.0.0.1","port":)" + std::to_string(service.port()) + "}";
  // Subscribing again (as the service's watchdog does) must not double the messages.
  ASSERT_EQ(subscribe(subscription), 200);
  ASSERT_EQ(subscribe(subscription), 200);
  // More than five may have arrived by the time they are copied, so only the first five are looked
  // at.
  ASSERT_TRUE(service.WaitForRequests(5));
  const auto requests = service.Requests();
  const std::string on = R"({"TravelInformationSwitch":true,"ExternalDisplayText":"demo"})";
  const std::string off = R"({"TravelInformationSwitch":false,"ExternalDisplayText":"demo"})";
  std::string values;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The next line counts whatever is not the "on" body as F, so a malformed body has to be
    // caught here.
    EXPECT_THAT(r.body, testing::AnyOf(on, off)) << i;
    values += r.body == on ? 'T' : 'F';
  }
  // Messages 0 and 1 are true, 2 and 3 false, and 4 true. Had the second subscription added a
  // second entry, each message would come twice and the five would read TTTTF.
  EXPECT_EQ(values, "TTFFT");
  EXPECT_THAT(output(), HasSubstr("peersim: subscription from 127.0.0.1: status messages go to "
                                  "http://127.0.0.1:" +
                                  std::to_string(service.port()) + "/"));
  // The result is logged only after the subscriber has answered, which can be later than the
  // request's arrival there, so this waits instead of checking once.
  EXPECT_TRUE(waitForOutput(": 200")) << output();
}

TEST_F(SimFixture, EmptyAddressMeansTheSubscribersOwn) {
  FakeHttpServer service;
  start(publisher(20ms, 3));
  // The only address the publisher can use here is the one the subscription came from, which is
  // loopback, where the fake server listens.
  ASSERT_EQ(subscribe(R"({"address":"","port":)" + std::to_string(service.port()) + "}"), 200);
  EXPECT_TRUE(service.WaitForRequests(1));
}

TEST_F(SimFixture, UnreachableSubscriberIsReportedAndTheLoopGoesOn) {
  start(publisher(20ms, 3));
  const testsupport::ReservedPort closed;
  const int closedPort = closed.port();
  ASSERT_EQ(subscribe(R"({"address":"127.0.0.1","port":)" + std::to_string(closedPort) + "}"), 200);
  // The subscription itself is accepted; the failure shows up only when a status message is sent.
  EXPECT_TRUE(waitForOutput("failed: Connection refused")) << output();
  // A later subscriber still gets its messages.
  FakeHttpServer service;
  // The unreachable subscriber is still subscribed, so its failures must not keep messages from
  // this one.
  ASSERT_EQ(subscribe(R"({"address":"127.0.0.1","port":)" + std::to_string(service.port()) + "}"),
            200);
  EXPECT_TRUE(service.WaitForRequests(1));
}

TEST_F(SimFixture, PublisherRefusesWhatIsNotASubscription) {
  // With a period of an hour no status message falls due while the cases run.
  start(publisher(1h, 3));
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* logged;  // part of the refusal line, or ""
  };
  // The range cases lie on both sides of 1 to 65535. The last two pair a wrong method with the
  // right path (405) and a valid body with the wrong path (404).
  const Case cases[] = {
      {"POST", "/subscribe", "nope", 400, "body is not JSON"},
      {"POST", "/subscribe", "[1]", 400, "body is not a JSON object"},
      {"POST", "/subscribe", R"({"address":"127.0.0.1"})", 400, "port is not a number"},
      {"POST", "/subscribe", R"({"address":"h","port":"80"})", 400, "port is not a number"},
      {"POST", "/subscribe", R"({"address":1,"port":80})", 400, "address is not a string"},
      {"POST", "/subscribe", R"({"address":"h","port":0})", 400, "port 0 is out of range"},
      {"POST", "/subscribe", R"({"address":"h","port":70000})", 400, "port 70000 is out"},
      {"GET", "/subscribe", "", 405, ""},
      {"POST", "/", R"({"address":"h","port":80})", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest(sim_->PublisherPort(), c.method, c.target, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (*c.logged) {
      EXPECT_THAT(output(), HasSubstr(c.logged));
    }
  }
  // An accepted subscription logs this phrase, as the delivery test shows, so its absence means
  // that no case slipped through.
  EXPECT_THAT(output(), testing::Not(HasSubstr("status messages go to")));
}

TEST_F(SimFixture, InformationSystemPrintsEachRequestAndKeepsTheConnection) {
  Options o;
  o.it = Endpoint{"127.0.0.1", 0};
  o.itStatus = 500;
  start(o);
  testsupport::RawClient client(sim_->ItPort());
  ASSERT_TRUE(client.connected());
  // The body is 14 bytes, counting its line feed as one, and is not valid JSON: it is to be
  // printed as received, not parsed.
  const std::string put =
      "PUT /api/travel-information-switch HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 14\r\n\r\n{\"a\":true,\n\"\"}";
  // The second round reuses the connection, so an answer of 500 must not close it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send(put));
    const auto r = testsupport::ParseResponse(client.ReadResponse());
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 500);
  }
  ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto get = testsupport::ParseResponse(client.ReadResponse());
  ASSERT_TRUE(get);
  // The configured 500 does not apply to a GET, yet the request is still printed.
  EXPECT_EQ(get->status, 405);
  // The whole output is compared, so an extra line fails too. The line feed in the body is printed
  // as a backslash and an n, which keeps one request to one line.
  EXPECT_EQ(output(),
            "peersim: information system listening on 127.0.0.1:" + std::to_string(sim_->ItPort()) +
                "\n"
                "peersim: IT received PUT /api/travel-information-switch {\"a\":true,\\n\"\"}\n"
                "peersim: IT received PUT /api/travel-information-switch {\"a\":true,\\n\"\"}\n"
                "peersim: IT received GET /x \n");
  // Stop() must not wait for the idle connection to time out.
  const auto before = std::chrono::steady_clock::now();
  sim_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(client.WaitClosed(1s));
}

TEST_F(SimFixture, ListenerThatCannotBeOpenedIsReported) {
  FakeHttpServer taken;
  Options o;
  o.it = Endpoint{"127.0.0.1", taken.port()};
  // Built directly because start() demands that Open() succeeds.
  Simulator sim(o, [](const std::string&) {});
  std::string error;
  EXPECT_FALSE(sim.Open(&error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                       ": Address already in use");
}

// ---------------------------------------------------------------- the binary

std::string binary() {
  const char* b = std::getenv("PEERSIM_BINARY");
  return b ? b : "peersim";
}

testsupport::Process::Options options(const std::vector<std::string>& args) {
  testsupport::Process::Options o;
  o.args = {binary()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return o;
}

TEST(PeersimBinary, StopsCleanlyOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    testsupport::Process p(options(
        {"--publisher-listen", "127.0.0.1:0", "--it-listen", "127.0.0.1:0", "--period", "10ms"}));
    // By default either signal kills a process outright, so the test waits until the program is up
    // before sending one.
    ASSERT_TRUE(p.WaitForOutput("information system listening on")) << p.Stderr();
    p.Signal(sig);
    // A process killed by the signal would not report an exit status of 0, so this shows that the
    // program caught it and ended by itself.
    EXPECT_EQ(p.Wait(5s), 0) << sig;
    EXPECT_THAT(p.Stdout(), HasSubstr(sig == SIGINT ? "interrupted, stopping" : "terminated"));
  }
}

TEST(PeersimBinary, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // parts of standard output and error
  };
  // Requested help goes to standard output with status 0; the same usage text goes to standard
  // error with status 2 when no flags are given.
  const Case cases[] = {
      {{"-h"}, 0, "Usage: ", ""},
      {{"--period", "soon", "--it-listen", ":0"}, 2, "", "peersim: --period: not a duration"},
      {{}, 2, "", "Usage: "},
  };
  for (const auto& c : cases) {
    testsupport::Process p(options(c.args));
    EXPECT_EQ(p.Wait(5s), c.status);
    EXPECT_THAT(p.Stdout(), HasSubstr(c.out));
    EXPECT_THAT(p.Stderr(), HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace lumivane::peersim
