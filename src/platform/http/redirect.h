// Module-internal: what an answer leads to, decided from the answer and the
// hop it came on alone. A 301, 302, 303, 307 or 308 with a Location is
// followed: after 301, 302 and 303 with a GET (a HEAD stays one) without the
// body, after 307 and 308 with the same method and body. The follow-up names
// the URL it came from as its Referer, unless it goes from https to http. The
// tenth redirect answer is an error. Every other answer, a redirect without
// Location among them, is the answer.
#pragma once

#include <string>

#include "platform/http/hop.h"
#include "platform/http/url_parts.h"

namespace lumivane::platform::http {

constexpr int kMaxRedirects = 10;

struct Redirect {
  enum class Outcome { Answer, Follow, Fail };
  Outcome outcome = Outcome::Answer;
  std::string url;     // Follow: the next hop's URL; Fail: the URL the error names
  UrlParts target;     // Follow: the next hop's URL taken apart
  HopRequest request;  // Follow: what the next hop sends
  std::string error;   // Fail: the cause
};

// The answer `status`, with `location` (empty when absent), to `sent` on
// `hop`, after `followed` redirects of the same request.
Redirect FollowRedirect(int status, const std::string& location, const Hop& hop,
                        const HopRequest& sent, int followed);

}  // namespace lumivane::platform::http
