/*
 * Checks how a host and a port are joined into one address text, and how a bracket pair is taken
 * off a host, by comparing the results with literal strings.
 */
#include "platform/net/host.h"

#include <gtest/gtest.h>

namespace lumivane::platform::net {
namespace {

TEST(HostPortTest, BracketsIpv6LiteralsOnly) {
  const struct {
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"::1", "8081", "[::1]:8081"},
      {"[::1]", "8081", "[::1]:8081"},
      {"2001:db8::7", "80", "[2001:db8::7]:80"},
      {"::ffff:127.0.0.1", "1", "[::ffff:127.0.0.1]:1"},
      {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {"127.0.0.1", "8081", "127.0.0.1:8081"},
      {"publisher.local", "8081", "publisher.local:8081"},
      {"", "", ":"},
      // Not an address, so not taken for one: left as written.
      {"a:b", "1", "a:b:1"},
      {"[publisher]", "1", "[publisher]:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPort(c.host, c.port), c.want) << c.host;
}

// Brackets come off only when both are there: "[::1" and the one-character "[" come back whole,
// while "[]" is a pair around nothing and gives an empty text.
TEST(HostPortTest, UnbracketedStripsOnlyAPair) {
  EXPECT_EQ(Unbracketed("[::1]"), "::1");
  EXPECT_EQ(Unbracketed("::1"), "::1");
  EXPECT_EQ(Unbracketed("[::1"), "[::1");
  EXPECT_EQ(Unbracketed("[]"), "");
  EXPECT_EQ(Unbracketed("["), "[");
}

}  // namespace
}  // namespace lumivane::platform::net
