#include "listener/error_lines.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>

#include "logging/output.h"

namespace lumivane::listener {

ErrorLines::ErrorLines(WriteLine write, std::size_t backlog)
    : write_(std::move(write)), backlog_(backlog) {}

void ErrorLines::Add(std::string_view line) {
  const std::lock_guard lock(mu_);
  // The count of lines lost goes out in their place: after the lines queued
  // before them, before this one.
  std::string text;
  if (dropped_ > 0) {
    text = fmt::format("listener: {} lines dropped while standard error was held up\n", dropped_);
  }
  text.append(line).push_back('\n');
  if (!writer_) {
    try {
      writer_ = std::make_unique<logging::Writer>(backlog_);
    } catch (const std::system_error&) {
      ++dropped_;  // no thread to be had now; the next line tries again
      return;
    }
  }
  const std::size_t bytes = text.size();
  if (!writer_->TryPush([this, text = std::move(text)] { write_(text); }, bytes)) {
    ++dropped_;
    return;
  }
  dropped_ = 0;
}

void ToStandardError(std::string_view line) {
  static ErrorLines* const lines = new ErrorLines(
      [out = logging::FdOutput(2)](std::string_view text) mutable { (void)out.Write(text); },
      64 * 1024);
  lines->Add(line);
}

}  // namespace lumivane::listener
