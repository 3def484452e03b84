/*
 * Runs functions on threads and ends them together. Stop sets a flag, writes a byte that stays in
 * the pipe, then joins; the waits poll that pipe, so a blocked thread wakes and its function can
 * return. The mutex guards the worker list and orders Spawn against Stop.
 */
#include "crew.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace lumivane::miniserve {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Crew::Crew() {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot make the stop pipe: ") + std::strerror(errno));
  }
}

Crew::~Crew() {
  Stop();
  for (int fd : stopPipe_) ::close(fd);
}

bool Crew::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Checked under the lock: Stop() sets the flag before it collects the
  // threads, so no thread can be added after its last collection.
  if (Stopping()) return false;
  // Reap finished threads so that a long run does not pile them up.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    // Setting the flag is the thread's last act, so this join hardly waits although the lock is
    // held.
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
  return true;
}

void Crew::Stop() {
  {
    std::lock_guard lock(mu_);
    // Only the first call goes on; a later one, such as the destructor's after an explicit Stop,
    // returns here.
    if (stopping_.exchange(true)) return;
  }
  const char byte = 1;
  while (::write(stopPipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  for (;;) {
    std::vector<Worker> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(workers_);
    }
    if (batch.empty()) break;
    // Joined without the lock, since a running thread may be in Spawn waiting for it.
    for (auto& w : batch) w.thread.join();
  }
}

bool Crew::WaitFor(int fd, short events, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Stopping()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stopPipe_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // The stop wins over a ready descriptor. An error or hang-up on fd counts as ready, so the
    // caller's next read or write meets it.
    if (r < 0 || p[1].revents != 0) return false;
    if (r > 0) return true;
  }
}

bool Crew::WaitForStop(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Stopping()) return true;
    // Rounded up: 0.4 ms left becomes a poll of 1 ms, where truncation would give 0 and end the
    // wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stopPipe_[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return Stopping();
  }
}

}  // namespace lumivane::miniserve
