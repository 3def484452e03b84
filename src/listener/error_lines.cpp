#include "listener/error_lines.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "logging/output.h"

namespace lumivane::listener {

ErrorLines::ErrorLines(WriteLine write, std::size_t backlog)
    : write_(std::move(write)), backlog_(backlog) {}

ErrorLines::~ErrorLines() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ErrorLines::Add(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    // The count of lines lost goes out in its place: after the lines queued
    // before them, before this one.
    std::string text;
    if (dropped_ > 0) {
      text = fmt::format("listener: {} lines dropped while standard error was held up\n", dropped_);
    }
    text.append(line).push_back('\n');
    if (bytes_ + text.size() > backlog_ || !started()) {
      ++dropped_;
      return;
    }
    dropped_ = 0;
    bytes_ += text.size();
    lines_.push_back(std::move(text));
  }
  work_.notify_one();
}

bool ErrorLines::started() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    return false;  // no thread to be had now; the next line tries again
  }
}

void ErrorLines::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;
    // The line being written no longer waits: the backlog counts the rest.
    std::string text = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= text.size();
    lock.unlock();
    write_(text);
    lock.lock();
  }
}

void ToStandardError(std::string_view line) {
  static ErrorLines* const lines = new ErrorLines(
      [out = logging::FdOutput(2)](std::string_view text) mutable { (void)out.Write(text); },
      64 * 1024);
  lines->Add(line);
}

}  // namespace lumivane::listener
