#include "logging/writer.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace lumivane::logging {

Writer::Writer(std::size_t capacity) : capacity_(capacity) {
  // The thread takes no asynchronous signal: the stop signals belong to the main thread's
  // sigwait, and one delivered here would end the process unlogged. It
  // inherits the mask in force at its creation, so block all around it.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A fault in the thread must still reach its handler.
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
    sigdelset(&all, fault);
  (void)pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread([this] { run(); });
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Writer::~Writer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void Writer::Push(Job job, std::size_t bytes) {
  std::unique_lock lock(mu_);
  if (std::this_thread::get_id() != thread_.get_id()) {
    // EndBy may set or move the deadline while this caller waits: each wake
    // looks at it afresh.
    while (!fits(bytes)) {
      if (!endBy_) {
        room_.wait(lock);
      } else if (room_.wait_until(lock, *endBy_) == std::cv_status::timeout && !fits(bytes)) {
        return;
      }
    }
  }
  enqueue(lock, std::move(job), bytes);
}

bool Writer::TryPush(Job job, std::size_t bytes) {
  std::unique_lock lock(mu_);
  if (!fits(bytes)) return false;
  enqueue(lock, std::move(job), bytes);
  return true;
}

void Writer::EndBy(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    endBy_ = deadline;
  }
  room_.notify_all();
}

bool Writer::fits(std::size_t bytes) const { return queue_.empty() || bytes_ + bytes <= capacity_; }

void Writer::enqueue(std::unique_lock<std::mutex>& lock, Job job, std::size_t bytes) {
  queue_.push_back({std::move(job), bytes});
  bytes_ += bytes;
  ++queued_;
  lock.unlock();
  work_.notify_one();
}

bool Writer::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (std::this_thread::get_id() == thread_.get_id()) return done_ == queued_;
  const std::uint64_t target = queued_;
  return room_.wait_until(lock, deadline, [&] { return done_ >= target; });
}

void Writer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and all delivered
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The bytes count until the job has run: a line stuck in a full pipe
    // still takes its room.
    next.job();
    next.job = nullptr;
    lock.lock();
    bytes_ -= next.bytes;
    ++done_;
    room_.notify_all();
  }
}

}  // namespace lumivane::logging
