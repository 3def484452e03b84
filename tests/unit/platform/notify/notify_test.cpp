/*
 * Sends notifications to a fake manager socket held by the test process itself, so that what went
 * out can be read back and compared. Most notifiers are built from a lookup function, which lets a
 * test supply its own variables; one test sets the real environment instead to cover the other way
 * in. Send returns an empty text when there is nothing to report and the error text otherwise, so
 * failures are compared as strings. The watchdog table looks at the computed period and sends
 * nothing.
 */
#include "platform/notify/notify.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/notify_socket.h"

namespace lumivane::platform::notify {
namespace {

using namespace std::chrono_literals;

using FakeManager = testsupport::FakeNotifySocket;

using Env = std::map<std::string, std::string>;

// The map is moved into the closure, so the lookup owns its variables after the caller's temporary
// is gone. A missing name gives nullopt and a name set to "" gives an empty text; WATCHDOG_PID
// depends on that difference, as absent allows the heartbeat and empty refuses it.
Notifier::Lookup lookupIn(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

class NotifyForms : public ::testing::TestWithParam<FakeManager::Form> {};

TEST_P(NotifyForms, EachStateArrivesAsOneDatagramFromThisProcess) {
  FakeManager manager(GetParam());
  const Notifier n = Notifier::From(lookupIn({{"NOTIFY_SOCKET", manager.Address()}}), ::getpid());
  ASSERT_TRUE(n.Enabled());
  for (const std::string state : {"READY=1", "WATCHDOG=1", "STOPPING=1", "READY=1\nSTATUS=up"}) {
    EXPECT_EQ(n.Send(state), "");
    const auto got = manager.Receive();
    ASSERT_TRUE(got) << state;
    EXPECT_EQ(got->text, state);
    EXPECT_EQ(got->pid, ::getpid());
  }
  // One read per state must have used up everything, which rules out a state sent twice.
  EXPECT_TRUE(manager.Quiet());
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, NotifyForms,
                         ::testing::Values(FakeManager::Form::Path, FakeManager::Form::Abstract),
                         [](const auto& info) {
                           return info.param == FakeManager::Form::Path ? "Path" : "Abstract";
                         });

TEST(Notify, WithoutSocketNothingIsSentAndNoHeartbeatAsked) {
  for (const Env& env : {Env{{"WATCHDOG_USEC", "2000000"}},
                         Env{{"NOTIFY_SOCKET", ""}, {"WATCHDOG_USEC", "2000000"}}}) {
    const Notifier n = Notifier::From(lookupIn(env), ::getpid());
    EXPECT_FALSE(n.Enabled());
    EXPECT_EQ(n.Send("READY=1"), "");
    EXPECT_EQ(n.WatchdogPeriod(), 0us);
  }
}

TEST(Notify, FailuresComeBackAsText) {
  FakeManager gone(FakeManager::Form::Path);
  const std::string missing = gone.Address() + "-missing";
  struct Case {
    std::string socket;
    std::string error;
  };
  // A Unix socket address on Linux has room for 108 bytes, so the two 121-character names cannot
  // fit and must be reported, not cut.
  const Case cases[] = {
      {missing, "notify socket " + missing + ": No such file or directory"},
      {"@lumivane-notify-nobody-" + std::to_string(::getpid()),
       "notify socket @lumivane-notify-nobody-" + std::to_string(::getpid()) +
           ": Connection refused"},
      {"run/notify", "notify socket run/notify: neither an absolute path nor an abstract name"},
      {"/" + std::string(120, 'x'), "notify socket /" + std::string(120, 'x') + ": path too long"},
      {"@" + std::string(120, 'x'), "notify socket @" + std::string(120, 'x') + ": name too long"},
  };
  for (const Case& c : cases) {
    const Notifier n = Notifier::From(lookupIn({{"NOTIFY_SOCKET", c.socket}}), ::getpid());
    // An unusable address still counts as enabled, so the mistake comes back as an error from Send
    // and does not pass for having no socket.
    EXPECT_TRUE(n.Enabled());
    EXPECT_EQ(n.Send("READY=1"), c.error);
  }
}

// A manager that stops reading must not stall the caller, which may be the
// event loop that also answers the probes.
TEST(Notify, AFullManagerQueueFailsInsteadOfBlocking) {
  FakeManager manager(FakeManager::Form::Abstract);
  const Notifier n = Notifier::From(lookupIn({{"NOTIFY_SOCKET", manager.Address()}}), ::getpid());
  std::string error;
  int sent = 0;
  // The bound ends the test even if no send ever fails. The failed attempt is counted too, so a
  // count above 1 means at least one message was queued.
  for (; sent < 100000 && error.empty(); ++sent) error = n.Send("WATCHDOG=1");
  EXPECT_EQ(error, "notify socket " + manager.Address() + ": Resource temporarily unavailable");
  EXPECT_GT(sent, 1);
  // The messages queued before the jam are intact.
  const auto first = manager.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "WATCHDOG=1");
}

// Idle peers may hold every descriptor the process may have; the heartbeat
// must still go out, so it needs none of its own at the time of sending.
TEST(Notify, SendsWithEveryDescriptorInUse) {
  FakeManager manager(FakeManager::Form::Path);
  const Notifier n = Notifier::From(lookupIn({{"NOTIFY_SOCKET", manager.Address()}}), ::getpid());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // A soft limit of at most 256 keeps the loop below short. The hard limit stays as it was, so the
  // old value can be restored.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken.push_back(fd);
  // errno is saved before another call can overwrite it. Descriptors and limit are then given back
  // ahead of the checks, since a failing ASSERT leaves the test at once and would starve the tests
  // after it.
  const int exhausted = errno;
  const std::string error = n.Send("WATCHDOG=1");
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(exhausted, EMFILE);
  EXPECT_EQ(error, "");
  const auto got = manager.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "WATCHDOG=1");
}

TEST(Notify, WatchdogPeriodIsHalfTheTimeoutForThisProcessOnly) {
  const pid_t self = 4242;
  struct Case {
    Env env;
    std::chrono::microseconds period;
  };
  // Half of 30000000 microseconds is 15 s. Half of 3 is cut to 1, and 1 stays 1 because a period
  // of 0 means no heartbeat.
  const Case cases[] = {
      {{}, 0us},
      {{{"WATCHDOG_USEC", "30000000"}}, 15s},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "4242"}}, 15s},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "4243"}}, 0us},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", ""}}, 0us},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "42x"}}, 0us},
      {{{"WATCHDOG_USEC", "3"}}, 1us},
      {{{"WATCHDOG_USEC", "1"}}, 1us},
      {{{"WATCHDOG_USEC", "0"}}, 0us},
      {{{"WATCHDOG_USEC", ""}}, 0us},
      {{{"WATCHDOG_USEC", "-30000000"}}, 0us},
      {{{"WATCHDOG_USEC", " 30000000"}}, 0us},
      {{{"WATCHDOG_USEC", "30s"}}, 0us},
      {{{"WATCHDOG_USEC", "99999999999999999999999"}}, 0us},
  };
  for (const Case& c : cases) {
    Env env = c.env;
    // Without a socket the period would be 0 in every case. Nothing is sent, so nobody has to
    // listen on this name.
    env["NOTIFY_SOCKET"] = "@manager";
    const Notifier n = Notifier::From(lookupIn(env), self);
    const auto usec = c.env.count("WATCHDOG_USEC") ? c.env.at("WATCHDOG_USEC") : "(unset)";
    const auto pid = c.env.count("WATCHDOG_PID") ? c.env.at("WATCHDOG_PID") : "(unset)";
    EXPECT_EQ(n.WatchdogPeriod(), c.period) << "WATCHDOG_USEC=" << usec << " WATCHDOG_PID=" << pid;
  }
}

TEST(Notify, FromEnvironmentReadsTheProcessEnvironment) {
  FakeManager manager(FakeManager::Form::Path);
  ::setenv("NOTIFY_SOCKET", manager.Address().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "6000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  // The variables are removed right after this call, so the notifier must have kept what it needs
  // and later tests do not see them.
  const Notifier n = Notifier::FromEnvironment();
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_EQ(n.WatchdogPeriod(), 3s);
  EXPECT_EQ(n.Send("READY=1"), "");
  const auto got = manager.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "READY=1");
}

}  // namespace
}  // namespace lumivane::platform::notify
