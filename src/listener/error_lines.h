// The listener's own messages (an accept that failed, a handler that threw)
// go to standard error, outside the service's log. A thread of their own,
// started with the first line, writes them, so that a reader of standard
// error that has stopped reading holds up that thread alone and never the
// event loop. While it is held up, lines beyond a bounded backlog are
// dropped, and the first line written after that is preceded by a count of
// them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lumivane::listener {

class ErrorLines {
 public:
  // Writes one whole line, newline included; it may block.
  using WriteLine = std::function<void(std::string_view)>;

  // At most `backlog` bytes of lines wait while `write` is busy.
  ErrorLines(WriteLine write, std::size_t backlog);
  // Writes out what waits, then ends the thread.
  ~ErrorLines();
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;

  // Queues `line` (given without its newline); never waits for the writing.
  void Add(std::string_view line);

 private:
  // Starts the thread if it has not run yet; false when none can be had.
  bool started();
  void run();

  const WriteLine write_;
  const std::size_t backlog_;
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;  // lines lost since the last one queued
  bool stopping_ = false;
  std::thread thread_;  // started by the first line
};

// The process's one instance, writing to standard error; never destroyed, as
// the loop may report a failure while the process ends.
void ToStandardError(std::string_view line);

}  // namespace lumivane::listener
