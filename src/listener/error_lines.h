// The listener's own messages (an accept that failed, a handler that threw)
// go to standard error, outside the service's log. A writer thread of their
// own (logging::Writer), started with the first line, writes them, so that a
// reader of standard error that has stopped reading holds up that thread
// alone and never the event loop. While it is held up, lines beyond a
// bounded backlog are dropped, and the first line queued after that is
// preceded by a count of them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "logging/writer.h"

namespace lumivane::listener {

class ErrorLines {
 public:
  // Writes one whole line, newline included; it may block.
  using WriteLine = std::function<void(std::string_view)>;

  // At most `backlog` bytes of lines, the one being written included, wait
  // for `write`.
  ErrorLines(WriteLine write, std::size_t backlog);
  // Writes out what waits, then ends the thread.
  ~ErrorLines() = default;
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;

  // Queues `line` (given without its newline); never waits for the writing.
  void Add(std::string_view line);

 private:
  const WriteLine write_;
  const std::size_t backlog_;
  std::mutex mu_;
  std::size_t dropped_ = 0;                  // lines lost since the last one queued
  std::unique_ptr<logging::Writer> writer_;  // made with the first line; ends first
};

// The process's one instance, writing to standard error; never destroyed, as
// the loop may report a failure while the process ends.
void ToStandardError(std::string_view line);

}  // namespace lumivane::listener
