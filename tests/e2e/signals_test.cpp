// The signals an on-board computer sends the binary: the ones that ask for a
// reload or a report, which the service does not have and must survive, and a
// second stop signal hard on the heels of the first, which ends the process
// at once but must not take the lines already logged with it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/service.h"
#include "support/support.h"

namespace lumivane {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeHttpServer;
using testsupport::Occurrences;
using testsupport::RawClient;
using testsupport::Reply;
using testsupport::ServiceConfig;
using namespace std::chrono_literals;

class Signals : public testsupport::ServiceTest {
 protected:
  // Both peers on loopback; the information system never answers a PUT, so
  // a value sent stays unforwarded for as long as the process runs.
  ServiceConfig withPeers() {
    restPort = reservedRest.port();
    information.SetHandler([](const auto&) {
      Reply r;
      r.hang = true;
      return r;
    });
    ServiceConfig config;
    config.restPort = config.returnPort = ServiceConfig::Quoted(restPort);
    config.mucPort = ServiceConfig::Quoted(publisher.port());
    config.qeloUrl = information.url("/api/tis");
    config.qeloTimeout = "1h";  // the graceful stop's bound is then past any wait here
    config.returnTimeout = "1h";
    config.logFiles = "    - filename: all.log\n";
    return config;
  }

  testsupport::ReservedPort reservedRest;
  FakeHttpServer publisher;
  FakeHttpServer information;
};

// A hang-up or a user signal, twice each: one line each, the first time, and
// the service serves on until a stop signal ends it as usual.
TEST_F(Signals, StraySignalsAreSaidOnceAndTheServiceServesOn) {
  ASSERT_NO_FATAL_FAILURE(Start(withPeers()));
  const struct {
    int number;
    const char* line;
  } strays[] = {
      {SIGHUP, "level=info msg=\"Ignoring signal SIGHUP: nothing is reloaded\""},
      {SIGUSR1, "level=info msg=\"Ignoring signal SIGUSR1: nothing is reloaded\""},
      {SIGUSR2, "level=info msg=\"Ignoring signal SIGUSR2: nothing is reloaded\""},
  };
  for (const auto& stray : strays) {
    service->Signal(stray.number);
    ASSERT_TRUE(service->WaitForOutput(stray.line)) << stray.line << "\n" << service->Stdout();
    service->Signal(stray.number);
    EXPECT_EQ(testsupport::StatusOf(Get("/livez")), 200) << stray.line;
  }

  // Whatever of the repeats is still pending is taken before the stop.
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->Stdout();
  const std::string out = service->Stdout();
  for (const auto& stray : strays) EXPECT_EQ(Occurrences(out, stray.line), 1u) << out;
  EXPECT_THAT(out, HasSubstr("level=info msg=\"Caught signal, shutting down\""));
  EXPECT_THAT(dir.Read("all.log"), HasSubstr("Ignoring signal SIGUSR2: nothing is reloaded"));
}

// A second stop signal right after the first, while a PUT hangs: the process
// ends at once, not at the stop's bound of an hour, yet what was logged and
// the count of values left behind reach standard output and the log file.
// When standard output takes nothing more, the exit still comes promptly.
struct SecondSignalCase {
  const char* name;
  bool stdoutStalled;  // standard output a full pipe that nobody reads
};
void PrintTo(const SecondSignalCase& c, std::ostream* os) { *os << c.name; }

class SecondSignal : public Signals, public ::testing::WithParamInterface<SecondSignalCase> {};

TEST_P(SecondSignal, EndsAtOnceWithTheLinesAlreadyLogged) {
  const SecondSignalCase& c = GetParam();
  testsupport::Launch launch;
  launch.startLineIn = "all.log";
  int reader = -1;
  int filler = -1;
  if (c.stdoutStalled) {
    const std::string fifo = dir.path() + "/stdout.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    launch.stdoutPath = fifo;
  }
  ASSERT_NO_FATAL_FAILURE(Start(withPeers(), launch));

  const std::string body = "{\"TravelInformationSwitch\":true}";
  RawClient sender(restPort);
  ASSERT_TRUE(
      sender.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(information.WaitForRequests(1));
  // The writer has caught up with the status message's lines; a stalled
  // standard output takes nothing from here on.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return dir.Read("all.log").find("Received muc status") != std::string::npos; }));
  if (c.stdoutStalled) {
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }

  service->Signal(SIGTERM);
  service->Signal(SIGINT);
  // The stalled pipe cannot be read back: the log file tells what happened.
  EXPECT_EQ(service->Wait(10s), 0) << dir.Read("all.log");
  if (c.stdoutStalled) {
    ::close(reader);
    ::close(filler);
    return;
  }

  const std::string count =
      "level=warning msg=\"Shutting down with 1 status values not forwarded to IT\"";
  for (const std::string& out : {service->Stdout(), dir.Read("all.log")}) {
    SCOPED_TRACE(out);
    EXPECT_THAT(out, HasSubstr("Caught signal, shutting down"));
    EXPECT_THAT(out, HasSubstr("Shutting down with 1 status values not forwarded to IT"));
    EXPECT_LT(out.find("Caught signal, shutting down"), out.find("Shutting down with"));
  }
  EXPECT_EQ(Occurrences(service->Stdout(), count), 1u);
}

INSTANTIATE_TEST_SUITE_P(E2e, SecondSignal,
                         ::testing::Values(SecondSignalCase{"StandardOutputAFile", false},
                                           SecondSignalCase{"StandardOutputStalled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane
