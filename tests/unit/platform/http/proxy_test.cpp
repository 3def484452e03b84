#include "platform/http/proxy.h"

#include <gtest/gtest.h>

#include "platform/http/http_client.h"

namespace lumivane::platform::http {
namespace {

TEST(RedactUrl, HidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:secret@host:8080/p?q=1", "http://user:xxxxx@host:8080/p?q=1"},
      {"https://user:@host/", "https://user:xxxxx@host/"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://host:81/?to=a@b", "http://host:81/?to=a@b"},
      {"http://u:p@ss@host/x", "http://u:xxxxx@host/x"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
}

struct ProxyCase {
  const char* name;
  ProxyEnv env;
  std::string scheme, host, port;
  std::string wantProxy;  // "" = direct
  bool wantError = false;
};

class ProxyChoiceTable : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyChoiceTable, Chooses) {
  const auto& c = GetParam();
  const ProxyChoice got = ChooseProxy(c.env, c.scheme, c.host, c.port);
  EXPECT_EQ(got.proxy, c.wantProxy);
  EXPECT_EQ(!got.error.empty(), c.wantError) << got.error;
}

const ProxyEnv kBoth{"http://hp:3128", "http://sp:3129", ""};

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyChoiceTable,
    ::testing::Values(
        ProxyCase{"none_set", {}, "http", "qelo.train", "80", ""},
        ProxyCase{"http_by_scheme", kBoth, "http", "qelo.train", "80", "http://hp:3128/"},
        ProxyCase{"https_by_scheme", kBoth, "https", "qelo.train", "443", "http://sp:3129/"},
        ProxyCase{"https_without_https_proxy",
                  {"http://hp:3128", "", ""},
                  "https",
                  "qelo.train",
                  "443",
                  ""},
        ProxyCase{"bare_host_port_is_http",
                  {"hp:3128", "", ""},
                  "http",
                  "qelo.train",
                  "80",
                  "http://hp:3128/"},
        ProxyCase{
            "socks", {"socks5://sp:1080", "", ""}, "http", "qelo.train", "80", "socks5://sp:1080/"},
        ProxyCase{"localhost_direct", kBoth, "http", "localhost", "80", ""},
        ProxyCase{"loopback_v4_direct", kBoth, "http", "127.3.4.5", "80", ""},
        ProxyCase{"loopback_v6_direct", kBoth, "http", "::1", "80", ""},
        ProxyCase{"mapped_loopback_direct", kBoth, "http", "::ffff:127.0.0.1", "80", ""},
        ProxyCase{"other_ip_proxied", kBoth, "http", "10.0.0.7", "80", "http://hp:3128/"},
        ProxyCase{"no_proxy_star", {"hp:1", "", "*"}, "http", "qelo.train", "80", ""},
        ProxyCase{"no_proxy_domain_itself", {"hp:1", "", "train"}, "http", "train", "80", ""},
        ProxyCase{
            "no_proxy_domain_sub", {"hp:1", "", "a.com, train"}, "http", "qelo.train", "80", ""},
        ProxyCase{"no_proxy_domain_not_suffix_of_word",
                  {"hp:1", "", "train"},
                  "http",
                  "qelotrain",
                  "80",
                  "http://hp:1/"},
        ProxyCase{
            "no_proxy_dot_only_sub", {"hp:1", "", ".train"}, "http", "train", "80", "http://hp:1/"},
        ProxyCase{"no_proxy_dot_sub", {"hp:1", "", ".train"}, "http", "qelo.train", "80", ""},
        ProxyCase{"no_proxy_star_dot", {"hp:1", "", "*.train"}, "http", "qelo.train", "80", ""},
        ProxyCase{"no_proxy_case", {"hp:1", "", "QELO.Train"}, "http", "qelo.train", "80", ""},
        ProxyCase{"no_proxy_port_match",
                  {"hp:1", "", "qelo.train:8080"},
                  "http",
                  "qelo.train",
                  "8080",
                  ""},
        ProxyCase{"no_proxy_port_other",
                  {"hp:1", "", "qelo.train:8080"},
                  "http",
                  "qelo.train",
                  "80",
                  "http://hp:1/"},
        ProxyCase{"no_proxy_ip", {"hp:1", "", "10.0.0.7"}, "http", "10.0.0.7", "80", ""},
        ProxyCase{"no_proxy_cidr_in", {"hp:1", "", "10.0.0.0/8"}, "http", "10.9.8.7", "80", ""},
        ProxyCase{"no_proxy_cidr_out",
                  {"hp:1", "", "10.0.0.0/8"},
                  "http",
                  "11.0.0.1",
                  "80",
                  "http://hp:1/"},
        ProxyCase{"no_proxy_cidr_v6", {"hp:1", "", "fd00::/8"}, "http", "fd12::1", "80", ""},
        ProxyCase{
            "no_proxy_v6_bracket_port", {"hp:1", "", "[fd00::1]:80"}, "http", "fd00::1", "80", ""},
        ProxyCase{
            "unparsable_proxy", {"http://[::1", "", ""}, "http", "qelo.train", "80", "", true},
        ProxyCase{"unsupported_proxy_scheme",
                  {"ftp://hp:21", "", ""},
                  "http",
                  "qelo.train",
                  "80",
                  "",
                  true},
        ProxyCase{"unparsable_but_bypassed",
                  {"http://[::1", "", "qelo.train"},
                  "http",
                  "qelo.train",
                  "80",
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyEnv, UpperCaseFirstThenLowerCase) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  const char* names[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                         "https_proxy", "NO_PROXY",   "no_proxy"};
  std::vector<Saved> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? v : "", v != nullptr});
    ::unsetenv(n);
  }
  ::setenv("HTTP_PROXY", "upper:1", 1);
  ::setenv("http_proxy", "lower:1", 1);
  ::setenv("HTTPS_PROXY", "", 1);  // empty counts as unset
  ::setenv("https_proxy", "lower:2", 1);
  ::setenv("no_proxy", "lower.only", 1);
  const ProxyEnv env = ProxyEnv::FromEnvironment();
  for (const auto& s : saved) {
    if (s.set) {
      ::setenv(s.name, s.value.c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
  EXPECT_EQ(env.httpProxy, "upper:1");
  EXPECT_EQ(env.httpsProxy, "lower:2");
  EXPECT_EQ(env.noProxy, "lower.only");
}

}  // namespace
}  // namespace lumivane::platform::http
