#include "platform/notify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace lumivane::platform::notify {

namespace {

using namespace std::chrono_literals;

// A whole text of decimal digits, nothing else; nullopt otherwise.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// The manager asks for heartbeats by WATCHDOG_USEC; WATCHDOG_PID, when set,
// says which process it means (a child started with the same environment
// must stay silent). Anything unreadable means no heartbeats.
std::chrono::microseconds watchdogPeriod(const Notifier::Lookup& lookup, pid_t self) {
  const auto usecText = lookup("WATCHDOG_USEC");
  if (!usecText) return 0us;
  const auto usec = parseUnsigned(*usecText);
  if (!usec || *usec == 0) return 0us;
  if (const auto pidText = lookup("WATCHDOG_PID")) {
    const auto pid = parseUnsigned(*pidText);
    if (!pid || *pid != static_cast<std::uint64_t>(self)) return 0us;
  }
  // Half the timeout: one heartbeat may come late without the process
  // counting as hung.
  const auto half = static_cast<std::chrono::microseconds::rep>(*usec / 2);
  return std::max(std::chrono::microseconds{half}, 1us);
}

std::string errnoText(int error) { return std::generic_category().message(error); }

}  // namespace

Notifier Notifier::FromEnvironment() {
  return From(
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      ::getpid());
}

Notifier Notifier::From(const Lookup& lookup, pid_t self) {
  Notifier n;
  if (auto socket = lookup("NOTIFY_SOCKET"); socket && !socket->empty()) {
    n.socket_ = std::move(*socket);
    n.channel_ = openChannel(n.socket_);
    n.watchdogPeriod_ = watchdogPeriod(lookup, self);
  }
  return n;
}

struct Notifier::Channel {
  ~Channel() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  sockaddr_un addr{};
  socklen_t length = 0;
  std::string error;  // why nothing can be sent; empty when fd is open
};

// Resolves the address and opens the socket, once.
std::shared_ptr<const Notifier::Channel> Notifier::openChannel(const std::string& socket) {
  auto ch = std::make_shared<Channel>();
  ch->addr.sun_family = AF_UNIX;
  ch->length = offsetof(sockaddr_un, sun_path);
  if (socket[0] == '@') {
    // Abstract namespace: a leading zero byte, then the name, no terminator.
    const std::string_view name = std::string_view(socket).substr(1);
    if (name.size() + 1 > sizeof(ch->addr.sun_path)) {
      ch->error = "notify socket " + socket + ": name too long";
      return ch;
    }
    std::memcpy(ch->addr.sun_path + 1, name.data(), name.size());
    ch->length += static_cast<socklen_t>(name.size() + 1);
  } else if (socket[0] == '/') {
    if (socket.size() + 1 > sizeof(ch->addr.sun_path)) {
      ch->error = "notify socket " + socket + ": path too long";
      return ch;
    }
    std::memcpy(ch->addr.sun_path, socket.data(), socket.size());
    ch->length += static_cast<socklen_t>(socket.size() + 1);
  } else {
    ch->error = "notify socket " + socket + ": neither an absolute path nor an abstract name";
    return ch;
  }
  // Unconnected: each message names the address, so a manager that replaces
  // its socket is still reached. Close-on-exec: no child inherits it.
  ch->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ch->fd < 0) ch->error = "notify socket: " + errnoText(errno);
  return ch;
}

std::string Notifier::Send(std::string_view state) const {
  if (socket_.empty()) return {};
  const Channel& ch = *channel_;
  if (ch.fd < 0) return ch.error;
  const ssize_t sent = ::sendto(ch.fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&ch.addr), ch.length);
  if (sent < 0) return "notify socket " + socket_ + ": " + errnoText(errno);
  if (static_cast<std::size_t>(sent) != state.size()) {
    return "notify socket " + socket_ + ": message cut short";
  }
  return {};
}

}  // namespace lumivane::platform::notify
