#include "proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <stdexcept>

#include "client.h"
#include "miniserve.h"

namespace lumivane::chaos {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a wait may last before the loops look at the fault again.
constexpr auto kTick = 20ms;
// The most a direction holds before the proxy stops reading its source.
constexpr std::size_t kMaxQueued = 1 << 20;

struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// Closes with a reset rather than a FIN.
void resetClose(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Writes what fits of the queue's head that is due; false when the peer is gone.
bool pump(int fd, std::deque<Chunk>& queue, const Fault& fault) {
  while (!queue.empty() && queue.front().due <= Clock::now()) {
    Chunk& head = queue.front();
    std::size_t n = head.bytes.size();
    if (fault.kind == Fault::Kind::Trickle) n = std::min(n, std::max<std::size_t>(fault.bytes, 1));
    const ssize_t sent = ::send(fd, head.bytes.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    head.bytes.erase(0, static_cast<std::size_t>(sent));
    if (head.bytes.empty()) {
      queue.pop_front();
    } else if (fault.kind == Fault::Kind::Trickle) {
      head.due = Clock::now() + fault.pause;
    }
  }
  return true;
}

// Sends everything queued at once, as far as the socket takes it.
void flush(int fd, std::deque<Chunk>& queue) {
  for (Chunk& c : queue) {
    if (!miniserve::SendAll(fd, c.bytes)) return;
  }
  queue.clear();
}

}  // namespace

const char* KindName(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::None:
      return "none";
    case Fault::Kind::Delay:
      return "delay";
    case Fault::Kind::Trickle:
      return "trickle";
    case Fault::Kind::Reset:
      return "reset";
    case Fault::Kind::HalfClose:
      return "halfclose";
    case Fault::Kind::Blackhole:
      return "blackhole";
    case Fault::Kind::Refuse:
      return "refuse";
    case Fault::Kind::CutAfterSend:
      return "cutaftersend";
  }
  return "?";
}

struct FaultProxy::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> cut{false};
};

FaultProxy::FaultProxy(miniserve::Crew& crew, int port, int target)
    : crew_(crew), port_(port), target_(target) {
  std::string error;
  listenFd_ = miniserve::OpenListener("127.0.0.1", port_, &error);
  if (listenFd_ < 0) throw std::runtime_error(error);
}

FaultProxy::~FaultProxy() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

void FaultProxy::Start() {
  crew_.Spawn([this] { acceptLoop(); });
}

void FaultProxy::Set(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

void FaultProxy::CutAll() {
  std::lock_guard lock(mu_);
  for (const auto& link : links_) link->cut = true;
}

Fault FaultProxy::current() const {
  std::lock_guard lock(mu_);
  return fault_;
}

// The accept loop owns the listening socket: it closes it while the proxy
// refuses and opens it again on the same port afterwards.
void FaultProxy::acceptLoop() {
  while (!crew_.Stopping()) {
    const bool refusing = current().kind == Fault::Kind::Refuse;
    if (refusing && listenFd_ >= 0) {
      ::close(listenFd_);
      listenFd_ = -1;
    }
    if (!refusing && listenFd_ < 0) {
      // The port may not be free again at once: the next tick tries again.
      int port = port_;
      std::string error;
      listenFd_ = miniserve::OpenListener("127.0.0.1", port, &error);
    }
    if (listenFd_ < 0) {
      crew_.WaitForStop(kTick);
      continue;
    }
    if (!crew_.WaitFor(listenFd_, POLLIN, kTick)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = fd;
    {
      std::lock_guard lock(mu_);
      links_.insert(link);
    }
    if (!crew_.Spawn([this, link] { serve(link); })) {
      ::close(fd);
      return;
    }
  }
}

void FaultProxy::serve(std::shared_ptr<Link> link) {
  // A swallowed connection never reaches the server.
  bool swallowed = current().kind == Fault::Kind::Blackhole;
  if (!swallowed) {
    std::string error;
    link->server = miniserve::Connect(crew_, "127.0.0.1", target_, 2s, &error);
    if (link->server >= 0) {
      ::fcntl(link->server, F_SETFL, ::fcntl(link->server, F_GETFL) | O_NONBLOCK);
    }
  }
  std::deque<Chunk> toServer, toClient;
  bool cutOnAnswer = false;     // CutAfterSend: the server's first bytes end the link
  bool shutAfterFlush = false;  // HalfClose: the server's side closes for writing when sent
  bool hard = false;            // end with resets rather than FINs
  char buf[16384];
  for (;;) {
    const Fault fault = current();
    if (crew_.Stopping() || link->cut) {
      hard = true;
      break;
    }
    if (!swallowed && link->server < 0) {
      hard = true;
      break;
    }
    if (swallowed && fault.kind != Fault::Kind::Blackhole) {
      hard = true;
      break;
    }
    if (!swallowed &&
        (!pump(link->server, toServer, fault) || !pump(link->client, toClient, fault))) {
      hard = true;
      break;
    }
    if (shutAfterFlush && toServer.empty()) {
      ::shutdown(link->server, SHUT_WR);
      shutAfterFlush = false;
    }
    // Wake for the first chunk that falls due, or the next look at the fault.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
    for (const auto* q : {&toServer, &toClient}) {
      if (q->empty()) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(q->front().due - Clock::now());
      wait = std::clamp(left, 0ms, wait);
    }
    pollfd p[2] = {{link->client, 0, 0}, {link->server, 0, 0}};
    if (toServer.size() < kMaxQueued) p[0].events |= POLLIN;
    if (toClient.size() < kMaxQueued) p[1].events |= POLLIN;
    const int n = ::poll(p, swallowed ? 1 : 2, static_cast<int>(wait.count()));
    if (n <= 0) continue;

    if (p[0].revents != 0) {
      const ssize_t got = ::recv(link->client, buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        hard = got < 0;
        break;
      }
      std::string bytes(buf, static_cast<std::size_t>(got));
      if (swallowed) continue;
      if (fault.kind == Fault::Kind::Reset) {
        hard = true;
        break;
      }
      if (fault.kind == Fault::Kind::Blackhole) {
        // Swallowed from here on: the server hears nothing more.
        swallowed = true;
        resetClose(link->server);
        link->server = -1;
        toServer.clear();
        toClient.clear();
        continue;
      }
      shutAfterFlush = shutAfterFlush || fault.kind == Fault::Kind::HalfClose;
      cutOnAnswer = cutOnAnswer || fault.kind == Fault::Kind::CutAfterSend;
      const auto due =
          Clock::now() + (fault.kind == Fault::Kind::Delay ? fault.pause : Clock::duration::zero());
      toServer.push_back({due, std::move(bytes)});
    }
    if (!swallowed && p[1].revents != 0) {
      const ssize_t got = ::recv(link->server, buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        hard = got < 0;
        break;
      }
      if (cutOnAnswer) {
        toClient.clear();
        break;
      }
      const auto due =
          Clock::now() + (fault.kind == Fault::Kind::Delay ? fault.pause : Clock::duration::zero());
      toClient.push_back({due, std::string(buf, static_cast<std::size_t>(got))});
    }
  }
  if (!hard && link->server >= 0) {
    flush(link->server, toServer);
    flush(link->client, toClient);
  }
  for (int fd : {link->client, link->server}) {
    if (fd < 0) continue;
    if (hard) {
      resetClose(fd);
    } else {
      ::close(fd);
    }
  }
  std::lock_guard lock(mu_);
  links_.erase(link);
}

}  // namespace lumivane::chaos
