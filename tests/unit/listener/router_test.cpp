/*
 * Checks the routing table without a server: which handler a method and target reach, or the exact
 * answer the router gives instead of one. Each row of the large table goes to Route on a newly
 * built RestServer table, and the result is either an index into that table's handlers or a
 * finished answer whose status, headers and body are compared. Two smaller tests take the edges:
 * targets that are refused outright, and CleanPath by itself.
 */
#include "listener/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "listener/routes.h"

namespace lumivane::listener {
namespace {

constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

// A row with a handler checks that handler and nothing else, so its other fields stay empty. In
// the other rows nullopt is a claim too: that header must be absent.
struct RouteCase {
  const char* method;
  const char* target;
  unsigned status;  // 0: a handler serves it
  std::optional<HandlerKind> handler;
  std::optional<std::string> location;  // nullopt: no Location header
  std::optional<std::string> allow;     // nullopt: no Allow header
  std::optional<std::string> contentType;
  std::string body;
};

std::ostream& operator<<(std::ostream& os, const RouteCase& c) {
  return os << c.method << " " << c.target;
}

class ServiceRoutes : public ::testing::TestWithParam<RouteCase> {
 protected:
  RouteTable table_ = RestServer();
};

void expectHeader(const Answer& a, const char* name, const std::optional<std::string>& want) {
  const std::string* got = a.Header(name);
  if (!want) {
    // The streamed text is evaluated only when the check fails, that is when got is not null, so
    // *got never reads through a null pointer.
    EXPECT_EQ(got, nullptr) << name << " present: " << *got;
  } else {
    // ASSERT leaves this helper, not the test: the missing header is not dereferenced below, and
    // the caller goes on to its next header.
    ASSERT_NE(got, nullptr) << name << " missing";
    EXPECT_EQ(*got, *want) << name;
  }
}

TEST_P(ServiceRoutes, Answer) {
  const RouteCase& c = GetParam();
  const Router::Result r = table_.router.Route(c.method, c.target);
  if (c.handler) {
    ASSERT_EQ(r.kind, Router::Result::Kind::Handler);
    // The route is an index into the handlers of the same table, so both must come from one
    // RestServer call. at() throws on an index outside it, which fails the test.
    EXPECT_EQ(table_.handlers.at(static_cast<std::size_t>(r.route)), *c.handler);
    return;
  }
  ASSERT_EQ(r.kind, Router::Result::Kind::Answer);
  EXPECT_EQ(r.answer.status, c.status);
  expectHeader(r.answer, "Location", c.location);
  expectHeader(r.answer, "Allow", c.allow);
  expectHeader(r.answer, "Content-Type", c.contentType);
  // The plain text rows are the 404 and 405 answers, and these must carry nosniff as well.
  if (c.contentType && *c.contentType == kPlain) {
    expectHeader(r.answer, "X-Content-Type-Options", "nosniff");
  }
  EXPECT_EQ(r.answer.body, c.body);
}

const std::string kNotFound = "404 page not found\n";
const std::string kNotAllowed = "Method Not Allowed\n";

// Some rows are best read in pairs. GET "/" is 405 because the path has a POST route, but GET "//"
// is 404: it cleans to "/", where GET has no route to be redirected to. POST "//" does get its
// redirect, with 307 where GET gets 301, which tells the client to repeat the method and the body.
// POST "/LIVEZ" is 404 because /livez is no POST route.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceRoutes,
    ::testing::Values(
        RouteCase{"GET", "/livez", 0, HandlerKind::Health, {}, {}, {}, ""},
        RouteCase{"GET", "/readyz", 0, HandlerKind::Health, {}, {}, {}, ""},
        RouteCase{"GET", "/metricz", 0, HandlerKind::Metrics, {}, {}, {}, ""},
        RouteCase{"POST", "/", 0, HandlerKind::Message, {}, {}, {}, ""},
        // The query plays no part in routing.
        RouteCase{"GET", "/livez?probe=1", 0, HandlerKind::Health, {}, {}, {}, ""},
        // Routing happens on the decoded path.
        RouteCase{"GET", "/live%7A", 0, HandlerKind::Health, {}, {}, {}, ""},
        RouteCase{"GET",
                  "/livez/",
                  301,
                  {},
                  "/livez",
                  {},
                  kHtml,
                  "<a href=\"/livez\">Moved Permanently</a>.\n\n"},
        RouteCase{"GET",
                  "/LiveZ?x=1",
                  301,
                  {},
                  "/livez?x=1",
                  {},
                  kHtml,
                  "<a href=\"/livez?x=1\">Moved Permanently</a>.\n\n"},
        RouteCase{"GET",
                  "//readyz",
                  301,
                  {},
                  "/readyz",
                  {},
                  kHtml,
                  "<a href=\"/readyz\">Moved Permanently</a>.\n\n"},
        RouteCase{"GET",
                  "/readyz/.",
                  301,
                  {},
                  "/readyz",
                  {},
                  kHtml,
                  "<a href=\"/readyz\">Moved Permanently</a>.\n\n"},
        RouteCase{"GET",
                  "/a/../metricz",
                  301,
                  {},
                  "/metricz",
                  {},
                  kHtml,
                  "<a href=\"/metricz\">Moved Permanently</a>.\n\n"},
        RouteCase{"GET",
                  "/LIVEZ/",
                  301,
                  {},
                  "/livez",
                  {},
                  kHtml,
                  "<a href=\"/livez\">Moved Permanently</a>.\n\n"},
        RouteCase{"GET",
                  "/%2e%2e/readyz",
                  301,
                  {},
                  "/readyz",
                  {},
                  kHtml,
                  "<a href=\"/readyz\">Moved Permanently</a>.\n\n"},
        // U+0130 lowers to "i" under simple case mapping.
        RouteCase{"GET",
                  "/l%C4%B0vez",
                  301,
                  {},
                  "/livez",
                  {},
                  kHtml,
                  "<a href=\"/livez\">Moved Permanently</a>.\n\n"},
        // Dotless i only uppers to "I", which no lower-case route holds.
        RouteCase{"GET", "/l%C4%B1vez", 404, {}, {}, {}, kPlain, kNotFound},
        // The query keeps its bytes; non-ASCII ones are escaped, and the
        // HTML body escapes what the Location carries.
        RouteCase{
            "GET",
            "/livez/?a=\xC3\xA9&b=<\"'>",
            301,
            {},
            "/livez?a=%C3%A9&b=<\"'>",
            {},
            kHtml,
            "<a href=\"/livez?a=%C3%A9&amp;b=&lt;&#34;&#39;&gt;\">Moved Permanently</a>.\n\n"},
        // An absolute-form target keeps its scheme and authority.
        RouteCase{"GET",
                  "http://unit.local/LIVEZ",
                  301,
                  {},
                  "http://unit.local/livez",
                  {},
                  kHtml,
                  "<a href=\"http://unit.local/livez\">Moved Permanently</a>.\n\n"},
        RouteCase{"GET", "/", 405, {}, {}, "OPTIONS, POST", kPlain, kNotAllowed},
        RouteCase{"GET", "/other", 404, {}, {}, {}, kPlain, kNotFound},
        RouteCase{"GET", "//", 404, {}, {}, {}, kPlain, kNotFound},
        RouteCase{"POST", "//", 307, {}, "/", {}, {}, ""},
        RouteCase{"POST", "//?k=v", 307, {}, "/?k=v", {}, {}, ""},
        RouteCase{"POST", "/livez", 405, {}, {}, "GET, OPTIONS", kPlain, kNotAllowed},
        RouteCase{"POST", "/livez/", 404, {}, {}, {}, kPlain, kNotFound},
        RouteCase{"POST", "/LIVEZ", 404, {}, {}, {}, kPlain, kNotFound},
        RouteCase{"PUT", "/", 405, {}, {}, "OPTIONS, POST", kPlain, kNotAllowed},
        RouteCase{"HEAD", "/livez", 405, {}, {}, "GET, OPTIONS", kPlain, kNotAllowed},
        // A method without routes is never redirected.
        RouteCase{"PUT", "/livez/", 404, {}, {}, {}, kPlain, kNotFound},
        RouteCase{"OPTIONS", "/metricz", 200, {}, {}, "GET, OPTIONS", {}, ""},
        RouteCase{"OPTIONS", "/", 200, {}, {}, "OPTIONS, POST", {}, ""},
        RouteCase{"OPTIONS", "/other", 404, {}, {}, {}, kPlain, kNotFound},
        RouteCase{"OPTIONS", "/livez/", 404, {}, {}, {}, kPlain, kNotFound},
        RouteCase{"GET", "*", 405, {}, {}, "GET, OPTIONS, POST", kPlain, kNotAllowed},
        RouteCase{"POST", "*", 405, {}, {}, "GET, OPTIONS, POST", kPlain, kNotAllowed},
        RouteCase{"PUT", "*", 405, {}, {}, "GET, OPTIONS, POST", kPlain, kNotAllowed},
        RouteCase{"OPTIONS", "*", 200, {}, {}, "GET, OPTIONS, POST", {}, ""}));

TEST(RouterTargets, MalformedTargetsAreRejected) {
  const RouteTable table = RestServer();
  for (const char* target : {"", "livez", "host:8080", "/live%zz", "/livez%4", "/%", "://x/"}) {
    EXPECT_EQ(table.router.Route("GET", target).kind, Router::Result::Kind::BadTarget) << target;
  }
}

struct CleanCase {
  const char* in;
  const char* out;
};

class CleanPathCases : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathCases, CleansAndIsIdempotent) {
  const std::string once = CleanPath(GetParam().in);
  EXPECT_EQ(once, GetParam().out);
  // Cleaning must settle in one pass: a result that changed again would not be a canonical path to
  // compare or redirect to.
  EXPECT_EQ(CleanPath(once), once);
  EXPECT_EQ(once.front(), '/');
}

// The end of the path is the subtle part: a last "." leaves its slash ("/readyz/." gives
// "/readyz/"), a last ".." does not ("/a/b/.." gives "/a"), and "/a/b/../" keeps the one it had.
// Going up from the root stays at the root, and "..b" or ".c" are ordinary names.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathCases,
    ::testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"abc", "/abc"},
                      CleanCase{"//livez", "/livez"}, CleanCase{"/a//b///c", "/a/b/c"},
                      CleanCase{"/a/../metricz", "/metricz"}, CleanCase{"/readyz/.", "/readyz/"},
                      CleanCase{"/./a/./b", "/a/b"}, CleanCase{"/..", "/"},
                      CleanCase{"/../../a", "/a"}, CleanCase{"/a/b/..", "/a"},
                      CleanCase{"/a/b/../", "/a/"}, CleanCase{"/a/./", "/a/"}, CleanCase{".", "/"},
                      CleanCase{"..", "/"}, CleanCase{"*", "/*"},
                      CleanCase{"/a/..b/.c", "/a/..b/.c"}, CleanCase{"/livez//", "/livez/"}));

}  // namespace
}  // namespace lumivane::listener
