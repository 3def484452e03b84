// Any method and request target (the input up to its first blank, and the
// rest) through the service's route table. Every outcome is a handler, a
// refusal of the target, or one of the router's own answers; a redirect
// carries a Location that routes straight to a handler of the same method,
// and a 405 or an OPTIONS answer names the allowed methods.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "listener/routes.h"

using lumivane::listener::Answer;
using lumivane::listener::Router;
using lumivane::listener::RouteTable;

namespace {
bool listed(std::string_view allow, std::string_view method) {
  while (!allow.empty()) {
    const std::size_t comma = allow.find(", ");
    if (allow.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    allow.remove_prefix(comma + 2);
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RouteTable table = lumivane::listener::RestServer();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t blank = in.find(' ');
  const std::string_view method = in.substr(0, blank);
  const std::string_view target = blank == std::string_view::npos ? "" : in.substr(blank + 1);

  const Router::Result r = table.router.Route(method, target);
  if (r.kind == Router::Result::Kind::Handler) {
    if (r.route < 0 || static_cast<std::size_t>(r.route) >= table.handlers.size()) std::abort();
    return 0;
  }
  if (r.kind == Router::Result::Kind::BadTarget) return 0;

  const Answer& a = r.answer;
  const std::string* location = a.Header("Location");
  const std::string* allow = a.Header("Allow");
  switch (a.status) {
    case 301:
    case 307: {
      if (location == nullptr || (a.status == 301) != (method == "GET")) std::abort();
      for (const char c : *location) {
        if (static_cast<unsigned char>(c) >= 0x80) std::abort();
      }
      const Router::Result again = table.router.Route(method, *location);
      if (again.kind != Router::Result::Kind::Handler) std::abort();
      break;
    }
    case 200:
      if (method != "OPTIONS" || allow == nullptr || allow->empty() || !a.body.empty()) {
        std::abort();
      }
      break;
    case 405:
      if (allow == nullptr || allow->empty()) std::abort();
      // A method is never told to use itself, except by the server-wide list.
      if (target != "*" && listed(*allow, method)) std::abort();
      if (a.body != "Method Not Allowed\n") std::abort();
      break;
    case 404:
      if (allow != nullptr || a.body != "404 page not found\n") std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
