#include "platform/dns/resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/net/host.h"

namespace lumivane::platform::dns {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// c-ares wants its global state set up once before the first channel.
int libraryReady() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// The causes as the system's own resolver words them, so that an error line
// reads the same whichever resolver met the failure.
std::string cause(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return error_code(asio::error::host_not_found).message();
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_ECONNREFUSED:
    case ARES_EREFUSED:
      return error_code(asio::error::host_not_found_try_again).message();
    default:
      return ares_strerror(status);
  }
}

std::vector<asio::ip::address> addressesOf(const ares_addrinfo* info) {
  std::vector<asio::ip::address> out;
  for (const ares_addrinfo_node* n = info != nullptr ? info->nodes : nullptr; n != nullptr;
       n = n->ai_next) {
    asio::ip::address a;
    if (n->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      a = asio::ip::address_v4(bytes);
    } else if (n->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      a = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// The lookup of one name on a channel of its own. Everything runs on the
// executor. c-ares tells through the socket-state callback which sockets to
// watch; each is watched by an Asio descriptor that never owns it (c-ares
// closes its sockets itself, after telling us to stop watching). While it is
// in flight its timer's wait holds it (the timer is always armed then, at the
// latest for the deadline), so nobody else needs to, and a caller's handler
// held in `done_` makes no cycle with a caller that holds the lookup weakly.
class NameLookup final : public Lookup, public std::enable_shared_from_this<NameLookup> {
 public:
  NameLookup(asio::any_io_executor ex, std::string host, Clock::time_point deadline, Done done)
      : ex_(std::move(ex)),
        host_(std::move(host)),
        deadline_(deadline),
        done_(std::move(done)),
        timer_(ex_) {}

  // The last handler that held it has gone: the loop was torn down.
  ~NameLookup() override {
    ended_ = true;
    close();
  }

  void Start(const ResolverOptions& options) {
    if (ended_) return;  // cancelled before it started
    if (const int status = libraryReady(); status != ARES_SUCCESS) return fail(cause(status));
    ares_options o{};
    o.sock_state_cb = &NameLookup::sockState;
    o.sock_state_cb_data = this;
    int status = ares_init_options(&channel_, &o, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
      channel_ = nullptr;
      return fail(cause(status));
    }
    if (!options.servers.empty()) {
      status = ares_set_servers_ports_csv(channel_, options.servers.c_str());
      if (status != ARES_SUCCESS) return fail(cause(status));
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel_, host_.c_str(), nullptr, &hints, &NameLookup::answered, this);
    settle();
  }

  void Cancel() override {
    done_ = nullptr;
    end();
  }

 private:
  // One socket that c-ares asked us to watch.
  struct Watch {
    Watch(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool read = false;
    bool write = false;
    bool reading = false;  // a wait is pending
    bool writing = false;
    bool gone = false;  // c-ares has let go of it
  };

  static void sockState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<NameLookup*>(data)->watch(fd, readable != 0, writable != 0);
  }

  static void answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* self = static_cast<NameLookup*>(arg);
    // A lookup that has ended (cancelled, past its deadline) hears of its
    // channel's teardown here; its answer is already settled.
    if (self->ended_) {
      if (result != nullptr) ares_freeaddrinfo(result);
      return;
    }
    if (status == ARES_SUCCESS) {
      self->answer_.addresses = addressesOf(result);
      if (self->answer_.addresses.empty()) self->answer_.error = cause(ARES_ENODATA);
    } else {
      self->answer_.error = cause(status);
    }
    if (result != nullptr) ares_freeaddrinfo(result);
    self->answered_ = true;
  }

  void watch(int fd, bool read, bool write) {
    auto it = watches_.find(fd);
    if (!read && !write) {
      if (it == watches_.end()) return;
      // Before c-ares closes the socket: Asio lets go of the descriptor
      // and aborts the waits on it.
      it->second->gone = true;
      (void)it->second->descriptor.release();
      watches_.erase(it);
      return;
    }
    if (it == watches_.end()) it = watches_.emplace(fd, std::make_shared<Watch>(ex_, fd)).first;
    it->second->read = read;
    it->second->write = write;
    arm(it->second);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (w->gone) return;
    if (w->read && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), w](const error_code& ec) {
                                 w->reading = false;
                                 self->ready(w, ec, true);
                               });
    }
    if (w->write && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this(), w](const error_code& ec) {
                                 w->writing = false;
                                 self->ready(w, ec, false);
                               });
    }
  }

  void ready(const std::shared_ptr<Watch>& w, const error_code& ec, bool forRead) {
    if (ended_ || w->gone || ec) return;
    const int fd = w->descriptor.native_handle();
    ares_process_fd(channel_, forRead ? fd : ARES_SOCKET_BAD, forRead ? ARES_SOCKET_BAD : fd);
    arm(w);
    settle();
  }

  // After every call into c-ares: report an answer, or wait for the next
  // timeout c-ares keeps, bounded by the deadline.
  void settle() {
    if (ended_) return;
    if (answered_) return finish();
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) return fail("timed out");
    Clock::time_point next = deadline_;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) != nullptr) {
      next = std::min(
          next, now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    }
    timer_.expires_at(next);
    timer_.async_wait(
        [self = shared_from_this(), generation = ++generation_](const error_code& ec) {
          if (ec || generation != self->generation_ || self->ended_) return;
          ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
          self->settle();
        });
  }

  void fail(std::string error) {
    answer_ = Answer{{}, std::move(error)};
    finish();
  }

  void finish() {
    Done done = std::move(done_);
    done_ = nullptr;
    Answer answer = std::move(answer_);
    end();
    if (!done) return;
    asio::post(ex_, [done = std::move(done), answer = std::move(answer)]() mutable {
      done(std::move(answer));
    });
  }

  // Tears the channel down: its sockets close at once.
  void end() {
    if (ended_) return;
    ended_ = true;
    ++generation_;
    timer_.cancel();
    close();
  }

  void close() {
    if (channel_ == nullptr) return;
    ares_channel channel = channel_;
    channel_ = nullptr;
    // Calls back for every socket it closes, and with ARES_EDESTRUCTION for
    // the query, which `ended_` makes a no-op.
    ares_destroy(channel);
    for (auto& [fd, w] : watches_) {
      w->gone = true;
      (void)w->descriptor.release();
    }
    watches_.clear();
  }

  asio::any_io_executor ex_;
  const std::string host_;
  const Clock::time_point deadline_;
  Done done_;
  asio::steady_timer timer_;
  unsigned generation_ = 0;  // of the timer's wait
  ares_channel channel_ = nullptr;
  std::map<int, std::shared_ptr<Watch>> watches_;
  Answer answer_;
  bool answered_ = false;
  bool ended_ = false;
};

// A lookup that needs no resolver: a literal or an empty host.
class Settled final : public Lookup {
 public:
  void Cancel() override { cancelled = true; }
  bool cancelled = false;
};

}  // namespace

Resolver::Resolver(boost::asio::any_io_executor executor, ResolverOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

std::weak_ptr<Lookup> Resolver::Resolve(const std::string& host, Clock::time_point deadline,
                                        Done done) {
  const std::string_view name = net::Unbracketed(host);
  error_code ec;
  const auto literal = asio::ip::make_address(name, ec);
  if (host.empty() || !ec) {
    auto settled = std::make_shared<Settled>();
    Answer answer;
    if (!host.empty()) answer.addresses.push_back(literal);
    asio::post(executor_, [settled, done = std::move(done), answer = std::move(answer)]() mutable {
      if (!settled->cancelled) done(std::move(answer));
    });
    return settled;
  }
  auto lookup =
      std::make_shared<NameLookup>(executor_, std::string(name), deadline, std::move(done));
  asio::dispatch(executor_, [lookup, options = options_] { lookup->Start(options); });
  return lookup;
}

}  // namespace lumivane::platform::dns
