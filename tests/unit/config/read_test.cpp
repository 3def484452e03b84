// Reading the file, the return-timeout default, environment references, and
// New's way of ending start-up.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "config/config.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/support.h"

namespace lumivane::config {
namespace {

using logging::Level;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The returned function owns its map and never looks at the process's own variables, so a case
// sees just what it lists.
Environment fakeEnvironment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    // An unset variable is nullopt, a variable set to nothing is "". The difference has to reach
    // the code under test, which takes the default in both cases.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct OverrideCase {
  const char* value;
  std::map<std::string, std::string> env;
  const char* want;
};

// Prints the reference and its variables, both escaped, so that blanks and quotes in them show in
// a failure message.
void PrintTo(const OverrideCase& c, std::ostream* os) {
  *os << fmt::format("{:?}", c.value);
  for (const auto& [k, v] : c.env) *os << fmt::format(" {}={:?}", k, v);
}

class OverrideFromEnvironmentTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(OverrideFromEnvironmentTest, ResolvesReference) {
  const OverrideCase& c = GetParam();
  EXPECT_EQ(overrideFromEnvironment(c.value, fakeEnvironment(c.env)), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    References, OverrideFromEnvironmentTest,
    ::testing::Values(OverrideCase{"ENV:PORT_A:8080", {}, "8080"},
                      OverrideCase{"ENV:PORT_A:8080", {{"PORT_A", ""}}, "8080"},
                      OverrideCase{"ENV:PORT_A:8080", {{"PORT_A", "9090"}}, "9090"},
                      OverrideCase{"ENV:PORT_A:8080", {{"PORT_A", " \"9090\" "}}, " \"9090\" "},
                      OverrideCase{"ENV:PORT_A", {}, ""}, OverrideCase{"ENV:PORT_A:", {}, ""},
                      OverrideCase{"ENV::8080", {{"", "x"}}, "ENV::8080"},
                      OverrideCase{"ENV", {}, "ENV"}, OverrideCase{"ENV:HOST_A:::1", {}, ""},
                      OverrideCase{"ENV:URL:http://a:1", {}, "http"},
                      OverrideCase{"ENVX:PORT_A:7", {{"PORT_A", "8"}}, "8"},
                      OverrideCase{"ENVX:PORT_A:7", {}, "7"},
                      OverrideCase{"env:PORT_A:7", {{"PORT_A", "8"}}, "env:PORT_A:7"},
                      OverrideCase{" ENV:PORT_A:7", {{"PORT_A", "8"}}, " ENV:PORT_A:7"},
                      OverrideCase{"localhost", {}, "localhost"}, OverrideCase{"", {}, ""}));

// Names that no variable can carry are unset, even where the C library's
// look-up would match the front of another variable.
TEST(ProcessEnvironmentTest, NamesWithEqualsOrNulAreUnset) {
  // The value is chosen for the trap: the environment now holds `LUMIVANE_TEST_A=x=leak`, so a
  // plain getenv for the name `LUMIVANE_TEST_A=x` could match it and return `leak`.
  ASSERT_EQ(::setenv("LUMIVANE_TEST_A", "x=leak", 1), 0);
  const Environment env = ProcessEnvironment();
  EXPECT_EQ(env("LUMIVANE_TEST_A"), "x=leak");
  EXPECT_EQ(overrideFromEnvironment("ENV:LUMIVANE_TEST_A=x:dflt", env), "dflt");
  // The length is given because the text contains a NUL: 4 for `ENV:`, 15 for the name, 1 for the
  // NUL and 5 for `:dflt` make 25. Passed on as a C string, the name would end at the NUL and
  // match the variable set above.
  EXPECT_EQ(overrideFromEnvironment(std::string_view("ENV:LUMIVANE_TEST_A\0:dflt", 25), env),
            "dflt");
  ::unsetenv("LUMIVANE_TEST_A");
}

class ReadConfigTest : public ::testing::Test {
 protected:
  // Goes through a real file, so opening, reading, decoding, defaults and references are all
  // exercised. Each call overwrites the same file.
  FileResult read(const std::string& content, std::map<std::string, std::string> env = {}) {
    return ReadConfig(dir_.Write("config.yaml", content), fakeEnvironment(std::move(env)));
  }
  testsupport::TempDir dir_;
};

TEST_F(ReadConfigTest, LogsThePathFirstAndNamesOpenFailures) {
  testsupport::LogCapture cap;
  const std::string path = dir_.path() + "/missing.yaml";
  const FileResult r = ReadConfig(path, fakeEnvironment({}));
  EXPECT_EQ(r.Error, "open " + path + ": no such file or directory");
  // Must be an ASSERT, as the next lines index the first entry.
  ASSERT_FALSE(cap.Entries().empty());
  // The path is logged before the file is opened, so the log names it even when opening fails, as
  // here.
  EXPECT_EQ(cap.Entries()[0].level, Level::Info);
  EXPECT_EQ(cap.Entries()[0].message, "Using " + path + " as config");
}

// Whatever lies at the path, the reading ends with the file's content or the
// error line of its operation.
TEST_F(ReadConfigTest, NamesReadFailures) {
  // 1 << 20 is 1,048,576 bytes. Made of `#`, the text is a single YAML comment, so a file that
  // passes the size check decodes to an empty configuration. Dropping one `#` and adding a newline
  // gives exactly the limit; adding the newline to the full text gives one byte too many.
  const std::string limit(1 << 20, '#');
  struct Case {
    const char* name;
    std::function<std::string()> plant;  // returns the path to read
    std::string error;                   // "" for an empty configuration
  } cases[] = {
      {"directory", [&] { return dir_.path(); }, "read <path>: is a directory"},
      {"empty_device", [] { return std::string("/dev/null"); }, ""},
      {"endless_device", [] { return std::string("/dev/zero"); }, "read <path>: file too large"},
      {"largest_file", [&] { return dir_.Write("a.yaml", limit.substr(1) + "\n"); }, ""},
      {"one_byte_more", [&] { return dir_.Write("b.yaml", limit + "\n"); },
       "read <path>: file too large"},
  };
  for (const Case& c : cases) {
    const std::string path = c.plant();
    // The devices report no useful size, so the limit has to hold on the bytes actually read:
    // /dev/zero never reaches an end and would otherwise be read for ever.
    const FileResult r = ReadConfig(path, fakeEnvironment({}));
    std::string want = c.error;
    // The temporary directory's name is known only at run time, so the six characters of `<path>`
    // are replaced here.
    if (const auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(r.Error, want) << c.name;
    if (want.empty()) {
      // Success is checked through the default: an empty or comment-only file still gets the 60
      // seconds.
      EXPECT_EQ(r.File.Return.Timeout, seconds(60)) << c.name;
    }
  }
}

// A configuration fed through a FIFO: the reading waits for a writer that
// comes after it and takes everything up to the writer's end, in pieces.
TEST_F(ReadConfigTest, WaitsForAFifosWriterAndReadsToItsEnd) {
  const std::string path = dir_.path() + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // A non-blocking open for writing succeeds only once a reader has the
    // FIFO open, so the writer always comes second.
    int fd = -1;
    // `done` is the way out if ReadConfig returns without ever opening the FIFO; without it the
    // loop would spin on and the join below would never return.
    while (fd < 0 && !done) {
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::yield();
    }
    if (fd < 0) return;
    // The cut falls inside the `rest` mapping, so a reader that stopped after the first piece
    // would have the host but no port. The pieces are far smaller than a pipe's atomic write size,
    // so each goes in whole despite the non-blocking descriptor.
    for (const std::string piece : {"rest:\n  host: example\n", "  port: \"8123\"\n"}) {
      EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);
  });
  // Blocks in this thread until the writer has opened the FIFO, and ends when the writer's close
  // brings the end of file.
  const FileResult r = ReadConfig(path, fakeEnvironment({}));
  done = true;
  writer.join();
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.File.Rest.Host, "example");
  EXPECT_EQ(r.File.Rest.Port, "8123");
}

TEST_F(ReadConfigTest, PassesDecodingErrorsOn) {
  // The decoder's text arrives unchanged, with neither the path nor an operation put before it.
  EXPECT_EQ(read("rest:\n  timeout: soon\n").Error,
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `soon` into duration");
}

TEST_F(ReadConfigTest, EmptyFileGetsOnlyTheReturnTimeout) {
  const FileResult r = read("");
  ASSERT_EQ(r.Error, "");
  // Comparing the whole record shows that no other field gets a default.
  ConfigFile want;
  want.Return.Timeout = seconds(60);
  EXPECT_EQ(r.File, want);
}

struct TimeoutCase {
  // The text goes into the YAML as it stands, so "'0'" is a quoted zero, and "" leaves `timeout:`
  // with no value, which reads as null.
  const char* value;  // the return entry's timeout as written; nullptr: absent
  nanoseconds want;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << (c.value ? fmt::format("{:?}", c.value) : "absent");
}

class ReturnTimeoutTest : public ReadConfigTest,
                          public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReturnTimeoutTest, OnlyExactZeroTakesTheDefault) {
  const TimeoutCase& c = GetParam();
  const std::string entry = c.value ? std::string("  timeout: ") + c.value + "\n" : "";
  // The same value in another entry never gets a default.
  const FileResult r = read("return:\n  host: h\n" + entry + "qelo:\n" + entry + "  url: u\n");
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.File.Return.Timeout, c.want);
  // Where the return entry took the default, the same text must leave qelo at zero; otherwise both
  // hold the written value. The test for `seconds(60)` stands for "took the default", so a case
  // that writes 60s itself would not fit this line.
  EXPECT_EQ(r.File.Qelo.Timeout, c.value && c.want != seconds(60) ? c.want : nanoseconds{0});
}

// Only zero is replaced, in whatever spelling. Small and negative values pass unchanged: `30`
// stays 30 ns and `-1` stays -1 ns. The negative ones are refused later, by Store::Load.
INSTANTIATE_TEST_SUITE_P(
    Values, ReturnTimeoutTest,
    ::testing::Values(TimeoutCase{nullptr, seconds(60)}, TimeoutCase{"~", seconds(60)},
                      TimeoutCase{"", seconds(60)}, TimeoutCase{"0", seconds(60)},
                      TimeoutCase{"0s", seconds(60)}, TimeoutCase{"'0'", seconds(60)},
                      TimeoutCase{"30", nanoseconds{30}}, TimeoutCase{"30s", seconds(30)},
                      TimeoutCase{"-5s", seconds(-5)}, TimeoutCase{"-1", nanoseconds{-1}}));

TEST_F(ReadConfigTest, ResolvesReferencesInHostsAndPortsOnly) {
  const FileResult r = read(
      "rest: {host: 'ENV:REST_HOST:0.0.0.0', port: ENV:REST_PORT:8080, url: ENV:REST_PORT:1}\n"
      "muc_comm: {host: ENV:MUC_HOST, port: ENV:MUC_PORT:8081}\n"
      "return: {host: ENV:RET_HOST:h, port: ENV:RET_PORT:7}\n"
      "qelo: {host: ENV:REST_HOST:q, port: ENV:REST_PORT:1, url: ENV:QELO_URL:http}\n"
      "logging:\n  stdout_level: ENV:REST_PORT:info\n"
      "  log_files: [{filename: 'ENV:REST_PORT:a.log', level_filter: ENV:REST_PORT:x}]\n",
      {{"REST_HOST", "127.0.0.1"},
       {"REST_PORT", "9090"},
       {"MUC_PORT", ""},
       {"RET_HOST", "ret.local"},
       {"RET_PORT", "8088"},
       {"QELO_URL", "http://resolved"}});
  ASSERT_EQ(r.Error, "");
  const ConfigFile& f = r.File;
  EXPECT_EQ(f.Rest.Host, "127.0.0.1");
  EXPECT_EQ(f.Rest.Port, "9090");
  EXPECT_EQ(f.Rest.Url, "ENV:REST_PORT:1");
  // MUC_HOST is unset and its reference has no default, so the host becomes empty and no error is
  // raised.
  EXPECT_EQ(f.MucComm.Host, "");
  // MUC_PORT is set but empty, which counts as unset, so the default applies.
  EXPECT_EQ(f.MucComm.Port, "8081");
  EXPECT_EQ(f.Return.Host, "ret.local");
  EXPECT_EQ(f.Return.Port, "8088");
  // Qelo is left out of the resolving altogether, host and port included, although both variables
  // exist.
  EXPECT_EQ(f.Qelo.Host, "ENV:REST_HOST:q");
  EXPECT_EQ(f.Qelo.Port, "ENV:REST_PORT:1");
  EXPECT_EQ(f.Qelo.Url, "ENV:QELO_URL:http");
  EXPECT_EQ(f.Logging.StdoutLevel, "ENV:REST_PORT:info");
  ASSERT_EQ(f.Logging.LogFiles.size(), 1u);
  EXPECT_EQ(f.Logging.LogFiles[0].Filename, "ENV:REST_PORT:a.log");
  EXPECT_EQ(f.Logging.LogFiles[0].LevelFilter, "ENV:REST_PORT:x");
}

// The exposition switch: off unless it reads true, an environment reference
// resolved first, anything but true or false refused at start.
TEST_F(ReadConfigTest, MetricsSwitchReadsTrueOrFalseOnly) {
  const struct {
    const char* yaml;
    std::map<std::string, std::string> env;
    bool on;
    const char* error;
  } cases[] = {
      {"", {}, false, ""},
      {"metrics:\n", {}, false, ""},
      {"metrics: {prometheus: true}\n", {}, true, ""},
      {"metrics: {prometheus: TRUE}\n", {}, true, ""},
      {"metrics: {prometheus: 'false'}\n", {}, false, ""},
      {"metrics: {prometheus: ENV:PROM:false}\n", {}, false, ""},
      {"metrics: {prometheus: ENV:PROM:false}\n", {{"PROM", "True"}}, true, ""},
      {"metrics: {prometheus: ENV:PROM}\n", {}, false, ""},
      {"metrics: {prometheus: yes}\n",
       {},
       false,
       "metrics: prometheus must be true or false, not \"yes\""},
      {"metrics: {prometheus: ENV:PROM:false}\n",
       {{"PROM", "1"}},
       false,
       "metrics: prometheus must be true or false, not \"1\""},
      {"metrics: {prometheus: [true]}\n",
       {},
       false,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
  };
  // A reference with neither variable nor default resolves to nothing and reads as off, like a
  // missing entry. Case does not matter for `TRUE` and `True`, but `yes` and `1` are refused, and
  // the message quotes the resolved value, not the reference.
  for (const auto& c : cases) {
    const FileResult r = read(c.yaml, c.env);
    EXPECT_EQ(r.Error, c.error) << c.yaml;
    // Checked for the refused cases too: a record that comes with an error has the switch off.
    EXPECT_EQ(PrometheusOn(r.File), c.on) << c.yaml;
  }
}

TEST(BundledConfigTest, DecodesAndResolvesItsReferences) {
  // Reads the configuration kept in the source tree. Only the one variable is set, so the other
  // references have to come out through their defaults.
  const FileResult r = ReadConfig(LUMIVANE_SOURCE_DIR "/config/config.yaml",
                                  fakeEnvironment({{"LUMIVANE_MUC_PORT", "9"}}));
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.File.MucComm.Port, "9");
  // A port still starting with ENV would be a reference left unresolved.
  EXPECT_FALSE(r.File.Rest.Port.starts_with("ENV"));
  EXPECT_GT(r.File.Return.Timeout, nanoseconds{0});
  EXPECT_FALSE(r.File.Qelo.Url.empty());
}

TEST(SetMucCommUrlTest, BuildsFromHostAndPortWithoutChecking) {
  ConfigFile f;
  f.MucComm.Url = "http://configured/elsewhere";
  SetMucCommUrl(f);
  // Host and port are still empty here, and the URL is put together all the same, replacing the
  // configured one.
  EXPECT_EQ(f.MucComm.Url, "http://:/subscribe");
  f.MucComm.Host = "10.1.2.3";
  f.MucComm.Port = "8081";
  SetMucCommUrl(f);
  EXPECT_EQ(f.MucComm.Url, "http://10.1.2.3:8081/subscribe");
}

// A URL needs an IPv6 literal in brackets, whether the file gave them or not.
TEST(SetMucCommUrlTest, BracketsAnIpv6Host) {
  // Both spellings must give the same URL: brackets are added to the bare address and not doubled
  // on the other.
  for (const std::string host : {"::1", "[::1]"}) {
    ConfigFile f;
    f.MucComm.Host = host;
    f.MucComm.Port = "8081";
    SetMucCommUrl(f);
    EXPECT_EQ(f.MucComm.Url, "http://[::1]:8081/subscribe") << host;
  }
}

class StoreLoadTest : public ::testing::Test {
 protected:
  std::string write(const std::string& content) { return dir_.Write("config.yaml", content); }
  testsupport::TempDir dir_;
  Store store_{fakeEnvironment({{"MUC_PORT", "9191"}})};
};

TEST_F(StoreLoadTest, FillsTheRecord) {
  ASSERT_EQ(store_.Load(write("muc_comm:\n  host: muc\n  port: ENV:MUC_PORT:8081\n"
                              "  url: http://configured\n")),
            "");
  const Config first = store_.Get();
  // The port is 9191 from the variable, not the default 8081, and the URL written in the file
  // gives way to the built one.
  EXPECT_EQ(first.File.MucComm.Url, "http://muc:9191/subscribe");
  EXPECT_EQ(first.File.Return.Timeout, seconds(60));
  EXPECT_EQ(store_.Get(), first);
}

TEST_F(StoreLoadTest, EmptyHostAndPortGiveABareUrl) {
  // The hyphen makes the key unknown, so the entry is skipped without an error and both host and
  // port stay empty.
  ASSERT_EQ(store_.Load(write("muc-comm:\n  host: misspelt\n")), "");
  EXPECT_EQ(store_.Get().File.MucComm.Url, "http://:/subscribe");
}

TEST_F(StoreLoadTest, RefusesNegativeReturnTimeoutAndKeepsTheRecordEmpty) {
  // The refused value is printed in duration form, so the bare `-1` of the next check comes back
  // as `-1ns`.
  EXPECT_EQ(store_.Load(write("return:\n  timeout: -1m30s\n")), "Illegal return timeout -1m30s");
  EXPECT_EQ(store_.Load(write("return:\n  timeout: -1\n")), "Illegal return timeout -1ns");
  // A refused load stores nothing, not even the fields that decoded well.
  EXPECT_EQ(store_.Get(), Config{});
}

TEST_F(StoreLoadTest, ReadFailureKeepsTheRecordEmpty) {
  EXPECT_EQ(store_.Load(dir_.path() + "/none.yaml"),
            "open " + dir_.path() + "/none.yaml: no such file or directory");
  EXPECT_EQ(store_.Get(), Config{});
}

class NewDeathTest : public StoreLoadTest {
 protected:
  // In this style each death test runs in a fresh process that goes through the test again from
  // its start, instead of continuing from a bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NewDeathTest, EndsWithStatus2AfterOneErrorLine) {
  const std::string missing = dir_.path() + "/none.yaml";
  // The child makes a TempDir of its own, so its path differs from `missing` in this process; the
  // pattern therefore leaves the directory open.
  EXPECT_EXIT(store_.New(missing), ::testing::ExitedWithCode(2),
              "open .*/none.yaml: no such file or directory");
  const std::string negative = write("return:\n  timeout: -5s\n");
  EXPECT_EXIT(store_.New(negative), ::testing::ExitedWithCode(2), "Illegal return timeout -5s");
  const std::string broken = write("rest: [\n");
  EXPECT_EXIT(store_.New(broken), ::testing::ExitedWithCode(2),
              "yaml: line 2: did not find expected");
}

TEST_F(NewDeathTest, ReturnsTheFilledRecord) {
  const Config c = store_.New(write("rest: {port: 1}\n"));
  EXPECT_EQ(c.File.Rest.Port, "1");
  // New returns the same record that it leaves in the store for later calls of Get.
  EXPECT_EQ(c, store_.Get());
}

}  // namespace
}  // namespace lumivane::config
