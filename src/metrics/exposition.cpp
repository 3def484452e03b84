/*
 * Renders counters, callback values and process figures into one text for a scraper. Render takes
 * a single counter snapshot, then appends family after family through Writer to the string it
 * returns, a family's HELP and TYPE lines ahead of its samples. The process figures come from
 * /proc, the clocks and the descriptor limit; what cannot be read stays an empty optional, and
 * Render leaves that family out.
 */
#include "metrics/exposition.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "platform/fs/fs.h"

namespace lumivane::metrics {

namespace {

// The fields of /proc/self/stat after the command name, which may itself hold
// blanks and parentheses: field 3 (state) comes first.
std::vector<std::string_view> statFields(std::string_view stat) {
  // The fields are views into `stat`, so its text must outlive the returned vector.
  std::vector<std::string_view> fields;
  // Searching from the end finds the parenthesis that closes the name: `7 (a) b) S 1` gives S and
  // 1, where a search from the front would stop inside the name.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// Accepts decimal digits only; a sign, a point or a blank gives nothing. 407 builds up as 4, 40,
// 407, and past 2^53 a double loses precision instead of wrapping.
std::optional<double> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The wall-clock moment of boot: the wall clock less the time since boot,
// on the clock the start time of /proc/self/stat counts in. Read from the
// clocks, not from /proc/stat, which a service that sees only its own
// entries in /proc (the unit's ProcSubset=pid) cannot read.
std::optional<double> bootTime() {
  timespec wall{}, sinceBoot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
    return std::nullopt;
  }
  // The nanosecond difference may be negative and then corrects the seconds: 100.2 less 40.7 is 60
  // plus -0.5, so 59.5.
  return static_cast<double>(wall.tv_sec - sinceBoot.tv_sec) +
         static_cast<double>(wall.tv_nsec - sinceBoot.tv_nsec) / 1e9;
}

std::optional<double> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// The value as the format reads it: integers without a fraction, the rest in
// the shortest form that reads back the same.
std::string value(double v) {
  // fmt would write inf, while the format spells it +Inf; the last histogram bound needs this.
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  return fmt::format("{}", v);
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // Integers have an overload of their own so that counts above 2^53 print exactly, where a double
  // may round.
  void Sample(std::string_view name, std::string_view labels, std::uint64_t v) {
    // Doubled braces print as one, giving name{outcome="ok"} 3; without labels they are dropped.
    // Labels are written as given, so the caller escapes them.
    out_ += labels.empty() ? fmt::format("{} {}\n", name, v)
                           : fmt::format("{}{{{}}} {}\n", name, labels, v);
  }
  void Sample(std::string_view name, std::string_view labels, double v) {
    out_ += labels.empty() ? fmt::format("{} {}\n", name, value(v))
                           : fmt::format("{}{{{}}} {}\n", name, labels, value(v));
  }
  // One sample per outcome of a counter kept as an array, labelled by name.
  template <std::size_t N>
  void Outcomes(std::string_view name, const char* const (&names)[N],
                const std::array<std::uint64_t, N>& counts) {
    for (std::size_t i = 0; i < N; ++i) {
      Sample(name, fmt::format("outcome=\"{}\"", names[i]), counts[i]);
    }
  }

 private:
  std::string& out_;
};

// Matched to the counts by position, so the order must follow the counter's indices. A name left
// out would still compile, as a null pointer.
constexpr const char* kReceivedNames[kReceivedKinds] = {"forwarded", "held_back", "refused_sender",
                                                        "undecodable"};
constexpr const char* kSubscriptionNames[kSubscriptionKinds] = {"ok", "rejected", "failed"};
constexpr const char* kClassNames[Counters::kStatusClasses] = {"other", "1xx", "2xx",
                                                               "3xx",   "4xx", "5xx"};

}  // namespace

ProcessFigures ReadProcess() {
  ProcessFigures p;
  if (const auto stat = platform::fs::ReadAll("/proc/self/stat", {}); !stat.error) {
    // After the name: utime is field 14, stime 15, starttime 22, rss 24.
    const std::vector<std::string_view> f = statFields(stat.content);
    // Takes the field number within the whole line, counted from 1: 14 reads f[11]. A number below
    // 3 wraps to a huge index and gives nothing, as does a line cut short.
    auto field = [&f](std::size_t n) -> std::optional<double> {
      return n - 3 < f.size() ? number(f[n - 3]) : std::nullopt;
    };
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto utime = field(14), stime = field(15), start = field(22), rss = field(24);
    // Ticks to seconds: 250 user and 50 system ticks at 100 a second make 3. sysconf returns -1 on
    // failure, which the check on `ticks` keeps out of the division.
    if (utime && stime && ticks > 0) p.cpuSeconds = (*utime + *stime) / ticks;
    if (rss) p.residentBytes = *rss * static_cast<double>(::sysconf(_SC_PAGESIZE));
    if (const auto boot = bootTime(); boot && start && ticks > 0) {
      p.startTimeSeconds = *boot + *start / ticks;
    }
  }
  p.openFds = openFds();
  rlimit limit{};
  // An unlimited descriptor count has no number to show, so the figure stays absent.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    p.maxFds = static_cast<double>(limit.rlim_cur);
  }
  return p;
}

// Works in one pass over the input, so a backslash added before a quote is not itself doubled.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Render(const Sources& sources) {
  std::string out;
  Writer w(out);
  // Read once, so that all counter lines come from the same snapshot; without counters a default
  // one keeps their families in the text.
  const Counters::Snapshot s = sources.counters ? sources.counters->Read() : Counters::Snapshot{};

  w.Family("lumivane_status_messages_received_total", "counter",
           "Status messages from the publisher, by what became of them.");
  w.Outcomes("lumivane_status_messages_received_total", kReceivedNames, s.received);

  w.Family("lumivane_put_requests_total", "counter",
           "PUTs to the information system: answered (by status class), transport failure, "
           "bad URL.");
  // Starts at 1 because slot 0 is written after the loop, under the label other_status instead of
  // its name in the table.
  for (std::size_t i = 1; i < Counters::kStatusClasses; ++i) {
    w.Sample("lumivane_put_requests_total", fmt::format("outcome=\"{}\"", kClassNames[i]),
             s.putAnswered[i]);
  }
  w.Sample("lumivane_put_requests_total", "outcome=\"other_status\"", s.putAnswered[0]);
  w.Sample("lumivane_put_requests_total", "outcome=\"transport_failure\"", s.putTransport);
  w.Sample("lumivane_put_requests_total", "outcome=\"bad_url\"", s.putBadUrl);

  w.Family("lumivane_put_duration_seconds", "histogram",
           "Time from sending a PUT to its answer or failure.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < s.putBuckets.size(); ++i) {
    // Stored buckets count separately, while an `le` bucket includes those below it: 2, 3, 1 is
    // written as 2, 5, 6.
    cumulative += s.putBuckets[i];
    const double bound =
        i < kPutBuckets.size() ? kPutBuckets[i] : std::numeric_limits<double>::infinity();
    w.Sample("lumivane_put_duration_seconds_bucket", fmt::format("le=\"{}\"", value(bound)),
             cumulative);
  }
  w.Sample("lumivane_put_duration_seconds_sum", "", static_cast<double>(s.putNanos) / 1e9);
  // Taken from the buckets' running total, so it equals the last bucket.
  w.Sample("lumivane_put_duration_seconds_count", "", cumulative);

  w.Family("lumivane_subscription_attempts_total", "counter",
           "Subscription requests to the publisher: ok (200), rejected (another status), "
           "failed (no answer).");
  w.Outcomes("lumivane_subscription_attempts_total", kSubscriptionNames, s.subscriptions);
  w.Family("lumivane_last_subscription_success_timestamp_seconds", "gauge",
           "When the publisher last accepted a subscription, in seconds since the epoch; 0 "
           "before the first.");
  w.Sample("lumivane_last_subscription_success_timestamp_seconds", "", s.lastSubscriptionOk);

  // Calling an empty std::function would throw, so without one the family is left out.
  if (sources.age) {
    w.Family("lumivane_last_status_message_age_seconds", "gauge",
             "Seconds since the last accepted status message (since start before the first).");
    w.Sample("lumivane_last_status_message_age_seconds", "",
             std::chrono::duration<double>(sources.age()).count());
  }
  if (sources.tdd) {
    w.Family("lumivane_travel_information_switch", "gauge",
             "The last travel-information switch value received: 1 on, 0 off.");
    // The explicit type picks the integer overload; a plain unsigned would be ambiguous between it
    // and double.
    w.Sample("lumivane_travel_information_switch", "", std::uint64_t{sources.tdd() ? 1u : 0u});
  }
  w.Family("lumivane_values_waiting", "gauge",
           "Switch values queued for the forwarder and not yet decided.");
  w.Sample("lumivane_values_waiting", "", s.valuesWaiting);

  w.Family("lumivane_build_info", "gauge", "The running build; its version as a label.");
  w.Sample("lumivane_build_info", fmt::format("version=\"{}\"", EscapeLabel(sources.version)),
           std::uint64_t{1});

  const ProcessFigures p = sources.process ? sources.process() : ProcessFigures{};
  auto processLine = [&w](const std::optional<double>& v, std::string_view name,
                          std::string_view type, std::string_view help) {
    // Returning before Family keeps an absent figure from leaving a header without a sample.
    if (!v) return;
    w.Family(name, type, help);
    w.Sample(name, "", *v);
  };
  processLine(p.cpuSeconds, "process_cpu_seconds_total", "counter",
              "CPU time of the process, user and system together, in seconds.");
  processLine(p.residentBytes, "process_resident_memory_bytes", "gauge",
              "Memory of the process held in RAM, in bytes.");
  processLine(p.openFds, "process_open_fds", "gauge", "Descriptors the process has open.");
  processLine(p.maxFds, "process_max_fds", "gauge", "The soft limit on open descriptors.");
  processLine(p.startTimeSeconds, "process_start_time_seconds", "gauge",
              "When the process started, in seconds since the epoch.");
  return out;
}

}  // namespace lumivane::metrics
