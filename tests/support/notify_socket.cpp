/*
 * Binds a datagram socket under a name of its own, then waits on it with poll and reads one
 * datagram at a time together with the sender's credentials. ReceiveState is a loop over Receive,
 * while Quiet only looks and consumes nothing. The socket and, in the path form, its scratch
 * directory belong to the object and go with it.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace lumivane::testsupport {

FakeNotifySocket::FakeNotifySocket(Form form) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("notify socket: ") + std::strerror(errno));
  // SO_PASSCRED makes the kernel attach the sender's credentials to each datagram. Without it
  // Receive would find no SCM_CREDENTIALS and leave pid at 0.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t length = offsetof(sockaddr_un, sun_path);
  // The process id keeps test processes running side by side apart, the counter several sockets
  // within one process.
  static std::atomic<int> serial{0};
  const std::string unique =
      "lumivane-notify-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  if (form == Form::Path) {
    dir_ = std::filesystem::temp_directory_path() / unique;
    std::filesystem::create_directory(dir_);
    address_ = (dir_ / "notify").string();
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    length += static_cast<socklen_t>(address_.size() + 1);
  } else {
    address_ = "@" + unique;
    // An abstract name starts with a zero byte, which addr{} already supplies; the '@' stands for
    // it only in the text form. Every byte within the length belongs to such a name, so the length
    // counts that zero and the name, nothing more.
    std::memcpy(addr.sun_path + 1, unique.data(), unique.size());
    length += static_cast<socklen_t>(unique.size() + 1);
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    // The text is taken first because the cleanup calls below may change errno.
    const std::string error = std::strerror(errno);
    ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    throw std::runtime_error("notify socket " + address_ + ": " + error);
  }
}

FakeNotifySocket::~FakeNotifySocket() {
  ::close(fd_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::optional<FakeNotifySocket::Message> FakeNotifySocket::Receive(
    std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buffer[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{buffer, sizeof buffer};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &msg, 0);
  if (n < 0) return std::nullopt;
  Message m{std::string(buffer, static_cast<std::size_t>(n))};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      m.pid = cred.pid;
    }
  }
  return m;
}

std::optional<FakeNotifySocket::Message> FakeNotifySocket::ReceiveState(
    std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so skipped STATUS= lines do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit. Clamped to 0, it still picks up a
    // message that is already queued.
    auto m = Receive(std::max(left, std::chrono::milliseconds(0)));
    if (!m || m->text.rfind("STATUS=", 0) != 0) return m;
  }
}

bool FakeNotifySocket::Quiet() {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace lumivane::testsupport
