// The threads of the programs around the service, and the one stop that ends
// them: a server's accept loop and connections, a simulator's sender, a
// proxy's pumps. A stop pipe wakes every wait at once, so Stop() ends them
// promptly. Plain POSIX calls and threads only, like the rest of miniserve.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumivane::miniserve {

// Threads that run until one stop. The stop pipe is written once and never
// read, so every poll that watches it wakes and keeps waking.
class Crew {
 public:
  Crew();
  ~Crew();  // stops and joins
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs `fn` on a thread of its own; false (and nothing runs) once stopped.
  bool Spawn(std::function<void()> fn);
  // Wakes every wait and joins every thread, those spawned meanwhile too.
  void Stop();
  bool Stopping() const { return stopping_.load(); }
  // Waits until `fd` is ready for `events`; false on time-out or stop.
  bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) const;
  // Waits for the stop for at most `timeout`; true when it came.
  bool WaitForStop(std::chrono::milliseconds timeout) const;

 private:
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace lumivane::miniserve
