// The process's one event loop: the listener's connections and every
// outgoing HTTP request run on it. One thread that start-up starts drives it
// (runner.h) until the stop is over, also when the listening socket could
// not be opened.
#pragma once

#include <boost/asio/io_context.hpp>

namespace lumivane::platform::asio {

// Created on first use, never destroyed (threads may still post to it while
// the process exits).
boost::asio::io_context& ProcessContext();

}  // namespace lumivane::platform::asio
