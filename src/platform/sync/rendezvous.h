// An unbuffered hand-off of values between threads: Send waits until a
// receiver has taken the value, Receive waits until a value is sent.
// The service's stop requests travel through two of these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace lumivane::platform {

template <typename T>
class Rendezvous {
 public:
  // Blocks until a receiver has taken `value`.
  void Send(T value) {
    std::unique_lock lock(mu_);
    // Only one sender may offer at a time; others queue here.
    cv_.wait(lock, [&] { return !offered_; });
    value_ = value;
    offered_ = true;
    const std::uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket; });
  }

  // Blocks until a sender offers a value, and takes it.
  T Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offered_; });
    return takeLocked();
  }

  // Like Receive, but gives up after `timeout`; nullopt when nothing came.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return offered_; })) return std::nullopt;
    return takeLocked();
  }

  // Takes a value only if a sender is waiting right now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    if (!offered_) return std::nullopt;
    return takeLocked();
  }

 private:
  T takeLocked() {
    T v = *value_;
    value_.reset();
    offered_ = false;
    ++taken_;
    cv_.notify_all();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool offered_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
};

// The stop hand-off of the configuration record carries signed integers.
using StopHandoff = Rendezvous<std::int64_t>;

}  // namespace lumivane::platform
