#include "platform/asio/deadline.h"

#include <utility>

namespace lumivane::platform::asio {

using boost::system::error_code;

Deadline::Deadline(const boost::asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

Deadline::~Deadline() {
  // The pending wait ends aborted and frees the state with it.
  state_->armed = false;
  if (auto e = state_->expiry.lock()) e->fn = nullptr;
  state_->timer.cancel();
}

void Deadline::Arm(std::chrono::nanoseconds after, std::function<void()> expired) {
  ArmAt(Clock::now() + std::chrono::duration_cast<Clock::duration>(after), std::move(expired));
}

void Deadline::ArmAt(Clock::time_point due, std::function<void()> expired) {
  State& s = *state_;
  s.due = due;
  s.armed = true;
  if (s.waiting && s.waitingUntil <= due) {
    if (auto e = s.expiry.lock()) {
      // The pending wait completes first and waits on from there.
      e->fn = std::move(expired);
      return;
    }
  }
  // No wait, or one that would complete too late: start one for `due`.
  // Resetting the expiry aborts a pending wait, which then sees that it has
  // been superseded.
  wait(state_, std::make_shared<Expiry>(Expiry{std::move(expired)}));
}

void Deadline::Cancel() {
  State& s = *state_;
  s.armed = false;
  if (auto e = s.expiry.lock()) e->fn = nullptr;
}

void Deadline::wait(const std::shared_ptr<State>& s, std::shared_ptr<Expiry> expiry) {
  const unsigned generation = ++s->generation;
  s->waiting = true;
  s->waitingUntil = s->due;
  s->expiry = expiry;
  s->timer.expires_at(s->due);
  s->timer.async_wait([s, generation, expiry = std::move(expiry)](const error_code& ec) mutable {
    if (generation != s->generation) return;  // superseded by a newer wait
    s->waiting = false;
    if (ec || !s->armed) return;
    if (Clock::now() < s->due) return wait(s, std::move(expiry));  // moved later meanwhile
    s->armed = false;
    const std::function<void()> fn = std::exchange(expiry->fn, nullptr);
    if (fn) fn();
  });
}

}  // namespace lumivane::platform::asio
