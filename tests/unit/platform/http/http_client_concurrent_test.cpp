#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/http/http_client.h"
#include "support/io_thread.h"
#include "support/support.h"

namespace lumivane::platform::http {
namespace {

using namespace std::chrono_literals;

// One client, shared by several threads that send at the same time, some of
// them to answers with a body (their connections are closed) and some not.
TEST(HttpClientConcurrent, ThreadsShareOneClient) {
  testsupport::FakeHttpServer server;
  server.SetHandler([](const testsupport::ReceivedRequest& req) {
    testsupport::Reply r;
    r.body = req.target == "/body" ? "x" : "";
    return r;
  });
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), ClientOptions{});
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Result r = client->Do(
            Request{"PUT", server.url(t % 2 ? "/body" : "/empty"), "{}", "application/json", 5s});
        if (r.outcome == Result::Outcome::Response && r.status == 200) ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

// Requests started from other threads finish on the client's own thread.
TEST(HttpClientConcurrent, CompletionsRunOnTheClientsThread) {
  testsupport::FakeHttpServer server;
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), ClientOptions{});
  std::promise<std::thread::id> where;
  client->Send(Request{"PUT", server.url("/"), "{}", "application/json", 5s},
               [&](Result) { where.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(where.get_future().get(), io.id());
}

}  // namespace
}  // namespace lumivane::platform::http
