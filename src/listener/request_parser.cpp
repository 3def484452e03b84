/*
 * Keeps the few header facts that Decide and the framing need and passes each piece of body
 * straight to `receiver`, whether it came by length or in chunks. Header fields are parsed before
 * the body, so a rejected coding stops the parse before the receiver sees a byte.
 */
#include "listener/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/text/ascii.h"

namespace lumivane::listener::detail {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(http::verb, string_view m, string_view t, int v, error_code&) {
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = v;
}

void RequestParser::on_field_impl(http::field name, string_view, string_view value,
                                  error_code& ec) {
  if (name == http::field::host) {
    // Counted, not stored: Decide refuses two, and none in HTTP/1.1.
    ++hostFields;
  } else if (name == http::field::expect) {
    expectContinue = boost::beast::iequals(platform::TrimBlanks(value), "100-continue");
  } else if (name == http::field::transfer_encoding) {
    // Only plain chunked framing is understood; anything else would leave
    // the body's end unknown.
    if (!boost::beast::iequals(platform::TrimBlanks(value), "chunked")) {
      unsupportedCoding = true;
      ec = http::error::bad_transfer_encoding;
    }
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  receiver->OnBody({body.data(), body.size()});
  // Reports the whole piece as consumed; a smaller count would leave the rest to be offered again.
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  receiver->OnBody({body.data(), body.size()});
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) { receiver->OnBodyEnd(); }

}  // namespace lumivane::listener::detail
