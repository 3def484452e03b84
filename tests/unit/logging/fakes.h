// Test doubles for the logging tests: an output that records or refuses, one
// that holds its writer up like a pipe nobody reads, and clocks the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "logging/output.h"

namespace lumivane::logging::testfakes {

using namespace std::chrono_literals;
using std::chrono::system_clock;

class RecordingOutput : public Output {
 public:
  explicit RecordingOutput(bool terminal = false) : terminal_(terminal) {}
  std::error_code Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (failWith_) return failWith_;
    data_.append(bytes);
    ++writes_;
    return {};
  }
  bool IsTerminal() const override { return terminal_; }
  void FailWith(std::errc e) {
    std::lock_guard lock(mu_);
    failWith_ = std::make_error_code(e);
  }
  std::string data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  bool terminal_;
  mutable std::mutex mu_;
  std::string data_;
  int writes_ = 0;
  std::error_code failWith_;
};

// Passes writes on to `inner`, but while closed each write waits, as a write
// to a full pipe waits for its reader.
class GatedOutput : public Output {
 public:
  explicit GatedOutput(std::shared_ptr<Output> inner) : inner_(std::move(inner)) {}
  std::error_code Write(std::string_view bytes) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      opened_.wait(lock, [this] { return open_; });
      --waiting_;
    }
    return inner_->Write(bytes);
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Writes held up right now.
  int waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::shared_ptr<Output> inner_;
  mutable std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
  int waiting_ = 0;
};

// 2024-04-25 13:36:20 UTC, plus `extra`.
inline system_clock::time_point AprilTwentyFifth(system_clock::duration extra = {}) {
  using namespace std::chrono;
  return sys_days{year{2024} / April / 25} + 13h + 36min + 20s + extra;
}

// A clock that stands still until the test moves it; safe across threads.
template <class C>
class BasicManualClock {
 public:
  explicit BasicManualClock(typename C::time_point t = {}) : ns_(t.time_since_epoch().count()) {}
  typename C::time_point operator()() const {
    return typename C::time_point(typename C::duration(ns_.load()));
  }
  void Set(typename C::time_point t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(typename C::duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<typename C::rep> ns_;
};
using ManualClock = BasicManualClock<system_clock>;
using ManualElapsedClock = BasicManualClock<std::chrono::steady_clock>;

}  // namespace lumivane::logging::testfakes
