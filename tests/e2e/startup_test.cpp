// The binary's start-up as an operator meets it: the command line, broken
// configurations, the material gate, the port test, the start line, the
// notices to the service manager and the stop signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/notify_socket.h"
#include "support/service.h"
#include "support/support.h"

namespace lumivane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Process;
using testsupport::ServiceConfig;
using namespace std::chrono_literals;

// Follows "Usage of <binary>" on standard error. The tests compare the whole text for equality, so
// the tabs, the spacing and the final newline all count.
const std::string kUsageBody =
    ":\n"
    "  -f string\n"
    "    \tOverride the config file (default \"config/config.yaml\")\n"
    "  -p\tIndicate docker image for PaaS\n"
    "  -v\tLog to stdout very verbosely!\n";

class Startup : public testsupport::ServiceTest {
 protected:
  std::unique_ptr<Process> run(std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    // Only the arguments and the environment are set here; everything else in the launch keeps its
    // default.
    testsupport::Launch launch;
    launch.args = std::move(args);
    launch.env = std::move(env);
    return Run(launch);
  }

  // A configuration whose peers are unreachable ports on loopback and whose
  // listener takes `restPort`, written as given.
  void writeConfig(const std::string& restPort) {
    ServiceConfig config;
    config.restPort = restPort;
    // Several tests look for level=info lines, so both levels have to let info through.
    config.defaultLevel = config.stdoutLevel = "info";
    WriteConfig(config);
  }

  // One port for the whole test. The tests that start the service in a loop reuse it, so each pass
  // waits for its process to end before the next one binds.
  testsupport::ReservedPort reservedRest;
};

TEST_F(Startup, HelpPrintsUsageAndSucceeds) {
  // The file given with -f does not exist, which on its own would mean status 2; status 0 shows
  // that help is answered before the configuration is opened.
  for (const std::string flag : {"-h", "-help", "--h", "--help"}) {
    auto p = run({flag, "-f", "does-not-exist.yaml"});
    EXPECT_EQ(p->Wait(), 0) << flag;
    // Equality rather than a substring search, so a stray log line on standard error would fail
    // the test as well.
    EXPECT_EQ(p->Stderr(), "Usage of " + testsupport::ServiceBinary() + kUsageBody) << flag;
    EXPECT_EQ(p->Stdout(), "") << flag;
  }
}

TEST_F(Startup, CommandLineErrorsPrintTheLineAndUsage) {
  // Three ways for parsing to fail: an unknown flag, a missing value and a value of the wrong
  // type. Each pairs the arguments with the line expected ahead of the usage text.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-f"}, "flag needs an argument: -f"},
      {{"-p=maybe"}, "invalid boolean value \"maybe\" for -p: parse error"},
  };
  for (const auto& [args, line] : cases) {
    auto p = run(args);
    // Waiting first means the exact comparison below sees everything the process wrote.
    EXPECT_EQ(p->Wait(), 2) << line;
    EXPECT_EQ(p->Stderr(), line + "\nUsage of " + testsupport::ServiceBinary() + kUsageBody);
  }
}

// A configuration in, an exit status and the lines that say why out.
struct ConfigurationCase {
  // Also becomes the last part of the test's name, so it must be unique and made of letters and
  // digits only.
  const char* name;
  std::string file;     // given with -f
  std::string content;  // written to `file`; empty: the file is not written
  // When set, `file` is the usual configuration with this listener port.
  std::string restPort;
  std::map<std::string, std::optional<std::string>> env;
  int status;
  bool onStdout;  // the lines are on standard output rather than standard error
  // Each is looked for on its own as a substring; their order in the output is not checked.
  std::vector<std::string> lines;
};
// GoogleTest finds this by argument-dependent lookup and prints the name when a case fails;
// without it the parameter would be shown as raw bytes.
void PrintTo(const ConfigurationCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationOutcome : public Startup,
                             public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(ConfigurationOutcome, ExitStatusAndLine) {
  const ConfigurationCase& c = GetParam();
  // Cases that set restPort give config.yaml as their file, the name the other tests use after
  // writeConfig. A case with neither restPort nor content writes nothing, which is how the missing
  // file comes about.
  if (!c.restPort.empty()) writeConfig(c.restPort);
  if (!c.content.empty()) dir.Write(c.file, c.content);
  auto p = run({"-f", c.file}, c.env);
  EXPECT_EQ(p->Wait(), c.status);
  // Only the stream named by the case is examined; the other one may hold anything.
  const std::string out = c.onStdout ? p->Stdout() : p->Stderr();
  for (const std::string& line : c.lines) EXPECT_THAT(out, HasSubstr(line));
}

// Some expected lines differ from the input on purpose. A timeout of -90s is reported as -1m30s.
// The material " \"ice\" " is recognised as ICE despite its spaces, quotes and lower case. The
// port " 8080" keeps its leading space, hence the two spaces before 8080 in the message.
INSTANTIATE_TEST_SUITE_P(
    E2e, ConfigurationOutcome,
    ::testing::Values(
        ConfigurationCase{"MissingFileStopsWithStatus2",
                          "nope.yaml",
                          "",
                          "",
                          {},
                          2,
                          false,
                          {"level=info msg=\"Using nope.yaml as config\"",
                           "level=error msg=\"open nope.yaml: no such file or directory\""}},
        ConfigurationCase{"BrokenYamlStopsWithStatus2",
                          "bad.yaml",
                          "rest:\n  host: [\n",
                          "",
                          {},
                          2,
                          false,
                          {"level=error msg=\"yaml: line "}},
        ConfigurationCase{"NegativeReturnTimeoutStopsWithStatus2",
                          "neg.yaml",
                          "return:\n  timeout: -90s\n",
                          "",
                          {},
                          2,
                          false,
                          {"level=error msg=\"Illegal return timeout -1m30s\""}},
        ConfigurationCase{"OtherMaterialEndsQuietlyWithStatus0",
                          "config.yaml",
                          "",
                          "\"not-a-port\"",
                          {{"QELO_RSU_VRX_TYPE", " \"ice\" "}},
                          0,
                          true,
                          {"level=info msg=\"Lumivane does not run on ICE, exiting\""}},
        ConfigurationCase{"IllegalListenerPortPanicsWithStatus2",
                          "config.yaml",
                          "",
                          "\" 8080\"",
                          {},
                          2,
                          true,
                          {"level=panic msg=\"Illegal listener port  8080\""}}),
    [](const auto& info) { return std::string(info.param.name); });

// The version comes from version.txt, and the start line shows it without the file's trailing
// newline; the material is given as dmq and reported as DMQ. Both signals must lead to the same
// orderly end.
TEST_F(Startup, StartsThenStopsOnSignal) {
  writeConfig(ServiceConfig::Quoted(reservedRest.port()));
  dir.Write("version.txt", "1.2.3\n");
  for (const int sig : {SIGTERM, SIGINT}) {
    auto p = run({"-f", "config.yaml"}, {{"QELO_RSU_VRX_TYPE", "dmq"}});
    // The signal is sent only after the start line. One that arrived before the process handles it
    // would kill it by default, and the status would not be 0.
    ASSERT_TRUE(p->WaitForOutput("running for material", 20s)) << p->Stderr() << p->Stdout();
    EXPECT_THAT(p->Stdout(),
                HasSubstr("level=info msg=\"lumivane version 1.2.3 running for material DMQ\""));
    p->Signal(sig);
    EXPECT_EQ(p->Wait(20s), 0);
    EXPECT_THAT(p->Stdout(), HasSubstr("msg=\"Caught signal, shutting down\""));
  }
}

TEST_F(Startup, TellsTheServiceManagerReadyHeartbeatsAndStopping) {
  // Declared before the process, so the socket exists when the service starts and is still there
  // until the process object is gone.
  testsupport::FakeNotifySocket manager;
  writeConfig(ServiceConfig::Quoted(reservedRest.port()));
  auto p = run({"-f", "config.yaml"},
               {{"NOTIFY_SOCKET", manager.Address()}, {"WATCHDOG_USEC", "200000"}});
  // Ready once the listener serves; then a heartbeat every half interval.
  const auto ready = manager.Receive(20s);
  ASSERT_TRUE(ready) << p->Stdout() << p->Stderr();
  EXPECT_EQ(ready->text, "READY=1");
  // The message must come from the service process itself, not from some other sender on the
  // socket.
  EXPECT_EQ(ready->pid, p->pid());
  // With WATCHDOG_USEC at 200000, half the interval is 100 ms. The 5 s allowed for each beat only
  // proves that they keep coming, not that they keep this pace.
  for (int i = 0; i < 3; ++i) {
    const auto beat = manager.ReceiveState(5s);
    ASSERT_TRUE(beat) << "heartbeat " << i;
    EXPECT_EQ(beat->text, "WATCHDOG=1");
  }
  p->Signal(SIGTERM);
  bool stopping = false;
  // Heartbeats sent before the signal took effect may still be queued ahead of STOPPING=1, so they
  // are accepted and skipped; any other text fails. If nothing more arrives within 5 s, the loop
  // ends with `stopping` still false.
  while (const auto m = manager.ReceiveState(5s)) {
    if (m->text == "STOPPING=1") {
      stopping = true;
      break;
    }
    EXPECT_EQ(m->text, "WATCHDOG=1");
  }
  EXPECT_TRUE(stopping);
  EXPECT_EQ(p->Wait(20s), 0);
}

// Only an https information system has TLS made ready at start, before the
// event loop needs it: the module is mapped as soon as the listener serves.
TEST_F(Startup, TlsIsMadeReadyAtStartForAnHttpsInformationSystemOnly) {
  // The upper-case scheme in the second case checks that https is recognised whatever its case.
  const struct {
    const char* url;
    bool loaded;
  } cases[] = {
      {"http://127.0.0.1:1/api/tis", false},
      {"HTTPS://127.0.0.1:1/api/tis", true},
  };
  for (const auto& c : cases) {
    ServiceConfig config;
    config.restPort = ServiceConfig::Quoted(reservedRest.port());
    config.qeloUrl = c.url;
    WriteConfig(config);
    auto p = run({"-f", "config.yaml"});
    ASSERT_TRUE(p->WaitForOutput("HTTP Server is started", 20s)) << p->Stderr() << p->Stdout();
    // Read while the service is still running, between the listener's line and SIGTERM, because
    // the mappings vanish with the process.
    const std::string maps = testsupport::ReadFile("/proc/" + std::to_string(p->pid()) + "/maps");
    // The maps file gives the path of each mapped file, so the module's name appears exactly when
    // it is loaded. The comparison with `loaded` checks both presence and absence.
    EXPECT_EQ(maps.find("/liblumivane-secure.so") != std::string::npos, c.loaded) << c.url;
    p->Signal(SIGTERM);
    // Also frees the port for the next case.
    EXPECT_EQ(p->Wait(20s), 0) << c.url;
  }
}

}  // namespace
}  // namespace lumivane
