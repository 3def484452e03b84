#include "platform/asio/context.h"

namespace lumivane::platform::asio {

boost::asio::io_context& ProcessContext() {
  // One thread runs it: the scheduler may skip the locking a pool would need.
  static auto* const context = new boost::asio::io_context(1);
  return *context;
}

}  // namespace lumivane::platform::asio
