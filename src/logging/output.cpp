#include "logging/output.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace lumivane::logging {

std::error_code FdOutput::Write(std::string_view bytes) {
  // One write call per line; the loop only goes on after a short write, so a
  // line below the pipe buffer size never interleaves with another.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A standard stream inherited in non-blocking mode: wait until the
      // reader makes room rather than lose the line or leave it torn.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return {errno, std::system_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool FdOutput::IsTerminal() const {
  termios attrs{};
  return ::tcgetattr(fd_, &attrs) == 0;
}

namespace {
// A whole decimal number, nothing before or after it.
std::optional<std::uintmax_t> parseDecimal(std::string_view text) {
  std::uintmax_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Whether `journalStream` names the file open on `fd`; a null, empty or
// malformed value names nothing.
bool namesFile(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = parseDecimal(text.substr(0, colon));
  const auto inode = parseDecimal(text.substr(colon + 1));
  struct stat st {};
  if (!device || !inode || ::fstat(fd, &st) != 0) return false;
  return *device == static_cast<std::uintmax_t>(st.st_dev) &&
         *inode == static_cast<std::uintmax_t>(st.st_ino);
}
}  // namespace

bool FdOutput::IsJournal() const { return namesFile(std::getenv("JOURNAL_STREAM"), fd_); }

}  // namespace lumivane::logging
