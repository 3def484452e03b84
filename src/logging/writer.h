// The log writer: one thread that carries entries to standard output, the log
// files and standard error, fed through a bounded queue. A logging call only
// queues its entry, so a reader of standard output that stops reading (a full
// pipe) or a slow log device holds up this thread alone, never the event loop
// that serves the probes; a caller waits only while the queue is full. One
// queue and one thread keep every line whole and in the order of the calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace lumivane::logging {

class Writer {
 public:
  // One piece of work: delivers one entry to its outputs, on the thread.
  using Job = std::function<void()>;

  // `capacity` bounds the bytes the queued jobs account for (see Push).
  explicit Writer(std::size_t capacity);
  // Delivers what is queued, then ends the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `job`, accounted as `bytes`; waits while the queue holds
  // `capacity` bytes or more. A job larger than the whole capacity is taken
  // once the queue is empty. Called on the writer's own thread (a sink that
  // logs) it never waits, as nothing else would empty the queue.
  void Push(Job job, std::size_t bytes);
  // Queues `job` as Push would when it would not wait; otherwise queues
  // nothing and returns false. Never waits.
  bool TryPush(Job job, std::size_t bytes);
  // The process ends by `deadline`: from now on Push waits for room no later
  // than then, and a job that still finds none is dropped. Releases the
  // callers already waiting when the deadline has passed.
  void EndBy(std::chrono::steady_clock::time_point deadline);

  // Waits until every job queued before the call has run, or until
  // `deadline`; true when they all ran. On the writer's own thread it
  // returns at once.
  bool Drain(std::chrono::steady_clock::time_point deadline);

 private:
  struct Queued {
    Job job;
    std::size_t bytes;
  };
  // Whether `bytes` more may be queued now; under mu_.
  bool fits(std::size_t bytes) const;
  // Queues under `lock`, then releases it and wakes the thread.
  void enqueue(std::unique_lock<std::mutex>& lock, Job job, std::size_t bytes);
  void run();

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable work_;  // a job arrived, or the stop
  std::condition_variable room_;  // bytes were freed, or jobs finished
  std::deque<Queued> queue_;
  std::size_t bytes_ = 0;
  std::uint64_t queued_ = 0;  // jobs pushed so far
  std::uint64_t done_ = 0;    // jobs that have run
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> endBy_;  // see EndBy
  std::thread thread_;
};

}  // namespace lumivane::logging
