#include "platform/http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/support.h"

namespace lumivane::platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::ReceivedRequest;
using testsupport::Reply;

const std::string kBody = R"({"VRX-Header":{"rollingStockNumber":"2401"}})";

Request put(const std::string& url, std::chrono::nanoseconds timeout = 5s) {
  return Request{"PUT", url, kBody, "application/json", timeout};
}

Reply answer(int status, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string body = "") {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> client = NewClient(ClientOptions{});
  FakeHttpServer server;
};

TEST_F(HttpClientTest, SendsThePutInOnePieceWithItsHeaders) {
  const Result r = client->Do(put(server.url("/it/switch?unit=7")));
  ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(server.Requests().size(), 1u);
  const ReceivedRequest got = server.Requests()[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/it/switch?unit=7");
  EXPECT_EQ(got.version, "HTTP/1.1");
  EXPECT_EQ(got.body, kBody);
  EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got.Header("User-Agent"), "lumivane/0.1");
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(kBody.size()));
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got.Header("Expect"), "");
  EXPECT_EQ(got.Header("Transfer-Encoding"), "");
  EXPECT_EQ(got.Header("Referer"), "");
}

TEST_F(HttpClientTest, AnyStatusIsAResponse) {
  for (int status : {204, 404, 500, 503}) {
    server.SetHandler([status](const ReceivedRequest&) { return answer(status); });
    const Result r = client->Do(put(server.url("/")));
    EXPECT_EQ(r.outcome, Result::Outcome::Response) << status << " " << r.error;
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.error, "");
  }
}

TEST_F(HttpClientTest, ReusesAConnectionOnlyWhenTheAnswerHadNoBody) {
  for (int i = 0; i < 3; ++i) client->Do(put(server.url("/")));
  EXPECT_EQ(server.connectionsAccepted(), 1u);

  // The body is never read, so such a connection is closed, not reused: the
  // first of these still goes over the open connection, each later one needs
  // a new one.
  server.SetHandler([](const ReceivedRequest&) { return answer(200, {}, "ignored body"); });
  for (int i = 0; i < 3; ++i) {
    const Result r = client->Do(put(server.url("/")));
    EXPECT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  }
  EXPECT_EQ(server.connectionsAccepted(), 3u);
}

// The answer is complete with its header: a client that waited for the
// announced body would run into the bound instead.
TEST_F(HttpClientTest, AnAnnouncedBodyThatNeverComesDoesNotHoldTheRequest) {
  server.SetHandler([](const ReceivedRequest&) {
    return answer(200, {{"Content-Length", "1000000"}});
  });
  const Result r = client->Do(put(server.url("/"), 3s));
  EXPECT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  EXPECT_EQ(r.status, 200);
}

TEST(HttpClientErrors, TransportAndParseErrors) {
  const int closedPort = testsupport::FreePort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  const std::string refusedWithPassword =
      "http://user:secret@127.0.0.1:" + std::to_string(closedPort) + "/x";
  struct Case {
    Request request;
    Result::Outcome outcome;
    std::string errorPrefix;
  } cases[] = {
      {put(refused), Result::Outcome::Transport, "Put \"" + refused + "\": "},
      {Request{"POST", refused, "{}", "application/json", 5s}, Result::Outcome::Transport,
       "Post \"" + refused + "\": "},
      {put(refusedWithPassword), Result::Outcome::Transport,
       "Put \"http://user:xxxxx@127.0.0.1:" + std::to_string(closedPort) + "/x\": "},
      {put("ftp://127.0.0.1/x"), Result::Outcome::Transport,
       "Put \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {put("http://[::1/x"), Result::Outcome::BadUrl, "parse \"http://[::1/x\": "},
      {put("http://u:pw@[::1/x"), Result::Outcome::BadUrl, "parse \"http://u:xxxxx@[::1/x\": "},
  };
  auto client = NewClient(ClientOptions{});
  for (const auto& c : cases) {
    const Result r = client->Do(c.request);
    EXPECT_EQ(r.outcome, c.outcome) << c.request.url << " " << r.error;
    EXPECT_TRUE(r.error.starts_with(c.errorPrefix)) << r.error;
    if (c.errorPrefix.ends_with(": ")) {
      EXPECT_GT(r.error.size(), c.errorPrefix.size()) << "a cause follows: " << r.error;
    }
  }
}

TEST(HttpClientErrors, UnusableProxyFailsThatRequestOnly) {
  ClientOptions options;
  options.proxies.httpProxy = "http://[::1";
  auto client = NewClient(options);
  const Result r = client->Do(put("http://qelo.invalid/x"));
  EXPECT_EQ(r.outcome, Result::Outcome::Transport);
  EXPECT_TRUE(r.error.starts_with("Put \"http://qelo.invalid/x\": invalid proxy address"))
      << r.error;

  FakeHttpServer direct;  // loopback never goes through the proxy
  const Result ok = client->Do(put(direct.url("/")));
  EXPECT_EQ(ok.outcome, Result::Outcome::Response) << ok.error;
}

TEST(HttpClientProxy, SendsOtherHostsThroughTheProxy) {
  FakeHttpServer proxy;
  ClientOptions options;
  options.proxies.httpProxy = "127.0.0.1:" + std::to_string(proxy.port());
  auto client = NewClient(options);
  const Result r = client->Do(put("http://qelo.invalid:8081/switch"));
  ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://qelo.invalid:8081/switch");
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "qelo.invalid:8081");
  EXPECT_EQ(proxy.Requests()[0].body, kBody);
}

// A request that hangs is cut off by its bound.
TEST_F(HttpClientTest, ABoundCutsOffAPeerThatNeverAnswers) {
  server.SetHandler([](const ReceivedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  const Result r = client->Do(put(server.url("/"), 200ms));
  EXPECT_EQ(r.outcome, Result::Outcome::Transport);
  EXPECT_TRUE(r.error.starts_with("Put \"" + server.url("/") + "\": ")) << r.error;
}

// The bound covers the whole chain: each hop alone is quick enough, together not.
TEST_F(HttpClientTest, TheBoundSpansEveryRedirectHop) {
  server.SetHandler([&](const ReceivedRequest&) {
    Reply r = answer(307, {{"Location", "/again"}});
    r.delay = 80ms;
    return r;
  });
  const Result r = client->Do(put(server.url("/"), 300ms));
  EXPECT_EQ(r.outcome, Result::Outcome::Transport) << r.status;
  EXPECT_LT(server.Requests().size(), 9u);
}

struct RedirectCase {
  const char* name;
  int status;
  std::string wantMethod;
  bool wantBody;
};

class Redirects : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(Redirects, FollowUpMethodBodyAndHeaders) {
  const auto& c = GetParam();
  FakeHttpServer server;
  server.SetHandler([&](const ReceivedRequest& req) {
    if (req.target == "/first") {
      return answer(c.status, {{"Location", "second?x=1"}}, "moved");
    }
    return answer(201);
  });
  auto client = NewClient(ClientOptions{});
  const std::string first =
      "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/first#frag";
  const Result r = client->Do(put(first));
  ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  EXPECT_EQ(r.status, 201);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const ReceivedRequest& next = reqs[1];
  EXPECT_EQ(next.target, "/second?x=1");
  EXPECT_EQ(next.method, c.wantMethod);
  EXPECT_EQ(next.body, c.wantBody ? kBody : "");
  EXPECT_EQ(next.Header("Content-Length"), c.wantBody ? std::to_string(kBody.size()) : "");
  EXPECT_EQ(next.Header("Content-Type"), "application/json");
  // The previous URL, without its user information and fragment.
  EXPECT_EQ(next.Header("Referer"), server.url("/first"));
}

INSTANTIATE_TEST_SUITE_P(Table, Redirects,
                         ::testing::Values(RedirectCase{"moved_301", 301, "GET", false},
                                           RedirectCase{"found_302", 302, "GET", false},
                                           RedirectCase{"see_other_303", 303, "GET", false},
                                           RedirectCase{"temporary_307", 307, "PUT", true},
                                           RedirectCase{"permanent_308", 308, "PUT", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChainCase {
  const char* name;
  int redirects;  // how many redirect responses before a 200
  bool wantResponse;
  std::size_t wantRequests;
};

class RedirectChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(RedirectChain, AtMostNineAreFollowed) {
  const auto& c = GetParam();
  FakeHttpServer server;
  server.SetHandler([&](const ReceivedRequest& req) {
    const int hop = std::stoi(req.target.substr(1));
    if (hop < c.redirects) {
      return answer(302, {{"Location", "/" + std::to_string(hop + 1)}});
    }
    return answer(200);
  });
  auto client = NewClient(ClientOptions{});
  const Result r = client->Do(put(server.url("/0")));
  EXPECT_EQ(r.outcome == Result::Outcome::Response, c.wantResponse) << r.error;
  EXPECT_EQ(server.Requests().size(), c.wantRequests);
  if (!c.wantResponse) {
    EXPECT_EQ(r.error, "Put \"" + server.url("/10") + "\": stopped after 10 redirects");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RedirectChain,
                         ::testing::Values(ChainCase{"nine_followed", 9, true, 10},
                                           ChainCase{"tenth_is_an_error", 10, false, 10},
                                           ChainCase{"endless", 1000, false, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, ARedirectWithoutLocationIsTheAnswer) {
  server.SetHandler([](const ReceivedRequest&) { return answer(302); });
  const Result r = client->Do(put(server.url("/")));
  EXPECT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpClientTest, ALocationElsewhereIsFollowedThere) {
  FakeHttpServer other;
  server.SetHandler([&](const ReceivedRequest&) {
    return answer(307, {{"Location", other.url("/there")}});
  });
  const Result r = client->Do(put(server.url("/here")));
  ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].target, "/there");
  EXPECT_EQ(other.Requests()[0].body, kBody);
  EXPECT_EQ(other.Requests()[0].Header("Referer"), server.url("/here"));
}

}  // namespace
}  // namespace lumivane::platform::http
