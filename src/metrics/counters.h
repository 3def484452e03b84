// The service's counters for the metrics exposition: what the road did
// (status messages received, PUTs, subscription attempts) and what waits on
// it. The forwarder, the intake and the subscription keeper call these at
// their decision points, from any thread; each call is a few relaxed atomic
// operations and takes no lock, so counting costs the road nothing it would
// notice. The exposition (exposition.h) reads them when a scrape comes.
// They also keep the few facts the service manager's status line shows: when
// the last status message came, and how the last PUT ended.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumivane::metrics {

// Why a status message ended where it did.
enum class Received { Forwarded, HeldBack, RefusedSender, Undecodable };
inline constexpr std::size_t kReceivedKinds = 4;

// How a subscription attempt ended: 200, another status, no answer at all.
enum class Subscription { Ok, Rejected, Failed };
inline constexpr std::size_t kSubscriptionKinds = 3;

// Upper bounds of the PUT latency histogram, in seconds. A PUT is bounded by
// the qelo timeout (5 s by default), so the last finite bucket covers it.
inline constexpr std::array<double, 11> kPutBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,   0.25,   0.5,   1,    5};

class Counters {
 public:
  using WallClock = std::chrono::system_clock;
  using MonotonicClock = std::chrono::steady_clock;

  // The clocks the recorded instants come from; tests give their own.
  struct Clocks {
    std::function<WallClock::time_point()> wall = WallClock::now;
    std::function<MonotonicClock::time_point()> monotonic = MonotonicClock::now;
  };
  Counters() : Counters(Clocks{}) {}
  explicit Counters(Clocks clocks) : clocks_(std::move(clocks)) {}

  void CountReceived(Received outcome);

  // A PUT that got an answer: counted by its status class (1xx to 5xx;
  // anything outside 100..599 counts as "other"). It becomes the last PUT.
  void CountPutAnswered(int status);
  // A PUT that failed, with the failure's text; it becomes the last PUT.
  void CountPutTransportFailure(std::string_view cause = {});
  void CountPutBadUrl(std::string_view cause = {});
  // How long one PUT took, from the send to its outcome.
  void ObservePut(std::chrono::nanoseconds took);

  // A success also keeps the wall-clock time, for the time of the last one.
  void CountSubscription(Subscription outcome);

  // The values the forwarder has queued and not yet decided.
  void SetValuesWaiting(std::size_t n);

  // ---- Read by the exposition ----

  // Status classes 1xx..5xx at [1..5], "other" at [0].
  static constexpr std::size_t kStatusClasses = 6;

  struct Snapshot {
    std::array<std::uint64_t, kReceivedKinds> received{};
    std::array<std::uint64_t, kStatusClasses> putAnswered{};
    std::uint64_t putTransport = 0;
    std::uint64_t putBadUrl = 0;
    // Per bucket, not cumulative; the last one is above the highest bound.
    std::array<std::uint64_t, kPutBuckets.size() + 1> putBuckets{};
    std::uint64_t putNanos = 0;
    std::array<std::uint64_t, kSubscriptionKinds> subscriptions{};
    // Seconds since the epoch of the last successful subscription; 0 never.
    double lastSubscriptionOk = 0;
    std::uint64_t valuesWaiting = 0;
  };
  // Each figure is read once; figures counted meanwhile may show in one and
  // not yet in another, which a scrape tolerates (counters only grow).
  Snapshot Read() const;

  // ---- Read by the service manager's status line ----

  // A status message was accepted now.
  void NoteStatusMessage();
  // When the last status message was accepted; nullopt before the first.
  std::optional<MonotonicClock::time_point> LastStatusMessage() const;

  struct LastPut {
    int status = 0;  // the answer's status; meaningless when the PUT failed
    WallClock::time_point at;
    bool failed = false;
    std::string cause;  // why it failed
  };
  // How the last PUT ended; nullopt before the first.
  std::optional<LastPut> ReadLastPut() const;

 private:
  static void add(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }

  std::array<std::atomic<std::uint64_t>, kReceivedKinds> received_{};
  std::array<std::atomic<std::uint64_t>, kStatusClasses> putAnswered_{};
  std::atomic<std::uint64_t> putTransport_{0};
  std::atomic<std::uint64_t> putBadUrl_{0};
  std::array<std::atomic<std::uint64_t>, kPutBuckets.size() + 1> putBuckets_{};
  std::atomic<std::uint64_t> putNanos_{0};
  std::array<std::atomic<std::uint64_t>, kSubscriptionKinds> subscriptions_{};
  // Nanoseconds since the epoch; 0 until the first success.
  std::atomic<std::int64_t> lastSubscriptionOk_{0};
  std::atomic<std::uint64_t> valuesWaiting_{0};

  void putFailed(std::string_view cause);

  const Clocks clocks_;
  // Monotonic nanoseconds of the last status message; 0 before the first.
  std::atomic<MonotonicClock::rep> lastStatusMessage_{0};
  // The last PUT: its status (kNoPut before the first, kPutFailed when it
  // failed) and its wall-clock nanoseconds. An answered PUT writes the two
  // without a lock; only the failure path takes failureMutex_ for its text,
  // which it writes before the status that points to it.
  static constexpr int kNoPut = -1;
  static constexpr int kPutFailed = -2;
  std::atomic<int> lastPutStatus_{kNoPut};
  std::atomic<std::int64_t> lastPutAt_{0};
  mutable std::mutex failureMutex_;
  std::string lastFailure_;  // guarded by failureMutex_
};

}  // namespace lumivane::metrics
