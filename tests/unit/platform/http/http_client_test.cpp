#include "platform/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/step_hook.h"
#include "support/io_thread.h"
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
  testsupport::IoThread io;
  std::unique_ptr<Client> client = NewClient(io.executor(), ClientOptions{});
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
  // Exactly these five fields, nothing else.
  std::vector<std::string> names;
  for (const auto& [name, value] : got.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Content-Length", "Content-Type",
                                             "Accept-Encoding"}));
}

// The request goes to the URL as configured: dot segments, escapes and
// their letter case arrive byte for byte.
TEST_F(HttpClientTest, ThePathAndQueryGoOutAsWritten) {
  for (const std::string target :
       {"/a/./b/../it", "/a/%2e%2E/it%2Fx?q=%41&r=a%20b&s=%7e", "/.././x/.", "/?", "/x?a=b?c"}) {
    const Result r = client->Do(put(server.url(target)));
    ASSERT_EQ(r.outcome, Result::Outcome::Response) << target << " " << r.error;
    EXPECT_EQ(server.Requests().back().target, target);
  }
}

// The PUT and the subscription POST alike: a kept connection that breaks
// after the request was written is a failure, and the request is never
// sent again.
TEST_F(HttpClientTest, ARequestIsNeverSentTwice) {
  for (const std::string method : {"PUT", "POST"}) {
    FakeHttpServer peer;
    std::size_t seen = 0;
    peer.SetHandler([&seen](const ReceivedRequest&) {
      Reply r;
      r.closeWithoutAnswer = ++seen == 2;  // the second request, on the kept connection
      return r;
    });
    const Request request{method, peer.url("/x"), kBody, "application/json", 5s};
    ASSERT_EQ(client->Do(request).outcome, Result::Outcome::Response);
    const Result r = client->Do(request);
    EXPECT_EQ(r.outcome, Result::Outcome::Transport) << method;
    EXPECT_TRUE(
        r.error.starts_with((method == "PUT" ? "Put \"" : "Post \"") + peer.url("/x") + "\": "))
        << r.error;
    EXPECT_EQ(peer.Requests().size(), 2u) << method << ": no resend";
    EXPECT_EQ(peer.connectionsAccepted(), 1u) << method;
  }
}

// A kept connection that the peer closed while it was idle is noticed
// before use: nothing was sent on it, so a new one carries the request.
TEST_F(HttpClientTest, AConnectionThePeerClosedIsReplacedBeforeUse) {
  server.SetHandler([](const ReceivedRequest&) {
    Reply r;
    r.closeAfterAnswer = true;
    return r;
  });
  ASSERT_EQ(client->Do(put(server.url("/"))).outcome, Result::Outcome::Response);
  testsupport::Eventually([&] { return server.connectionsOpen() == 0; }, 1s);
  ASSERT_EQ(server.connectionsOpen(), 0u);
  const Result r = client->Do(put(server.url("/")));
  EXPECT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.connectionsAccepted(), 2u);
}

TEST(HttpClientPool, IdleConnectionsAreClosedByTheirTimer) {
  FakeHttpServer server;
  testsupport::IoThread io;
  ClientOptions options;
  options.idleTimeout = 50ms;
  auto client = NewClient(io.executor(), options);
  ASSERT_EQ(client->Do(put(server.url("/"))).outcome, Result::Outcome::Response);
  // The fake never closes a connection by itself: the client's timer does.
  testsupport::Eventually([&] { return server.connectionsOpen() == 0; }, 2s);
  EXPECT_EQ(server.connectionsOpen(), 0u);
}

TEST(HttpClientPool, AtMostTwoIdleConnectionsPerHost) {
  FakeHttpServer server;
  // No request is answered before all three have arrived, so all three are
  // in flight at once, each on a connection of its own.
  server.SetHandler([&server](const ReceivedRequest&) {
    EXPECT_TRUE(server.WaitForRequests(3)) << "the three requests were not in flight at once";
    return Reply{};
  });
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), ClientOptions{});
  std::vector<std::future<Result>> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(
        std::async(std::launch::async, [&] { return client->Do(put(server.url("/"))); }));
  }
  for (auto& f : results) EXPECT_EQ(f.get().outcome, Result::Outcome::Response);
  EXPECT_EQ(server.connectionsAccepted(), 3u);
  testsupport::Eventually([&] { return server.connectionsOpen() <= 2; }, 2s);
  EXPECT_EQ(server.connectionsOpen(), 2u);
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
// announced body would run into the bound instead, and one that weighed the
// announced length would call a large answer a failure.
TEST_F(HttpClientTest, AnAnnouncedBodyIsNeitherAwaitedNorWeighed) {
  for (const std::string method : {"PUT", "POST"}) {
    for (const std::string length : {"1000000", "8388609", "1073741824", "18446744073709551615"}) {
      server.SetHandler([length](const ReceivedRequest&) {
        return answer(200, {{"Content-Length", length}});
      });
      const Result r = client->Do(Request{method, server.url("/"), kBody, "application/json", 3s});
      EXPECT_EQ(r.outcome, Result::Outcome::Response) << method << " " << length << " " << r.error;
      EXPECT_EQ(r.status, 200) << method << " " << length;
    }
  }
  // None of those connections was kept: each answer had a body.
  EXPECT_EQ(server.connectionsAccepted(), 8u);
}

TEST(HttpClientErrors, TransportAndParseErrors) {
  const testsupport::ReservedPort closed;
  const int closedPort = closed.port();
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
      {put("http://127.0.0.1:70000/x"), Result::Outcome::Transport,
       "Put \"http://127.0.0.1:70000/x\": invalid port \"70000\""},
      {put("http://[::1/x"), Result::Outcome::BadUrl, "parse \"http://[::1/x\": "},
      {put("http://u:pw@[::1/x"), Result::Outcome::BadUrl, "parse \"http://u:xxxxx@[::1/x\": "},
  };
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), ClientOptions{});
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
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), options);
  const Result r = client->Do(put("http://qelo.invalid/x"));
  EXPECT_EQ(r.outcome, Result::Outcome::Transport);
  EXPECT_TRUE(r.error.starts_with("Put \"http://qelo.invalid/x\": invalid proxy address"))
      << r.error;

  FakeHttpServer direct;  // loopback never goes through the proxy
  const Result ok = client->Do(put(direct.url("/")));
  EXPECT_EQ(ok.outcome, Result::Outcome::Response) << ok.error;
}

// The proxy variables as the environment gives them: each upper-case one
// first, its lower-case form only when the upper-case one is unset.
struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool wantProxied;
};

class ProxyFromEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ProxyFromEnvironment, ChoosesTheRoute) {
  static const char* const kNames[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  FakeHttpServer proxy;
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : kNames) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(n);
  }
  for (const auto& [k, v] : GetParam().env) {
    ::setenv(k.c_str(), (v == "PROXY" ? "127.0.0.1:" + std::to_string(proxy.port()) : v).c_str(),
             1);
  }
  ClientOptions options;
  options.proxies = ProxyEnv::FromEnvironment();
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), options);
  // The name does not resolve: only the proxy can answer.
  const Result r = client->Do(put("http://qelo.invalid:8081/switch", 2s));
  EXPECT_EQ(r.outcome == Result::Outcome::Response, GetParam().wantProxied) << r.error;
  EXPECT_EQ(proxy.Requests().size(), GetParam().wantProxied ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyFromEnvironment,
    ::testing::Values(
        EnvCase{"upper_proxy", {{"HTTP_PROXY", "PROXY"}}, true},
        EnvCase{"lower_proxy", {{"http_proxy", "PROXY"}}, true},
        EnvCase{"upper_proxy_wins", {{"HTTP_PROXY", "PROXY"}, {"http_proxy", "127.0.0.1:1"}}, true},
        EnvCase{"upper_no_proxy_bypasses",
                {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "qelo.invalid"}},
                false},
        EnvCase{"lower_no_proxy_bypasses",
                {{"HTTP_PROXY", "PROXY"}, {"no_proxy", "qelo.invalid"}},
                false},
        EnvCase{"upper_no_proxy_hides_lower",
                {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "other.host"}, {"no_proxy", "qelo.invalid"}},
                true},
        EnvCase{"empty_upper_no_proxy_counts_as_unset",
                {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", ""}, {"no_proxy", "qelo.invalid"}},
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClientProxy, SendsOtherHostsThroughTheProxy) {
  FakeHttpServer proxy;
  ClientOptions options;
  options.proxies.httpProxy = "127.0.0.1:" + std::to_string(proxy.port());
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), options);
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

// Every request in flight keeps its own bound, although they share one timer:
// the short one ends at its bound, the longer ones are left to their answers,
// and the timer, re-armed for what is left, ends a later short one too.
TEST_F(HttpClientTest, EachRequestInFlightKeepsItsOwnBound) {
  server.SetHandler([](const ReceivedRequest& req) {
    Reply r = answer(200);
    if (req.target == "/hang") r.hang = true;
    if (req.target == "/slow") r.delay = 300ms;
    return r;
  });
  std::promise<Result> hung, slow, later;
  client->Send(put(server.url("/hang"), 100ms), [&](Result r) { hung.set_value(r); });
  client->Send(put(server.url("/slow"), 5s), [&](Result r) { slow.set_value(r); });
  const Result first = hung.get_future().get();
  EXPECT_EQ(first.error, "Put \"" + server.url("/hang") + "\": request timed out after 100ms");
  client->Send(put(server.url("/hang"), 50ms), [&](Result r) { later.set_value(r); });
  const Result third = later.get_future().get();
  EXPECT_EQ(third.error, "Put \"" + server.url("/hang") + "\": request timed out after 50ms");
  const Result second = slow.get_future().get();
  EXPECT_EQ(second.outcome, Result::Outcome::Response) << second.error;
  EXPECT_EQ(second.status, 200);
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
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), ClientOptions{});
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
  testsupport::IoThread io;
  auto client = NewClient(io.executor(), ClientOptions{});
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

namespace lumivane::platform::http {
namespace {

// Credentials in the URL go out as Basic authorization, percent-decoded, to
// that URL only; a redirect to a URL without them carries none.
TEST_F(HttpClientTest, UserInformationAuthorizesItsOwnUrlOnly) {
  server.SetHandler([this](const ReceivedRequest& got) {
    if (got.target == "/first") return answer(307, {{"Location", server.url("/second")}});
    return answer(204);
  });
  const std::string url = "http://us%65r:p%40ss%3Aw@127.0.0.1:" + std::to_string(server.port());
  const Result r = client->Do(put(url + "/first"));
  ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  EXPECT_EQ(r.status, 204);
  ASSERT_EQ(server.Requests().size(), 2u);
  // base64("user:p@ss:w")
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Basic dXNlcjpwQHNzOnc=");
  EXPECT_EQ(server.Requests()[1].Header("Authorization"), "");
  EXPECT_EQ(server.Requests()[1].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

// An event loop that carries on after a handler throws, as the service's
// does: it counts what it caught.
class ForgivingLoop {
 public:
  ForgivingLoop()
      : work_(context_.get_executor()), thread_([this] {
          for (;;) {
            try {
              context_.run();
              return;
            } catch (const std::exception&) {
              ++caught_;
            }
          }
        }) {}
  ~ForgivingLoop() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  int caught() const { return caught_.load(); }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<int> caught_{0};
  std::thread thread_;
};

// Whatever throws inside one of the client's completion handlers, the
// request ends with a failure and its caller is answered; the exception
// still reaches the loop.
TEST(HttpClientSteps, AHandlerThatThrowsStillEndsTheRequest) {
  FakeHttpServer server;
  for (const std::string step : {"resolve", "connect", "write", "read head"}) {
    ForgivingLoop loop;
    auto client = NewClient(loop.executor(), ClientOptions{});
    detail::SetStepHookForTest([step](std::string_view now) {
      if (now == step) throw std::runtime_error("injected");
    });
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
    const Result r = client->Do(put(url, 0s));  // no bound: only the failure can end it
    detail::SetStepHookForTest(nullptr);
    EXPECT_EQ(r.outcome, Result::Outcome::Transport) << step;
    EXPECT_EQ(r.error, "Put \"" + url + "\": internal error in " + step + ": injected");
    testsupport::Eventually([&] { return loop.caught() == 1; }, 2s);
    EXPECT_EQ(loop.caught(), 1) << step;
    // The client goes on serving.
    EXPECT_EQ(client->Do(put(url)).outcome, Result::Outcome::Response) << step;
  }
}

}  // namespace
}  // namespace lumivane::platform::http
