#include "logging/output.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace lumivane::logging
