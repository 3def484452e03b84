// Start-up: command line, configuration, logger, the material gate, the
// version file and the listener port test, then the listener and the
// subscription keeper, then the wait for a stop signal and the graceful stop:
// the stop is handed to the event loop, and main waits for its completion,
// a second stop signal or its bound, then ends the process. Signals that ask
// for nothing this service does are taken by the same wait and ignored.
// Each step is a function of its own below; the parts they start are built
// and joined in wiring.h.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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

// Called on the event loop's thread once the listener's socket is open.
void serving(lumivane::app::Service& service) {
  notify("READY=1", Level::Error);
  if (notifier().Enabled()) {
    service.StartStatusReports([](std::string_view state) { return notifier().Send(state); });
  }
  const auto period = notifier().WatchdogPeriod();
  if (period.count() > 0) {
    service.StartHeartbeats([] { notify("WATCHDOG=1", Level::Debug); }, period);
  }
}

// --- How main learns that the stop has ended ---

// While the stop runs, main waits for whichever comes first: the stop's
// completion, which the event loop reports through an event counter; a
// second stop signal, read through a signal descriptor; the stop's bound.
// Both descriptors are opened at start, while descriptors are sure to be
// had; one that could not be opened is left out of the wait (poll skips a
// negative number), so the wait then runs to its bound or ignores a second
// signal, and nothing worse.
struct StopWait {
  int completed = -1;  // an eventfd, never blocking its writer
  int signals = -1;    // a signalfd on the stop signals, which stay blocked
};

StopWait openStopWait(const sigset_t& stopSignals) {
  return StopWait{
      .completed = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK),
      .signals = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK),
  };
}

enum class StopEnd { Completed, SecondSignal, BoundPassed };

StopEnd awaitStop(const StopWait& wait, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return StopEnd::BoundPassed;
    pollfd fds[2] = {{wait.completed, POLLIN, 0}, {wait.signals, POLLIN, 0}};
    const int timeout =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      // Only arguments that are wrong, or no memory, fail poll: wait the
      // bound out instead.
      std::this_thread::sleep_until(deadline);
      return StopEnd::BoundPassed;
    }
    if ((fds[0].revents & POLLIN) != 0) return StopEnd::Completed;
    if ((fds[1].revents & POLLIN) != 0) return StopEnd::SecondSignal;
  }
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

// Signals that ask for a reload or a report, which this service does not
// have: nothing is reloaded while it runs. Their default action would end
// the process without a line, and a service manager counts an end by a
// hang-up as a clean one, so it would not start the service again.
struct StraySignal {
  int number;
  const char* name;
};
constexpr StraySignal kStraySignals[] = {
    {SIGHUP, "SIGHUP"},
    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},
};

struct Signals {
  sigset_t stop;   // SIGINT and SIGTERM
  sigset_t taken;  // the stop signals and the stray ones: what the wait takes
};

// Stop signals and stray signals are taken by sigwait on the main thread
// alone, so they are blocked before any other thread exists, and every
// thread inherits the mask: none of them ever meets its default action. A
// closed pipe or socket must be an error value, never the end of the
// process. Neither call can fail with these fixed, valid arguments.
Signals blockSignals() {
  Signals s{};
  sigemptyset(&s.stop);
  sigaddset(&s.stop, SIGINT);
  sigaddset(&s.stop, SIGTERM);
  s.taken = s.stop;
  for (const StraySignal& stray : kStraySignals) sigaddset(&s.taken, stray.number);
  (void)pthread_sigmask(SIG_BLOCK, &s.taken, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);
  return s;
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

// Waits for SIGINT or SIGTERM. A stray signal is said once, the first time
// it comes, so that a sender that repeats it cannot flood the log; the
// service serves on.
std::chrono::steady_clock::time_point waitForStopSignal(const Signals& signals,
                                                        lumivane::app::Service& service) {
  bool said[std::size(kStraySignals)] = {};
  for (;;) {
    int sig = 0;
    // sigwait fails only on an invalid set; this one holds valid signals.
    (void)sigwait(&signals.taken, &sig);
    if (sigismember(&signals.stop, sig) == 1) break;
    for (std::size_t i = 0; i < std::size(kStraySignals); ++i) {
      if (kStraySignals[i].number != sig || said[i]) continue;
      said[i] = true;
      logging::Logf(Level::Info, "Ignoring signal {}: nothing is reloaded", kStraySignals[i].name);
    }
  }
  // The stop has its bound from here on. No log call waits for room beyond
  // it, so a standard output that takes nothing (a stalled journal behind a
  // full queue) cannot hold main here past the bound.
  const auto deadline =
      std::chrono::steady_clock::now() + lumivane::app::Service::StopBound(config::Get());
  logging::EndBy(deadline);
  service.StopBegun();
  logging::Log(Level::Info, "Caught signal, shutting down");
  notify("STOPPING=1", Level::Error);
  return deadline;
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

// A second stop signal: the process ends now, its stop unfinished. What the
// logger has already taken, and the line that says how many status values
// are left unforwarded, are still written out, but for no longer than a
// short bound of their own: a standard output that takes nothing more (a
// paused terminal, a stuck journal) does not hold the exit.
[[noreturn]] void endAtOnce(lumivane::app::Service& service) {
  constexpr std::chrono::milliseconds kAtOnceBound{500};
  const auto deadline = std::chrono::steady_clock::now() + kAtOnceBound;
  logging::EndBy(deadline);
  service.StopAbandoned();
  (void)logging::Flush(deadline);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  parkClosedStandardStreams();
  const Signals signals = blockSignals();

  CommandLine commandLine;
  if (const auto status = parseCommandLine(argc, argv, commandLine)) return *status;

  raiseDescriptorLimit();
  notifier();  // reads its environment and opens its socket while no other thread exists
  const StopWait stopWait = openStopWait(signals.stop);
  readConfiguration(commandLine);
  startLogging();
  endUnlessMaterialFits();
  const std::string version = lumivane::helper::ReadVersion("");
  const std::uint32_t port = listenerPort();

  // Lives until the process ends: main never returns from here on.
  lumivane::app::Service service(lumivane::platform::asio::ProcessContext(), version);
  service.AllowPublisher();
  // Without the event loop's thread nothing runs the loop: the first
  // subscription would wait for ever and no stop would complete.
  if (!service.StartListener(port, [&service] { serving(service); })) {
    endProcess(1, std::chrono::steady_clock::now() + logging::kExitFlushBound);
  }
  service.StartSubscription();
  logStartLine(version);

  // The stop runs on the event loop; the queued log lines get what is left
  // of its bound.
  const auto deadline = waitForStopSignal(signals, service);
  service.Stop([fd = stopWait.completed] { (void)eventfd_write(fd, 1); });
  switch (awaitStop(stopWait, deadline)) {
    case StopEnd::Completed:
      break;
    case StopEnd::BoundPassed:
      service.StopCut();
      break;
    case StopEnd::SecondSignal:
      endAtOnce(service);
  }
  endProcess(0, deadline);
}
