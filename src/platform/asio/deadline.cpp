#include "platform/asio/deadline.h"

namespace lumivane::platform::asio {

using boost::system::error_code;

void Deadline::arm(std::chrono::nanoseconds after, std::function<void()> expired) {
  const unsigned generation = ++generation_;
  timer_.expires_after(after);
  timer_.async_wait([this, generation, expired = std::move(expired)](const error_code& ec) {
    if (ec || generation != generation_) return;
    expired();
  });
}

void Deadline::cancel() {
  ++generation_;
  timer_.cancel();
}

}  // namespace lumivane::platform::asio
