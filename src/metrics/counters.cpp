#include "metrics/counters.h"

#include <algorithm>

namespace lumivane::metrics {

void Counters::CountReceived(Received outcome) {
  add(received_[static_cast<std::size_t>(outcome)]);
}

void Counters::CountPutAnswered(int status) {
  const std::size_t cls =
      status >= 100 && status <= 599 ? static_cast<std::size_t>(status / 100) : 0;
  add(putAnswered_[cls]);
}

void Counters::CountPutTransportFailure() { add(putTransport_); }

void Counters::CountPutBadUrl() { add(putBadUrl_); }

void Counters::ObservePut(std::chrono::nanoseconds took) {
  const std::int64_t nanos = std::max<std::int64_t>(took.count(), 0);
  const double seconds = static_cast<double>(nanos) / 1e9;
  // A bucket holds the observations up to and including its bound.
  const auto bucket = std::lower_bound(kPutBuckets.begin(), kPutBuckets.end(), seconds);
  add(putBuckets_[static_cast<std::size_t>(bucket - kPutBuckets.begin())]);
  putNanos_.fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

void Counters::CountSubscription(Subscription outcome) {
  add(subscriptions_[static_cast<std::size_t>(outcome)]);
  if (outcome == Subscription::Ok) {
    lastSubscriptionOk_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch())
            .count(),
        std::memory_order_relaxed);
  }
}

void Counters::SetValuesWaiting(std::size_t n) {
  valuesWaiting_.store(n, std::memory_order_relaxed);
}

Counters::Snapshot Counters::Read() const {
  Snapshot s;
  auto load = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  for (std::size_t i = 0; i < received_.size(); ++i) s.received[i] = load(received_[i]);
  for (std::size_t i = 0; i < putAnswered_.size(); ++i) s.putAnswered[i] = load(putAnswered_[i]);
  s.putTransport = load(putTransport_);
  s.putBadUrl = load(putBadUrl_);
  for (std::size_t i = 0; i < putBuckets_.size(); ++i) s.putBuckets[i] = load(putBuckets_[i]);
  s.putNanos = load(putNanos_);
  for (std::size_t i = 0; i < subscriptions_.size(); ++i) {
    s.subscriptions[i] = load(subscriptions_[i]);
  }
  s.lastSubscriptionOk =
      static_cast<double>(lastSubscriptionOk_.load(std::memory_order_relaxed)) / 1e9;
  s.valuesWaiting = load(valuesWaiting_);
  return s;
}

}  // namespace lumivane::metrics
