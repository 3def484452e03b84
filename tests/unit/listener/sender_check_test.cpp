/*
 * Checks which peer addresses a SenderList lets through. Set takes the allowed addresses as text
 * and Allowed is then asked about a parsed one; the table does this once for each row, and the
 * last test follows a single list from its empty start through two calls of Set.
 */
#include "listener/sender_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivane::listener {
namespace {

struct SenderCase {
  const char* name;
  std::vector<std::string> allowed;
  std::string peer;
  bool accepted;
};

class Senders : public ::testing::TestWithParam<SenderCase> {};

TEST_P(Senders, OnlyResolvedAddressesMayPost) {
  SenderList list;
  list.Set(GetParam().allowed);
  EXPECT_EQ(list.Allowed(boost::asio::ip::make_address(GetParam().peer)), GetParam().accepted);
}

// An IPv4 address and its IPv6-mapped form count as one, whichever side holds the mapped one. An
// entry that is no address is passed over without spoiling those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, Senders,
    ::testing::Values(SenderCase{"Listed", {"10.0.0.5", "127.0.0.1"}, "127.0.0.1", true},
                      SenderCase{"NotListed", {"10.0.0.5"}, "10.0.0.6", false},
                      SenderCase{"Empty", {}, "127.0.0.1", false},
                      SenderCase{"MappedPeer", {"10.0.0.5"}, "::ffff:10.0.0.5", true},
                      SenderCase{"MappedListed", {"::ffff:10.0.0.5"}, "10.0.0.5", true},
                      SenderCase{"Ipv6", {"fd00::1"}, "fd00::1", true},
                      SenderCase{"Ipv6Other", {"fd00::1"}, "fd00::2", false},
                      SenderCase{"TextSkipped", {"muc.local", "10.0.0.5"}, "10.0.0.5", true}),
    [](const auto& info) { return info.param.name; });

TEST(SenderList, RefusesEveryoneUntilFirstSet) {
  SenderList list;
  EXPECT_FALSE(list.Allowed(boost::asio::ip::make_address("127.0.0.1")));
  // Set returns how many entries it took: one of these two.
  EXPECT_EQ(list.Set({"127.0.0.1", "not an address"}), 1u);
  EXPECT_TRUE(list.Allowed(boost::asio::ip::make_address("127.0.0.1")));
  // The latest resolution replaces the earlier one.
  list.Set({"10.0.0.9"});
  EXPECT_FALSE(list.Allowed(boost::asio::ip::make_address("127.0.0.1")));
}

}  // namespace
}  // namespace lumivane::listener
