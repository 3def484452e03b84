// The binary in poor surroundings: a reader of standard output that stops
// reading, and a process whose descriptors are all taken by idle peers. The
// event loop must keep answering, forwarding and sending heartbeats.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "support/notify_socket.h"
#include "support/service.h"
#include "support/support.h"

namespace lumivane {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeHttpServer;
using testsupport::ServiceConfig;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first group of every match of `pattern` in `text`, in order.
std::vector<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Surroundings : public testsupport::ServiceTest {
 protected:
  ServiceConfig withPeers() {
    restPort = reservedRest.port();
    ServiceConfig config;
    config.restPort = config.returnPort = ServiceConfig::Quoted(restPort);
    config.mucPort = ServiceConfig::Quoted(publisher.port());
    config.qeloUrl = information.url("/api/tis");
    return config;
  }

  testsupport::ReservedPort reservedRest;
  FakeHttpServer publisher;
  FakeHttpServer information;
};

// Standard output is a pipe nobody reads, filled after a few lines; at debug
// level every status message adds lines to it. The probes and the PUTs must
// not wait for the reader, and once it reads again every line arrives, whole
// and in order, the same entries the log file got.
TEST_F(Surroundings, AStalledReaderOfStandardOutputHoldsNothingUp) {
  const std::string fifo = dir.path() + "/stdout.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened first, so the service's end opens at once; the smallest pipe the
  // kernel allows fills after a few dozen lines.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);

  ServiceConfig config = withPeers();
  config.logFiles = "    - filename: all.log\n";
  testsupport::Launch launch;
  launch.stdoutPath = fifo;
  launch.startLineIn = "all.log";
  ASSERT_NO_FATAL_FAILURE(Start(config, launch));

  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) {
    // Each value differs from the last, so each goes out as a PUT.
    const auto answer =
        Post(std::string("{\"TravelInformationSwitch\":") + (i % 2 == 0 ? "true" : "false") + "}");
    ASSERT_EQ(testsupport::StatusOf(answer), 200) << "message " << i;
    ASSERT_EQ(testsupport::StatusOf(Get("/livez")), 200) << "after message " << i;
  }
  EXPECT_EQ(information.Requests().size(), static_cast<std::size_t>(kMessages));
  // The test means something only if the reader really held the writer up:
  // the pipe is full, and the log file, written after standard output, is
  // still behind.
  int pending = 0;
  ASSERT_EQ(::ioctl(reader, FIONREAD, &pending), 0);
  EXPECT_GT(pending, ::fcntl(reader, F_GETPIPE_SZ) / 2);
  EXPECT_LT(count(dir.Read("all.log"), "Tdd changed to"), static_cast<std::size_t>(kMessages));

  // The reader resumes only now; the stop writes out what is queued.
  service->Signal(SIGTERM);
  std::string out;
  for (;;) {
    pollfd ready{reader, POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n <= 0) break;  // every writer has gone: the process ended
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(reader);
  EXPECT_EQ(service->Wait(20s), 0);

  const auto text = lines(out);
  const std::string logged = dir.Read("all.log");
  const auto json = lines(logged);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.size(), json.size());
  for (const std::string& line : text) {
    EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
    EXPECT_NE(line.find(" msg=\""), std::string::npos) << line;
  }
  // The same entries in the same order: the level of each line and every
  // change of the value, alternating, in both outputs.
  EXPECT_THAT(out, HasSubstr("msg=\"Caught signal, shutting down\""));
  const auto textLevels = matches(out, std::regex("level=(\\w+)"));
  EXPECT_EQ(textLevels.size(), text.size());
  EXPECT_EQ(textLevels, matches(logged, std::regex("\"level\":\"(\\w+)\"")));
  const std::regex change("Tdd changed to (true|false)");
  const auto changes = matches(out, change);
  EXPECT_EQ(changes, matches(logged, change));
  ASSERT_EQ(changes.size(), static_cast<std::size_t>(kMessages));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i], i % 2 == 0 ? "true" : "false") << i;
  }
}

// The number of descriptors of process `pid` now open.
std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The "Max open files" line of /proc/PID/limits.
std::string descriptorLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  return "";
}

// util-linux, which has prlimit, is part of every Debian system.
constexpr const char* kPrlimit = "/usr/bin/prlimit";

class DescriptorLimit : public Surroundings {
 protected:
  // Runs the service with the descriptor limits `soft`:`hard`, set before it
  // starts, and a manager that asks for a heartbeat every 100 ms. Each run
  // gets a manager socket of its own, so that nothing an earlier run sent
  // (a last heartbeat on its way out) is read as this one's.
  std::unique_ptr<testsupport::Process> runLimited(int soft, int hard,
                                                   const std::string& stderrPath = "") {
    WriteConfig(withPeers());
    manager = std::make_unique<testsupport::FakeNotifySocket>();
    testsupport::Process::Options options;
    options.stderrPath = stderrPath;
    const std::string nofile = "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard);
    options.args = {kPrlimit, nofile, "--", testsupport::ServiceBinary(), "-f", "config.yaml"};
    options.cwd = dir.path();
    options.env = {{"QELO_RSU_VRX_TYPE", "DMQ"},          {"QELO_RSU_NR", "4711"},
                   {"HTTP_PROXY", std::nullopt},          {"http_proxy", std::nullopt},
                   {"NOTIFY_SOCKET", manager->Address()}, {"WATCHDOG_USEC", "200000"}};
    return std::make_unique<testsupport::Process>(std::move(options));
  }

  std::unique_ptr<testsupport::FakeNotifySocket> manager;
};

TEST_F(DescriptorLimit, StartRaisesTheSoftLimitToTheHardOne) {
  ASSERT_EQ(::access(kPrlimit, X_OK), 0) << kPrlimit << " is missing";
  auto p = runLimited(64, 4096);
  const auto ready = manager->Receive(20s);
  ASSERT_TRUE(ready) << p->Stdout() << p->Stderr();
  EXPECT_EQ(ready->pid, p->pid());
  EXPECT_THAT(descriptorLimits(p->pid()), ::testing::MatchesRegex("Max open files +4096 +4096 .*"));
}

// Idle publisher connections take every descriptor the process may have;
// the heartbeat still needs none, so the manager keeps hearing from it. The
// listener says on standard error that it cannot accept; when nothing reads
// standard error any more (a full pipe), that must not hold the loop up.
TEST_F(DescriptorLimit, HeartbeatsGoOnWhenIdleConnectionsTakeEveryDescriptor) {
  ASSERT_EQ(::access(kPrlimit, X_OK), 0) << kPrlimit << " is missing";
  constexpr int kLimit = 64;
  for (const bool fullStderr : {false, true}) {
    SCOPED_TRACE(fullStderr ? "standard error a full pipe" : "standard error a file");
    std::string stderrPath;
    int reader = -1;
    if (fullStderr) {
      stderrPath = dir.path() + "/stderr.fifo";
      ASSERT_EQ(::mkfifo(stderrPath.c_str(), 0600), 0);
      // Opened first, so the service's end opens at once; nothing reads it.
      reader = ::open(stderrPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    }
    auto p = runLimited(kLimit, kLimit, stderrPath);
    const auto ready = manager->Receive(20s);
    ASSERT_TRUE(ready) << p->Stdout();
    ASSERT_EQ(ready->text, "READY=1");
    if (fullStderr) {
      // Filled up to the last byte after the start lines went through.
      const int filler = ::open(stderrPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(filler, 0);
      const std::string block(512, 'x');
      while (::write(filler, block.data(), block.size()) > 0) {
      }
      while (::write(filler, "x", 1) > 0) {
      }
      EXPECT_EQ(errno, EAGAIN);
      ::close(filler);
    }

    std::vector<std::unique_ptr<testsupport::RawClient>> idle;
    for (int i = 0; i < kLimit + 16; ++i) {
      idle.push_back(std::make_unique<testsupport::RawClient>(restPort));
    }
    ASSERT_TRUE(testsupport::Eventually([&] {
      return openDescriptors(p->pid()) >= static_cast<std::size_t>(kLimit);
    })) << openDescriptors(p->pid())
        << " descriptors open";
    // Whatever was sent before the last descriptor went; from here on every
    // heartbeat is sent with all of them in use.
    while (manager->Receive(0ms)) {
    }
    for (int i = 0; i < 3; ++i) {
      const auto beat = manager->ReceiveState(2s);
      ASSERT_TRUE(beat) << "heartbeat " << i << "\n" << p->Stdout();
      EXPECT_EQ(beat->text, "WATCHDOG=1");
      EXPECT_EQ(beat->pid, p->pid());
    }
    EXPECT_THAT(p->Stdout(), ::testing::Not(HasSubstr("cannot notify the service manager")));
    if (fullStderr) {
      ::close(reader);
    } else {
      EXPECT_THAT(p->Stderr(), HasSubstr("listener: accept failed: Too many open files"));
    }
  }
}

}  // namespace
}  // namespace lumivane
