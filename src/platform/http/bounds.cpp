#include "platform/http/bounds.h"

#include <vector>

namespace lumivane::platform::http {

void Bounds::ArmRequest(std::chrono::nanoseconds bound) {
  requestDue_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
  set_->watch(*this);
}

void Bounds::ArmStep(std::chrono::nanoseconds bound) {
  stepDue_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
  stepBound_ = bound;
  set_->watch(*this);
}

void Bounds::End() { set_->leave(*this); }

void BoundSet::watch(Bounds& b) {
  if (!b.place_) {
    members_.push_front(&b);
    b.place_ = members_.begin();
  }
  armFor(b.Due());
}

void BoundSet::leave(Bounds& b) {
  if (!b.place_) return;
  members_.erase(*b.place_);
  b.place_.reset();
  // Nothing left to bound: the set is let go of, while the timer's wait
  // stays for the next request.
  if (members_.empty()) timer_.Cancel();
}

void BoundSet::armFor(Clock::time_point due) {
  if (timer_.Armed() && timer_.Due() <= due) return;
  timer_.ArmAt(due, [self = shared_from_this()] { self->sweep(); });
}

void BoundSet::sweep() {
  const Clock::time_point now = Clock::now();
  // Copies: ending a request takes its bounds out of the list.
  std::vector<std::function<void()>> passed;
  for (const Bounds* b : members_) {
    if (b->Due() <= now && b->passed_) passed.push_back(b->passed_);
  }
  for (const auto& p : passed) p();
  Clock::time_point next = Bounds::kNever;
  for (const Bounds* b : members_) next = std::min(next, b->Due());
  if (next != Bounds::kNever) armFor(next);
}

}  // namespace lumivane::platform::http
