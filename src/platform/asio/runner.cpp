/*
 * Drives an event loop one handler at a time, returning when run_one reports 0: stopped or out of
 * work.
 */
#include "platform/asio/runner.h"

#include <exception>

namespace lumivane::platform::asio {

void RunUntil(boost::asio::io_context& context, const std::function<bool()>& done,
              const Escaped& escaped) {
  while (!done()) {
    try {
      if (context.run_one() == 0) return;
    } catch (const std::exception& e) {
      escaped(e.what());
    }
  }
}

}  // namespace lumivane::platform::asio
