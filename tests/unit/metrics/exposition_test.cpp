// The counters as a scraper reads them: the families and their lines, the
// latency buckets, the status classes, the process's own figures, and what
// the exposition leaves out when a figure cannot be read.
#include "metrics/exposition.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/counters.h"

namespace lumivane::metrics {
namespace {

using namespace std::chrono_literals;

// getline drops the newline it stops at, so text ending in one newline gives no extra empty entry,
// while a blank line in the middle comes back as "".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so a wanted "..._count 1" is not satisfied by "..._count 10", as a
// substring search would be.
bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : lines(text)) {
    if (l == line) return true;
  }
  return false;
}

// The fractions .25 and 0.5 are exact in binary, so the rendered decimals can be compared as text.
ProcessFigures fixedProcess() {
  return ProcessFigures{.residentBytes = 4194304,
                        .openFds = 12,
                        .maxFds = 1024,
                        .startTimeSeconds = 1797500000.25,
                        .cpuSeconds = 0.5};
}

// The result keeps a pointer to `counters`, which must outlive every Render of it. The age of
// 2500ms is what the tests expect to read as 2.5 seconds.
Sources sources(const Counters& counters, std::string version = "1.4.2") {
  return Sources{.counters = &counters,
                 .age = [] { return std::chrono::nanoseconds(2500ms); },
                 .tdd = [] { return true; },
                 .version = std::move(version),
                 .process = fixedProcess};
}

// The road as counted, rendered: each figure on its own line with its labels.
TEST(RenderTest, ShowsWhatWasCounted) {
  Counters c;
  c.CountReceived(Received::Forwarded);
  c.CountReceived(Received::Forwarded);
  c.CountReceived(Received::HeldBack);
  c.CountReceived(Received::RefusedSender);
  c.CountReceived(Received::Undecodable);
  c.CountReceived(Received::Undecodable);
  c.CountReceived(Received::Undecodable);
  c.CountPutAnswered(200);
  c.CountPutAnswered(500);
  c.CountPutTransportFailure();
  c.CountPutBadUrl();
  c.CountSubscription(Subscription::Rejected);
  c.CountSubscription(Subscription::Failed);
  c.CountSubscription(Subscription::Failed);
  c.SetValuesWaiting(3);
  const std::string text = Render(sources(c));
  // Outcomes that were not counted are wanted too, with the value 0: 4xx, the ok subscription and
  // the time of the last success. A series is thus present before its first event.
  for (const char* want : {
           "lumivane_status_messages_received_total{outcome=\"forwarded\"} 2",
           "lumivane_status_messages_received_total{outcome=\"held_back\"} 1",
           "lumivane_status_messages_received_total{outcome=\"refused_sender\"} 1",
           "lumivane_status_messages_received_total{outcome=\"undecodable\"} 3",
           "lumivane_put_requests_total{outcome=\"2xx\"} 1",
           "lumivane_put_requests_total{outcome=\"4xx\"} 0",
           "lumivane_put_requests_total{outcome=\"5xx\"} 1",
           "lumivane_put_requests_total{outcome=\"transport_failure\"} 1",
           "lumivane_put_requests_total{outcome=\"bad_url\"} 1",
           "lumivane_subscription_attempts_total{outcome=\"ok\"} 0",
           "lumivane_subscription_attempts_total{outcome=\"rejected\"} 1",
           "lumivane_subscription_attempts_total{outcome=\"failed\"} 2",
           "lumivane_last_subscription_success_timestamp_seconds 0",
           "lumivane_last_status_message_age_seconds 2.5",
           "lumivane_travel_information_switch 1",
           "lumivane_values_waiting 3",
           "lumivane_build_info{version=\"1.4.2\"} 1",
           "process_cpu_seconds_total 0.5",
           "process_resident_memory_bytes 4194304",
           "process_open_fds 12",
           "process_max_fds 1024",
           "process_start_time_seconds 1797500000.25",
       }) {
    EXPECT_TRUE(hasLine(text, want)) << want << "\nin:\n" << text;
  }
}

// What any scraper's parser insists on: each family announced once by HELP
// then TYPE before its samples, names of the allowed alphabet, counters
// ending in _total, no sample of a family that was not announced.
TEST(RenderTest, FollowsTheTextFormat) {
  Counters c;
  c.ObservePut(30ms);
  const std::string text = Render(sources(c));
  // Stops the test here on empty text, because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  // Checked on the raw text, since lines() gives the same result with or without the final
  // newline.
  EXPECT_EQ(text.back(), '\n');
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  // Accepts a name, at most one label in braces and one value. In `x{le="0.1"} 1`, group 1 is x
  // and group 3 is 1. A quote, backslash or newline inside the label value must be escaped.
  const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"\})? (\S+))");
  std::set<std::string> announced;
  // `helped` is the name from the latest HELP line and `family` the one from the latest TYPE line.
  // A TYPE must repeat `helped`, and the samples after it are held against `family` until the next
  // TYPE.
  std::string family, familyType, helped;
  for (const std::string& l : lines(text)) {
    std::smatch m;
    if (std::regex_match(l, m, help)) {
      // Names enter `announced` at their TYPE line, so a family that comes back later in the text
      // is caught at its second HELP.
      EXPECT_FALSE(announced.count(m[1])) << "announced twice: " << l;
      helped = m[1];
    } else if (std::regex_match(l, m, type)) {
      EXPECT_EQ(m[1], helped) << "TYPE without its HELP: " << l;
      family = m[1];
      familyType = m[2];
      announced.insert(family);
      if (familyType == "counter") {
        EXPECT_TRUE(family.ends_with("_total")) << l;
      }
    } else if (std::regex_match(l, m, sample)) {
      const std::string name = m[1];
      // A histogram's samples carry a suffix on the family name, while a counter or gauge must use
      // the family name itself.
      const bool ofFamily =
          name == family ||
          (familyType == "histogram" &&
           (name == family + "_bucket" || name == family + "_sum" || name == family + "_count"));
      EXPECT_TRUE(ofFamily) << "sample outside its family: " << l;
      // stod throws when it finds no number to read, which turns a malformed value into a test
      // failure.
      EXPECT_NO_THROW((void)std::stod(m[3] == "+Inf" ? "inf" : std::string(m[3]))) << l;
    } else {
      ADD_FAILURE() << "not a line of the format: " << l;
    }
  }
  // The loop above would also accept text that lacks whole families, so the main ones are asked
  // for by name.
  for (const char* name : {"lumivane_status_messages_received_total", "lumivane_put_requests_total",
                           "lumivane_put_duration_seconds", "lumivane_subscription_attempts_total",
                           "process_resident_memory_bytes", "process_start_time_seconds"}) {
    EXPECT_TRUE(announced.count(name)) << name;
  }
}

// A PUT lands in the first bucket whose bound it does not exceed; the
// buckets count cumulatively, +Inf and _count hold every one.
TEST(RenderTest, PutLatencyBuckets) {
  // The cases sit on the edges: exactly 1ms still belongs to 0.001 and one nanosecond more moves
  // on to 0.0025. A negative duration counts in the lowest bucket, and anything over 5s shows in
  // +Inf alone.
  const struct {
    std::chrono::nanoseconds took;
    const char* firstBucket;  // the lowest le="..." that counts it
  } cases[] = {
      {0ns, "0.001"}, {-5ms, "0.001"}, {1ms, "0.001"},     {1ms + 1ns, "0.0025"}, {100ms, "0.1"},
      {999ms, "1"},   {5s, "5"},       {5s + 1ns, "+Inf"}, {90s, "+Inf"},
  };
  std::vector<std::string> bounds;
  // Builds the labels from the bounds themselves; "{}" gives the shortest decimal that reads back
  // as the same double, such as 0.001.
  for (double b : kPutBuckets) bounds.push_back(fmt::format("{}", b));
  bounds.push_back("+Inf");
  for (const auto& c : cases) {
    Counters counters;
    counters.ObservePut(c.took);
    const std::string text = Render(sources(counters));
    bool reached = false;
    for (const std::string& b : bounds) {
      // Once true it stays true, which is the cumulative rule: for 100ms the buckets below 0.1
      // must read 0, and 0.1 and all later ones 1.
      reached = reached || b == c.firstBucket;
      const std::string line =
          "lumivane_put_duration_seconds_bucket{le=\"" + b + "\"} " + (reached ? "1" : "0");
      EXPECT_TRUE(hasLine(text, line)) << c.took.count() << "ns: " << line;
    }
    EXPECT_TRUE(hasLine(text, "lumivane_put_duration_seconds_count 1")) << c.took.count();
  }
  // Two observations show that the sum adds up in seconds: 0.25 + 1.5 = 1.75.
  Counters two;
  two.ObservePut(250ms);
  two.ObservePut(1500ms);
  const std::string text = Render(sources(two));
  EXPECT_TRUE(hasLine(text, "lumivane_put_duration_seconds_sum 1.75")) << text;
  EXPECT_TRUE(hasLine(text, "lumivane_put_duration_seconds_count 2")) << text;
}

TEST(RenderTest, StatusClasses) {
  // Both ends of the 1xx range and the values just outside the known classes, 99 and 600, pin the
  // limits. A status of 0 also goes to other_status.
  const struct {
    int status;
    const char* outcome;
  } cases[] = {{100, "1xx"},         {199, "1xx"},          {204, "2xx"},
               {302, "3xx"},         {404, "4xx"},          {599, "5xx"},
               {99, "other_status"}, {600, "other_status"}, {0, "other_status"}};
  for (const auto& c : cases) {
    Counters counters;
    counters.CountPutAnswered(c.status);
    const std::string text = Render(sources(counters));
    EXPECT_TRUE(
        hasLine(text, std::string("lumivane_put_requests_total{outcome=\"") + c.outcome + "\"} 1"))
        << c.status;
  }
}

TEST(RenderTest, LastSubscriptionSuccessIsWallClockTime) {
  Counters c;
  // The clock is read on both sides of the call, so the stored time must fall between the two
  // readings, give or take a millisecond.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  c.CountSubscription(Subscription::Ok);
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Counters::Snapshot s = c.Read();
  EXPECT_EQ(s.subscriptions[static_cast<std::size_t>(Subscription::Ok)], 1u);
  EXPECT_GE(s.lastSubscriptionOk, before - 0.001);
  EXPECT_LE(s.lastSubscriptionOk, after + 0.001);
  // A later failure keeps the time of the success.
  c.CountSubscription(Subscription::Failed);
  // Exact equality is right here: the second read must return the same stored time, not one taken
  // at the failure.
  EXPECT_EQ(c.Read().lastSubscriptionOk, s.lastSubscriptionOk);
}

TEST(RenderTest, LeavesOutWhatCannotBeRead) {
  Counters c;
  // The version holds a quote, a backslash and a real newline, the characters a label value must
  // escape. Unescaped, the newline would split the sample over two lines.
  Sources s = sources(c, "v\"1\\\n2");
  // Sets one figure and leaves the others empty, as when part of the process's figures cannot be
  // read.
  s.process = [] {
    ProcessFigures p;
    p.residentBytes = 1000;
    return p;
  };
  s.age = nullptr;
  const std::string text = Render(s);
  EXPECT_TRUE(hasLine(text, "process_resident_memory_bytes 1000"));
  for (const char* gone : {"process_open_fds", "process_max_fds", "process_start_time_seconds",
                           "process_cpu_seconds_total", "lumivane_last_status_message_age"}) {
    // Searches the whole text instead of single lines, so HELP and TYPE lines for a missing figure
    // must be gone as well.
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  EXPECT_TRUE(hasLine(text, "lumivane_build_info{version=\"v\\\"1\\\\\\n2\"} 1")) << text;
}

// The kernel's figures for this very test process.
TEST(ReadProcessTest, ReadsThisProcess) {
  const ProcessFigures p = ReadProcess();
  // The checks below dereference these figures, so the test must stop if one is empty.
  ASSERT_TRUE(p.residentBytes && p.openFds && p.maxFds && p.startTimeSeconds && p.cpuSeconds);
  EXPECT_GT(*p.residentBytes, 100000);
  EXPECT_GE(*p.openFds, 3);  // at least the standard streams
  EXPECT_GE(*p.maxFds, *p.openFds);
  EXPECT_GE(*p.cpuSeconds, 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*p.startTimeSeconds, now + 1);
  // Assumes that this test process started within the last hour.
  EXPECT_GT(*p.startTimeSeconds, now - 3600);

  // One more open descriptor shows.
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  // Read while `fd` is still open; closing it first would hide the difference.
  const ProcessFigures more = ReadProcess();
  ::close(fd);
  ASSERT_TRUE(more.openFds);
  // An exact step of one holds because whatever ReadProcess opens for itself weighs equally on
  // both readings.
  EXPECT_EQ(*more.openFds, *p.openFds + 1);
}

}  // namespace
}  // namespace lumivane::metrics
