/*
 * Turns events of the forwarding path into atomic counts and copies them out for readers. The
 * counts are independent relaxed atomics, so a reader gets no single consistent instant across
 * them. The last PUT is the exception: its time, and for a failure its text, are stored before its
 * status, and ReadLastPut loads the status first. Both failure kinds go through putFailed, which
 * holds a mutex for the text.
 */
#include "metrics/counters.h"

#include <algorithm>

namespace lumivane::metrics {

void Counters::CountReceived(Received outcome) {
  // The enumerator's value is the slot, so a new outcome needs kReceivedKinds raised with it.
  add(received_[static_cast<std::size_t>(outcome)]);
}

namespace {

// Storing nanoseconds keeps the saved integer independent of the wall clock's own tick.
std::int64_t nanosSinceEpoch(Counters::WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Counters::CountPutAnswered(int status) {
  // Integer division picks the slot: 404 gives 4, while 99 or 600 goes to 0.
  const std::size_t cls =
      status >= 100 && status <= 599 ? static_cast<std::size_t>(status / 100) : 0;
  add(putAnswered_[cls]);
  lastPutAt_.store(nanosSinceEpoch(clocks_.wall()), std::memory_order_relaxed);
  // The release store comes last, so a reader that acquires this status also sees the time stored
  // above, or a later one.
  lastPutStatus_.store(status, std::memory_order_release);
}

void Counters::CountPutTransportFailure(std::string_view cause) {
  add(putTransport_);
  putFailed(cause);
}

void Counters::CountPutBadUrl(std::string_view cause) {
  add(putBadUrl_);
  putFailed(cause);
}

void Counters::putFailed(std::string_view cause) {
  // Held until the status is stored, so two failures cannot interleave their text, time and
  // status.
  std::lock_guard lock(failureMutex_);
  lastFailure_.assign(cause);
  lastPutAt_.store(nanosSinceEpoch(clocks_.wall()), std::memory_order_relaxed);
  lastPutStatus_.store(kPutFailed, std::memory_order_release);
}

void Counters::NoteStatusMessage() {
  // 0 marks "none yet"; a clock that reads 0 itself is moved by one tick.
  const auto now = clocks_.monotonic().time_since_epoch().count();
  lastStatusMessage_.store(now == 0 ? 1 : now, std::memory_order_relaxed);
}

std::optional<Counters::MonotonicClock::time_point> Counters::LastStatusMessage() const {
  const auto at = lastStatusMessage_.load(std::memory_order_relaxed);
  if (at == 0) return std::nullopt;
  return MonotonicClock::time_point(MonotonicClock::duration(at));
}

std::optional<Counters::LastPut> Counters::ReadLastPut() const {
  const int status = lastPutStatus_.load(std::memory_order_acquire);
  if (status == kNoPut) return std::nullopt;
  LastPut last;
  last.status = status;
  last.failed = status == kPutFailed;
  last.at = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::nanoseconds(lastPutAt_.load(std::memory_order_relaxed))));
  if (last.failed) {
    // A newer failure may have replaced the text since the status was loaded; the lock only
    // guarantees a whole string.
    std::lock_guard lock(failureMutex_);
    last.cause = lastFailure_;
  }
  return last;
}

void Counters::ObservePut(std::chrono::nanoseconds took) {
  // A negative duration counts as zero, since the unsigned cast below would turn it into a huge
  // sum.
  const std::int64_t nanos = std::max<std::int64_t>(took.count(), 0);
  const double seconds = static_cast<double>(nanos) / 1e9;
  // A bucket holds the observations up to and including its bound.
  const auto bucket = std::lower_bound(kPutBuckets.begin(), kPutBuckets.end(), seconds);
  // 3 ms lands at index 2 (bound 0.005), as does exactly 5 ms; 7 s passes every bound and takes
  // the extra slot, index 11.
  add(putBuckets_[static_cast<std::size_t>(bucket - kPutBuckets.begin())]);
  putNanos_.fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

void Counters::CountSubscription(Subscription outcome) {
  add(subscriptions_[static_cast<std::size_t>(outcome)]);
  if (outcome == Subscription::Ok) {
    lastSubscriptionOk_.store(nanosSinceEpoch(clocks_.wall()), std::memory_order_relaxed);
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
