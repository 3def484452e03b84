/*
 * Feeds raw bytes to ResponseHead and checks what it concludes: its state, the status, whether a
 * body follows, whether the connection can be kept and how many bytes stay untouched. A table
 * pairs input with the expected verdict, and one parameterised test runs each row both whole and
 * in single bytes, so the result must not depend on how the input is cut. A separate test covers
 * the size limit.
 */
#include "platform/http/response.h"

#include <gtest/gtest.h>

#include <string>

namespace lumivane::platform::http {
namespace {

// The fields after state are compared only when state is Done; rows that end in Failed or NeedMore
// fill them with zero and false.
struct HeadCase {
  const char* name;
  std::string bytes;
  ResponseHead::State state;
  int status;
  bool bodyFollows;
  bool keepAlive;
  std::size_t leftOver;  // bytes behind the head, not taken
};

class ResponseHeads : public ::testing::TestWithParam<HeadCase> {};

// Whole, and one byte at a time as a slow peer would deliver it.
TEST_P(ResponseHeads, AreRead) {
  const HeadCase& c = GetParam();
  for (const std::size_t piece : {c.bytes.size(), std::size_t{1}}) {
    ResponseHead head;
    // offered is how far the peer has delivered, used how much Feed has taken. The slice between
    // them is shown on each round, so bytes Feed did not take are offered again together with the
    // next one.
    std::size_t used = 0, offered = 0;
    while (head.Now() == ResponseHead::State::NeedMore && offered < c.bytes.size()) {
      offered = std::min(c.bytes.size(), offered + piece);
      used += head.Feed(std::string_view(c.bytes).substr(used, offered - used));
    }
    ASSERT_EQ(head.Now(), c.state) << "piece " << piece;
    if (c.state != ResponseHead::State::Done) continue;
    EXPECT_EQ(head.Status(), c.status);
    EXPECT_EQ(head.BodyFollows(), c.bodyFollows);
    EXPECT_EQ(head.KeepAlive(), c.keepAlive);
    // In body_is_left_unread the four bytes of "body" remain: in the whole pass because Feed does
    // not count them as taken, in the bytewise pass because the loop stops at Done before offering
    // them.
    EXPECT_EQ(c.bytes.size() - used, c.leftOver);
  }
}

// chunked_body leaves 5 bytes, the final chunk "0\r\n\r\n". The largest length is 2^64-1, the top
// of an unsigned 64-bit integer, so adding to it would wrap.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseHeads,
    ::testing::Values(
        HeadCase{"empty_body_keeps", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                 ResponseHead::State::Done, 200, false, true, 0},
        HeadCase{"body_is_left_unread", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nbody",
                 ResponseHead::State::Done, 500, true, true, 4},
        HeadCase{"chunked_body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 ResponseHead::State::Done, 200, true, true, 5},
        HeadCase{"no_length_reads_to_the_close", "HTTP/1.1 200 OK\r\n\r\n",
                 ResponseHead::State::Done, 200, true, false, 0},
        HeadCase{"a_gibibyte_announced", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
                 ResponseHead::State::Done, 200, true, true, 0},
        HeadCase{"largest_length_announced",
                 "HTTP/1.1 503 Busy\r\nContent-Length: 18446744073709551615\r\n\r\n",
                 ResponseHead::State::Done, 503, true, true, 0},
        HeadCase{"no_content", "HTTP/1.1 204 No Content\r\n\r\n", ResponseHead::State::Done, 204,
                 false, true, 0},
        HeadCase{"close_asked", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                 ResponseHead::State::Done, 200, false, false, 0},
        HeadCase{"http10_closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
                 ResponseHead::State::Done, 200, false, false, 0},
        HeadCase{"interim_answers_skipped",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                 "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
                 ResponseHead::State::Done, 201, false, true, 0},
        HeadCase{"status_below_100_refused", "HTTP/1.1 099 Odd\r\n\r\n",
                 ResponseHead::State::Failed, 0, false, false, 0},
        HeadCase{"not_http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", ResponseHead::State::Failed, 0, false,
                 false, 0},
        HeadCase{"cut_short", "HTTP/1.1 200 OK\r\nContent-Le", ResponseHead::State::NeedMore, 0,
                 false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseHead, ATooLargeHeadIsRefused) {
  ResponseHead head;
  // The filler alone is kLimit bytes long, so the status line and field name push the head over
  // the limit whatever its value.
  const std::string big =
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(ResponseHead::kLimit, 'a') + "\r\n\r\n";
  head.Feed(big);
  EXPECT_EQ(head.Now(), ResponseHead::State::Failed);
  EXPECT_EQ(head.Error(), "response header too large");
}

}  // namespace
}  // namespace lumivane::platform::http
