// The resolver against a name server of the test's own on loopback, which
// answers some names and never answers others.
#include "platform/dns/resolver.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <vector>

#include "support/fake_dns.h"
#include "support/io_thread.h"
#include "support/support.h"

namespace lumivane::platform::dns {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> texts(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& address : a.addresses) out.push_back(address.to_string());
  return out;
}

// Descriptors the process holds now.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own
}

class ResolverTest : public ::testing::Test {
 protected:
  std::future<Answer> resolve(const std::string& host, Clock::duration within = 1h) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    lookups.push_back(resolver.Resolve(host, Clock::now() + within,
                                       [promise](Answer a) { promise->set_value(std::move(a)); }));
    return answer;
  }

  // Runs `fn` on the loop and waits until it has run.
  void onLoop(const std::function<void()>& fn) {
    std::promise<void> ran;
    boost::asio::post(io.executor(), [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  testsupport::FakeDnsServer dns;
  testsupport::IoThread io;
  Resolver resolver{io.executor(), ResolverOptions{dns.Servers()}};
  std::vector<std::weak_ptr<Lookup>> lookups;
};

TEST_F(ResolverTest, LiteralsAndAnEmptyHostNeverReachTheNameServer) {
  const struct {
    const char* host;
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"[::1]", {"::1"}},
      {"::ffff:192.0.2.7", {"::ffff:192.0.2.7"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const Answer a = resolve(c.host).get();
    EXPECT_EQ(texts(a), c.want) << c.host;
    EXPECT_EQ(a.error, "") << c.host;
  }
  EXPECT_EQ(dns.Queries(), 0);
}

TEST_F(ResolverTest, NamesGoToTheNameServer) {
  dns.Answer("it.test", "192.0.2.9");
  const Answer known = resolve("it.test").get();
  EXPECT_EQ(texts(known), std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(known.error, "");
  // Worded as the system's resolver words it.
  const Answer unknown = resolve("nowhere.test").get();
  EXPECT_TRUE(unknown.addresses.empty());
  EXPECT_EQ(unknown.error, "Host not found (authoritative)");
  EXPECT_GE(dns.Queries("it.test"), 1);
}

TEST_F(ResolverTest, ANameServerThatNeverAnswersEndsAtTheDeadline) {
  dns.Drop("hang.test");
  const Answer a = resolve("hang.test", 100ms).get();
  EXPECT_TRUE(a.addresses.empty());
  EXPECT_EQ(a.error, "timed out");
  EXPECT_GE(dns.Queries("hang.test"), 1);
}

// A name that comes back after a spell without an answer resolves at once:
// the lookup that timed out holds nothing up.
TEST_F(ResolverTest, ANameResolvesAsSoonAsItIsAnsweredAgain) {
  dns.Drop("flaky.test");
  EXPECT_EQ(resolve("flaky.test", 100ms).get().error, "timed out");
  dns.Answer("flaky.test", "192.0.2.10");
  EXPECT_EQ(texts(resolve("flaky.test").get()), std::vector<std::string>{"192.0.2.10"});
}

TEST_F(ResolverTest, LookupsSideBySideDoNotQueueAndACancelledOneLetsGo) {
  dns.Drop("hang.test");
  dns.Answer("it.test", "192.0.2.9");
  // The loop opens its own descriptors with its first socket.
  EXPECT_EQ(texts(resolve("it.test").get()), std::vector<std::string>{"192.0.2.9"});
  const int before = openDescriptors();
  std::atomic<bool> answered{false};
  const std::weak_ptr<Lookup> hanging =
      resolver.Resolve("hang.test", Clock::now() + 1h, [&](Answer) { answered = true; });
  ASSERT_TRUE(testsupport::Eventually([&] { return dns.Queries("hang.test") >= 1; }));
  // The second lookup is answered while the first still waits.
  EXPECT_EQ(texts(resolve("it.test").get()), std::vector<std::string>{"192.0.2.9"});
  EXPECT_FALSE(answered);
  // Cancelled, it never answers, and it lets go of its socket at once.
  onLoop([&] {
    if (auto l = hanging.lock()) l->Cancel();
  });
  // The waits it had pending let go of it as their aborted handlers run.
  EXPECT_TRUE(testsupport::Eventually([&] { return hanging.expired(); }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace lumivane::platform::dns
