// The one way an event loop is driven here: on the calling thread, one
// handler at a time, so that the caller decides between handlers when to
// stop. A failure that escapes a handler does not end the loop: its text
// goes to the caller's report and the loop runs on. Completion handlers
// catch what they call; this is the last guard.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string_view>

namespace lumivane::platform::asio {

// Takes the text of a failure that escaped a handler.
using Escaped = std::function<void(std::string_view what)>;

// Runs handlers of `context` until `done()` is true, asked before each one,
// or until the loop has no work left.
void RunUntil(boost::asio::io_context& context, const std::function<bool()>& done,
              const Escaped& escaped);

}  // namespace lumivane::platform::asio
