#include "platform/http/redirect.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace lumivane::platform::http {
namespace {

using Outcome = Redirect::Outcome;

Hop hopTo(const std::string& url) {
  Hop hop;
  hop.url = url;
  std::string cause;
  hop.target = ParseUrl(url, cause).value();
  return hop;
}

struct RedirectCase {
  const char* name;
  std::string from;  // the URL the answer came from
  HopRequest sent;   // what went there
  int status;
  std::string location;
  int followed;  // redirects already followed
  Outcome want;
  std::string wantUrl = "";    // Follow: the next URL; Fail: the URL the error names
  HopRequest wantNext = {};    // Follow
  std::string wantError = "";  // Fail: how the cause begins
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectPolicy : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectPolicy, Decides) {
  const RedirectCase& c = GetParam();
  const Redirect r = FollowRedirect(c.status, c.location, hopTo(c.from), c.sent, c.followed);
  ASSERT_EQ(r.outcome, c.want);
  if (c.want == Outcome::Answer) return;
  EXPECT_EQ(r.url, c.wantUrl);
  if (c.want == Outcome::Fail) {
    EXPECT_TRUE(r.error.starts_with(c.wantError)) << r.error;
    return;
  }
  EXPECT_EQ(r.target.Absolute(), hopTo(c.wantUrl).target.Absolute());
  EXPECT_EQ(r.request.method, c.wantNext.method);
  EXPECT_EQ(r.request.withBody, c.wantNext.withBody);
  EXPECT_EQ(r.request.referer, c.wantNext.referer);
}

const std::string kFrom = "http://u:pw@qelo.test:81/first?a=1#frag";
const std::string kReferer = "http://qelo.test:81/first?a=1";  // no user information, no fragment
const HopRequest kPut{"PUT", true, ""};
const HopRequest kPost{"POST", true, "http://earlier.test/"};

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectPolicy,
    ::testing::Values(
        // The method and the body after each redirect status.
        RedirectCase{"moved_301_gets", kFrom, kPut, 301, "/second", 0, Outcome::Follow,
                     "http://u:pw@qelo.test:81/second", HopRequest{"GET", false, kReferer}},
        RedirectCase{"found_302_gets", kFrom, kPost, 302, "/second", 0, Outcome::Follow,
                     "http://u:pw@qelo.test:81/second", HopRequest{"GET", false, kReferer}},
        RedirectCase{"see_other_303_gets", kFrom, kPut, 303, "/second", 0, Outcome::Follow,
                     "http://u:pw@qelo.test:81/second", HopRequest{"GET", false, kReferer}},
        RedirectCase{"temporary_307_repeats", kFrom, kPut, 307, "/second", 0, Outcome::Follow,
                     "http://u:pw@qelo.test:81/second", HopRequest{"PUT", true, kReferer}},
        RedirectCase{"permanent_308_repeats", kFrom, kPost, 308, "/second", 0, Outcome::Follow,
                     "http://u:pw@qelo.test:81/second", HopRequest{"POST", true, kReferer}},
        RedirectCase{"head_stays_head", kFrom, HopRequest{"HEAD", false, ""}, 301, "/second", 0,
                     Outcome::Follow, "http://u:pw@qelo.test:81/second",
                     HopRequest{"HEAD", false, kReferer}},
        // A 307 after a 303 repeats the GET the 303 made, still without body.
        RedirectCase{"307_after_303", kFrom, HopRequest{"GET", false, "x"}, 307, "/third", 1,
                     Outcome::Follow, "http://u:pw@qelo.test:81/third",
                     HopRequest{"GET", false, kReferer}},
        // The Location is resolved against the URL the answer came from.
        RedirectCase{"relative_path", "http://qelo.test/a/b/c", kPut, 307, "d?x=1", 0,
                     Outcome::Follow, "http://qelo.test/a/b/d?x=1",
                     HopRequest{"PUT", true, "http://qelo.test/a/b/c"}},
        // The Referer, from one scheme to the other.
        RedirectCase{"https_to_http_has_no_referer", "https://qelo.test/s", kPut, 307,
                     "http://qelo.test/p", 0, Outcome::Follow, "http://qelo.test/p",
                     HopRequest{"PUT", true, ""}},
        RedirectCase{"https_to_https_has_referer", "https://qelo.test/s", kPut, 307,
                     "https://other.test/p", 0, Outcome::Follow, "https://other.test/p",
                     HopRequest{"PUT", true, "https://qelo.test/s"}},
        RedirectCase{"http_to_https_has_referer", "http://qelo.test/p", kPut, 302,
                     "https://qelo.test/s", 0, Outcome::Follow, "https://qelo.test/s",
                     HopRequest{"GET", false, "http://qelo.test/p"}},
        // The ninth redirect is followed, the tenth is an error that names
        // where it pointed.
        RedirectCase{"ninth_followed", "http://qelo.test/8", kPut, 302, "/9", 8, Outcome::Follow,
                     "http://qelo.test/9", HopRequest{"GET", false, "http://qelo.test/8"}},
        RedirectCase{"tenth_is_an_error",
                     "http://qelo.test/9",
                     kPut,
                     302,
                     "/10",
                     9,
                     Outcome::Fail,
                     "http://qelo.test/10",
                     {},
                     "stopped after 10 redirects"},
        // What is not followed is the answer.
        RedirectCase{"redirect_without_location", kFrom, kPut, 302, "", 0, Outcome::Answer},
        RedirectCase{"multiple_choices_300", kFrom, kPut, 300, "/second", 0, Outcome::Answer},
        RedirectCase{"not_modified_304", kFrom, kPut, 304, "/second", 0, Outcome::Answer},
        RedirectCase{"ok_with_location", kFrom, kPut, 201, "/second", 0, Outcome::Answer},
        // A Location that cannot be taken apart ends the request on the URL
        // that sent it.
        RedirectCase{"unparsable_location",
                     kFrom,
                     kPut,
                     301,
                     "http://[::1/x",
                     0,
                     Outcome::Fail,
                     kFrom,
                     {},
                     "failed to parse Location header \"http://[::1/x\": invalid URL ("}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane::platform::http
