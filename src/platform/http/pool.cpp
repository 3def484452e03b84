#include "platform/http/pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cerrno>

#include "platform/http/errors.h"

namespace lumivane::platform::http {

using boost::system::error_code;
using State = Connection::State;

Connection::Connection(const Strand& strand, std::string key)
    : socket(strand), key_(std::move(key)), idleTimer_(strand) {}

void Connection::shut() {
  error_code ec;
  Lowest().shutdown(Tcp::socket::shutdown_both, ec);
  Lowest().close(ec);
}

std::shared_ptr<Connection> Pool::Open(std::string key) {
  return std::make_shared<Connection>(strand_, std::move(key));
}

std::shared_ptr<Connection> Pool::Take(const std::string& key) {
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i]->Key() != key) continue;
    std::shared_ptr<Connection> c = idle_[i];
    if (usable(*c)) {
      set(c, State::Busy);
      return c;
    }
    set(c, State::Closed);  // leaves the entries below i where they were
  }
  return nullptr;
}

void Pool::Release(const std::shared_ptr<Connection>& c, bool reusable) {
  if (!c) return;
  const std::size_t sameKey = static_cast<std::size_t>(std::count_if(
      idle_.begin(), idle_.end(), [&](const auto& i) { return i->Key() == c->Key(); }));
  const bool keep = reusable && !closed_ && c->Now() == State::Busy && sameKey < limits_.perHost &&
                    limits_.total > 0 && (!c->h2 || (c->h2End.empty() && c->h2->Reusable()));
  if (!keep) return set(c, State::Closed);
  set(c, State::Idle);
  while (idle_.size() > limits_.total) set(idle_.front(), State::Closed);
}

void Pool::CloseAll() {
  closed_ = true;
  while (!idle_.empty()) set(idle_.back(), State::Closed);
}

// The one place a connection changes state. `c` may be an entry of idle_
// (CloseAll, Release), which leaving the idle list erases: this copy keeps
// the connection until its change is done.
void Pool::set(const std::shared_ptr<Connection>& entry, State to) {
  const std::shared_ptr<Connection> c = entry;
  const State from = c->state_;
  if (from == to || from == State::Closed) return;
  if (from == State::Idle) {
    c->idleTimer_.Cancel();
    idle_.erase(std::find(idle_.begin(), idle_.end(), c));
  }
  c->state_ = to;
  switch (to) {
    case State::Idle:
      c->wake = nullptr;
      idle_.push_back(c);
      c->idleTimer_.Arm(limits_.idleTimeout, [weak = weak_from_this(), c] {
        if (auto self = weak.lock()) self->set(c, State::Closed);
      });
      break;
    case State::Closed:
      // Whatever is in flight on it ends with operation_aborted; the
      // connection lives on with those operations until they have run.
      c->wake = nullptr;
      c->shut();
      break;
    case State::Busy:
    case State::Draining:
      break;
  }
}

bool Pool::usable(Connection& c) const {
  if (!c.Lowest().is_open()) return false;
  // HTTP/2 reads while idle: what the peer said is already in the session.
  if (c.h2) return c.h2End.empty() && c.h2->Reusable();
  // HTTP/1.1: asks the socket without waiting. A close, or bytes nobody
  // asked for, make the connection useless.
  char byte;
  const ssize_t n = ::recv(c.Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Pool::StartH2(const std::shared_ptr<Connection>& c) { readH2(c); }

void Pool::readH2(const std::shared_ptr<Connection>& c) {
  c->ReadSome([weak = weak_from_this(), c](const error_code& ec, std::size_t n) {
    auto self = weak.lock();
    if (!self || c->Now() == State::Closed) return;
    if (ec) {
      c->h2End = ClosedOrCause(ec);
    } else {
      c->in.commit(n);
      const auto data = c->in.data();
      std::string error;
      if (!c->h2->Receive(static_cast<const unsigned char*>(data.data()), data.size(), error)) {
        c->h2End = error;
      }
      c->in.consume(data.size());
      // Acknowledgements (SETTINGS, PING) and window updates go out at once.
      self->FlushH2(c);
    }
    self->arrivedH2(c);
    if (c->Now() != State::Closed && c->h2End.empty()) self->readH2(c);
  });
}

void Pool::arrivedH2(const std::shared_ptr<Connection>& c) {
  switch (c->Now()) {
    case State::Idle:
      if (!c->h2End.empty() || !c->h2->Reusable()) set(c, State::Closed);
      return;
    case State::Busy:
      if (!c->h2->Reusable()) set(c, State::Draining);
      [[fallthrough]];
    case State::Draining:
      if (c->wake) {
        // A copy: the request may release the connection, which clears wake.
        const auto wake = c->wake;
        wake();
      }
      return;
    case State::Closed:
      return;
  }
}

void Pool::FlushH2(const std::shared_ptr<Connection>& c) {
  if (c->writing_ || c->Now() == State::Closed || !c->h2End.empty()) return;
  c->out_.clear();
  std::string error;
  if (!c->h2->Output(c->out_, error)) {
    c->h2End = error;
    return;
  }
  if (c->out_.empty()) return;
  c->writing_ = true;
  c->tls->Write(boost::asio::buffer(c->out_),
                [weak = weak_from_this(), c](const error_code& ec, std::size_t) {
                  c->writing_ = false;
                  auto self = weak.lock();
                  if (!self || c->Now() == State::Closed) return;
                  if (ec) {
                    c->h2End = ec.message();
                    return self->arrivedH2(c);
                  }
                  self->FlushH2(c);  // what was queued meanwhile
                });
}

}  // namespace lumivane::platform::http
