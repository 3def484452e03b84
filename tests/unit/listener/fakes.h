// Fake peers for the listener's server tests: records what the handlers
// pass on, and lets a test hold the forwarder at a gate; and a server on an
// event loop of its own, for the tests over real sockets.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listener/error_lines.h"
#include "listener/sender_check.h"
#include "listener/server.h"
#include "platform/asio/runner.h"

namespace lumivane::listener::testing {

using namespace std::chrono_literals;

// Holds whoever calls Pass until Open.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitForWaiters(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

struct FakePeers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> informed;
  std::vector<bool> updated;
  int touches = 0;
  bool metric = false;
  // Runs inside inform, on the server's thread (e.g. to throw).
  std::function<void(bool)> informHook;
  // When set, each forward waits at this gate on a thread of its own before
  // it ends, as a send in flight would.
  Gate* gate = nullptr;
  // When set, each forward's end is kept until EndHeldForwards, which the
  // test calls on its own thread.
  bool holdForwards = false;
  std::vector<std::function<void()>> held;
  SenderList senders;
  std::vector<std::thread> forwards;

  FakePeers() { senders.Set({"127.0.0.1"}); }
  ~FakePeers() { JoinForwards(); }
  void JoinForwards() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu);
      threads.swap(forwards);
    }
    for (auto& t : threads) t.join();
  }

  Deps deps() {
    Deps s;
    s.inform = [this](bool v, std::function<void()> done) {
      if (informHook) informHook(v);
      {
        std::lock_guard lock(mu);
        informed.push_back(v);
        if (holdForwards) {
          held.push_back(std::move(done));
          return;
        }
        if (gate != nullptr) {
          forwards.emplace_back([g = gate, done = std::move(done)] {
            g->Pass();
            done();
          });
          return;
        }
      }
      done();
    };
    s.touch = [this] {
      std::lock_guard lock(mu);
      ++touches;
    };
    s.updateTDD = [this](bool v) {
      std::lock_guard lock(mu);
      updated.push_back(v);
      metric = v;
      cv.notify_all();
    };
    s.metric = [this] {
      std::lock_guard lock(mu);
      return metric;
    };
    s.senderAllowed = [this](const boost::asio::ip::address& a) { return senders.Allowed(a); };
    return s;
  }

  void EndHeldForwards() {
    std::vector<std::function<void()>> ends;
    {
      std::lock_guard lock(mu);
      ends.swap(held);
    }
    for (auto& end : ends) end();
  }

  // Waits until `n` messages went all the way through the intake.
  bool WaitForUpdates(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return updated.size() >= n; });
  }
  std::vector<bool> Informed() {
    std::lock_guard lock(mu);
    return informed;
  }
  int Touches() {
    std::lock_guard lock(mu);
    return touches;
  }
};

// Collects the server's own messages.
struct ErrorLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A server on 127.0.0.1 with a free port, on an event loop of its own that a
// thread of its own drives: the service shares its loop with the outgoing
// requests and drives it from start-up, a test's server has its own. The
// loop turns until the server has been shut down, also after serving has
// ended on its own, and then until no work is left on it: a forward that
// ended on a thread of its own may still hold work there (its answer's
// executor) when the server is gone, and the loop must outlive it.
class RunningServer {
 public:
  RunningServer(ServerOptions options, Deps deps, std::string host = "127.0.0.1")
      : server_(context_, std::move(options), std::move(deps)) {
    openError_ = server_.Open(host, 0);
    if (!openError_.empty()) return;
    server_.Serve([](const std::string&) {});
    thread_ = std::thread([this] {
      const auto escaped = [](std::string_view what) {
        ToStandardError("listener: unexpected failure: " + std::string(what));
      };
      auto work = boost::asio::make_work_guard(context_);
      platform::asio::RunUntil(
          context_, [this] { return shutDown_; }, escaped);
      work.reset();
      platform::asio::RunUntil(
          context_, [] { return false; }, escaped);
    });
  }
  ~RunningServer() { Shutdown(); }
  // The graceful shutdown, from the test's thread: returns its failure text
  // once serving has ended and the loop has stopped.
  std::string Shutdown() {
    if (!thread_.joinable()) return {};
    std::promise<std::string> result;
    boost::asio::post(context_, [this, &result] {
      server_.ShutdownThen([this, &result](const std::string&, const std::string& error) {
        shutDown_ = true;
        result.set_value(error);
      });
    });
    std::string error = result.get_future().get();
    thread_.join();
    return error;
  }
  int port() const { return server_.Port(); }
  const std::string& openError() const { return openError_; }
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_{1};
  Server server_;
  std::string openError_;
  bool shutDown_ = false;  // the loop's thread only
  std::thread thread_;
};

}  // namespace lumivane::listener::testing
