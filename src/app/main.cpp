// Start-up: command line, configuration, logger, the material gate, the
// version file and the listener port test, then the listener and the
// subscription keeper, then the wait for a stop signal and the graceful stop.
// Each step is a function of its own below; the parts they start are built
// and joined in wiring.h.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "config/config.h"
#include "helper/helper.h"
#include "logging/logger.h"
#include "platform/asio/context.h"
#include "platform/flags/flags.h"
#include "platform/notify/notify.h"

namespace {

using lumivane::logging::Level;
namespace config = lumivane::config;
namespace flags = lumivane::platform::flags;
namespace logging = lumivane::logging;

constexpr const char* defaultEnv = "config/config.yaml";

// What the command line asks for.
struct CommandLine {
  std::string configFile;
  bool paas = false;
  bool verbose = false;
};

void writeStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// --- The service manager's notices ---

// The service manager's notification socket, when it gave one; read from the
// environment before any thread starts.
const lumivane::platform::notify::Notifier& notifier() {
  static const auto n = lumivane::platform::notify::Notifier::FromEnvironment();
  return n;
}

void notify(const char* state, Level failureLevel) {
  const std::string error = notifier().Send(state);
  if (!error.empty()) logging::Logf(failureLevel, "cannot notify the service manager: {}", error);
}

// Heartbeats come from a timer on the event loop that serves the listener
// and the outgoing requests: when that loop stops turning, they stop, and the
// service manager restarts the service.
void beat(boost::asio::steady_timer& timer, std::chrono::microseconds period) {
  timer.expires_after(period);
  timer.async_wait([&timer, period](const boost::system::error_code& ec) {
    if (ec) return;
    notify("WATCHDOG=1", Level::Debug);
    beat(timer, period);
  });
}

// Called on the listener's thread once its socket is open.
void serving(lumivane::app::Service& service) {
  notify("READY=1", Level::Error);
  if (notifier().Enabled()) {
    service.StartStatusReports([](std::string_view state) { return notifier().Send(state); });
  }
  const auto period = notifier().WatchdogPeriod();
  if (period.count() <= 0) return;
  // Lives as long as the event loop it waits on, which is never destroyed.
  static boost::asio::steady_timer timer(lumivane::platform::asio::ProcessContext());
  beat(timer, period);
}

// --- The steps of main, in their order ---

// A closed standard stream must stay closed for writing, yet its number
// must not be reused by a log file or a socket: park /dev/null, read-only,
// on each of 0 to 2 that is not open, so writes to it fail as before.
void parkClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    // open takes the lowest free number, so the first parked stream usually
    // lands on `fd` itself. When /dev/null cannot be opened or moved the
    // number stays free: the service runs on, as it would without parking.
    const int parked = open("/dev/null", O_RDONLY);
    if (parked >= 0 && parked != fd) {
      (void)dup2(parked, fd);
      (void)close(parked);
    }
  }
}

// Stop signals are taken by sigwait on the main thread alone, so they are
// blocked before any other thread exists; a closed pipe or socket must be
// an error value, never the end of the process. Neither call can fail with
// these fixed, valid arguments.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  (void)pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

// Every publisher connection holds a descriptor, and the soft limit a
// service manager hands over is often 1024 while its hard limit is far
// higher: take all that is allowed, as network daemons do. Only a soft limit
// above the hard one can fail, which getrlimit never reports.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

// Parses the words after the program name into `out`. Returns the exit
// status when the command line ends the process (help, or an error, whose
// message and the usage text go to standard error).
std::optional<int> parseCommandLine(int argc, char** argv, CommandLine& out) {
  flags::FlagSet set(argc > 0 ? argv[0] : "lumivane");
  set.String("f", &out.configFile, defaultEnv, "Override the config file");
  set.Bool("p", &out.paas, "Indicate docker image for PaaS");
  set.Bool("v", &out.verbose, "Log to stdout very verbosely!");
  const auto parsed = set.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case flags::FlagSet::Outcome::Help:
      writeStderr(set.Usage());
      return 0;
    case flags::FlagSet::Outcome::Error:
      writeStderr(parsed.error + "\n" + set.Usage());
      return 2;
    case flags::FlagSet::Outcome::Ok:
      break;
  }
  return std::nullopt;
}

// Fills the shared record: the file (a bad one ends the process with 2),
// the environment, then the flags, so -v wins over -p for standard output.
void readConfiguration(const CommandLine& commandLine) {
  config::New(commandLine.configFile);
  config::LoadEnvironment();
  config::SetPaas(commandLine.paas);
  config::SetVerbose(commandLine.verbose);
}

void startLogging() { logging::InitLogger(config::LoggingBlock()); }

// The service runs on one rolling-stock type only; on any other it ends
// with status 0 before anything is started.
void endUnlessMaterialFits() {
  if (config::IsDMQ()) return;
  logging::Logf(Level::Info, "Lumivane does not run on {}, exiting", config::Get().Material);
  // A process that ends before READY=1 failed to start, in the service
  // manager's eyes, and would be started again: report a start that ends.
  notify("READY=1\nSTOPPING=1", Level::Error);
  (void)logging::Flush(std::chrono::steady_clock::now() + logging::kExitFlushBound);
  std::_Exit(0);  // a log file's housekeeping thread may already run
}

// The listener port as a number; a text that is no decimal integer ends the
// process (the panic level ends it with 2). No range test here: a port that
// cannot be bound fails inside the listener.
std::uint32_t listenerPort() {
  const std::string portText = config::Get().File.Rest.Port;
  const auto port = config::ParseDecimal(portText);
  if (!port) logging::Logf(Level::Panic, "Illegal listener port {}", portText);
  return static_cast<std::uint32_t>(*port);
}

void logStartLine(const std::string& version) {
  logging::Logf(Level::Info, "lumivane version {} running for material {}", version,
                config::Get().Material);
}

void waitForStopSignal(const sigset_t& stopSignals, lumivane::app::Service& service) {
  int sig = 0;
  // sigwait fails only on an invalid set; this one holds two valid signals.
  (void)sigwait(&stopSignals, &sig);
  service.StopBegun();
  logging::Log(Level::Info, "Caught signal, shutting down");
  notify("STOPPING=1", Level::Error);
}

// A second stop signal while the stop runs ends the process at once.
void endOnSecondSignal(sigset_t stopSignals) {
  std::thread([stopSignals] {
    int sig = 0;
    (void)sigwait(&stopSignals, &sig);
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

// Log files' housekeeping threads and the watchdog still run: end without
// tearing down what they use, once the queued log lines are written or
// `deadline` has passed. The lines that say how a stop ended are logged when
// its bound has already run out, so they get a moment of their own.
[[noreturn]] void endProcess(int status, std::chrono::steady_clock::time_point deadline) {
  constexpr std::chrono::seconds kLastLines{1};
  (void)logging::Flush(std::max(deadline, std::chrono::steady_clock::now() + kLastLines));
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  parkClosedStandardStreams();
  const sigset_t stopSignals = blockStopSignals();

  CommandLine commandLine;
  if (const auto status = parseCommandLine(argc, argv, commandLine)) return *status;

  raiseDescriptorLimit();
  notifier();  // reads its environment and opens its socket while no other thread exists
  readConfiguration(commandLine);
  startLogging();
  endUnlessMaterialFits();
  const std::string version = lumivane::helper::ReadVersion("");
  const std::uint32_t port = listenerPort();

  // Lives until the process ends: main never returns from here on.
  lumivane::app::Service service(version);
  service.AllowPublisher();
  // Without the listener's thread nothing runs the event loop: the first
  // subscription would wait for ever and no stop would complete.
  if (!service.StartListener(port, [&service] { serving(service); })) {
    endProcess(1, std::chrono::steady_clock::now() + logging::kExitFlushBound);
  }
  service.StartSubscription();
  logStartLine(version);

  waitForStopSignal(stopSignals, service);
  endOnSecondSignal(stopSignals);
  // The queued log lines get what is left of the stop's bound.
  const auto deadline = service.StopGracefully(config::Get());
  endProcess(0, deadline);
}
