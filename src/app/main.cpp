// Start-up: command line, configuration, logger, the material gate, the
// version file and the listener port test, then the listener and the
// subscription keeper, then the wait for a stop signal and the graceful stop.
// Only wiring lives here; every step's behaviour belongs to its module.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "helper/helper.h"
#include "inform/forwarder.h"
#include "listener/listener.h"
#include "logging/logger.h"
#include "platform/asio/context.h"
#include "platform/flags/flags.h"
#include "platform/notify/notify.h"
#include "subscriber/subscriber.h"

namespace {

using lumivane::logging::Level;
namespace config = lumivane::config;
namespace logging = lumivane::logging;

constexpr const char* defaultEnv = "config/config.yaml";

void writeStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The listener's I/O thread decodes status messages, and a message nested
// ten thousand levels deep needs a deep stack; the pages are only reserved.
constexpr std::size_t kListenerStack = 64 * 1024 * 1024;

// Set by the listener thread once its Start has returned, that is once a stop
// request has run its course there.
std::mutex listenerMutex;
std::condition_variable listenerCv;
bool listenerEnded = false;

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
void serving() {
  notify("READY=1", Level::Error);
  const auto period = notifier().WatchdogPeriod();
  if (period.count() <= 0) return;
  static boost::asio::steady_timer timer(lumivane::platform::asio::ProcessContext());
  beat(timer, period);
}

void startListener(std::uint32_t port) {
  static std::uint32_t listenerPort;
  listenerPort = port;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kListenerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        lumivane::listener::Start(listenerPort, serving);
        {
          std::lock_guard lock(listenerMutex);
          listenerEnded = true;
        }
        listenerCv.notify_all();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    logging::Logf(Level::Error, "cannot start the listener thread: {}", rc);
    std::lock_guard lock(listenerMutex);
    listenerEnded = true;  // nothing to wait for at the stop
  }
}

// The graceful stop: the watchdog and the listener each get their stop
// request; the listener stops accepting, closes idle connections and lets
// every request in progress finish, its forward included. A forward is
// bounded by the PUT's bound, so the whole stop is given that bound and one
// second more; whatever has not finished by then is cut when the process ends.
void stopGracefully(const config::Config& cfg) {
  const auto deadline =
      std::chrono::steady_clock::now() + lumivane::inform::SendBound(cfg) + std::chrono::seconds(1);
  // A send waits until the receiver takes it; the watchdog may be busy with a
  // subscription attempt, so neither send may hold up the other or the bound.
  std::thread([stop = cfg.ShutdownController] { stop->Send(0); }).detach();
  std::thread([stop = cfg.Shutdown] { stop->Send(0); }).detach();
  std::unique_lock lock(listenerMutex);
  listenerCv.wait_until(lock, deadline, [] { return listenerEnded; });
}

// A second stop signal while the stop runs ends the process at once.
void endOnSecondSignal(sigset_t stopSignals) {
  std::thread([stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard stream must stay closed for writing, yet its number
  // must not be reused by a log file or a socket: park /dev/null, read-only,
  // on each of 0 to 2 that is not open, so writes to it fail as before.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      const int parked = open("/dev/null", O_RDONLY);
      if (parked >= 0 && parked != fd) {
        dup2(parked, fd);
        close(parked);
      }
    }
  }

  // Stop signals are taken by sigwait on this thread alone, so they are
  // blocked before any other thread exists; a closed pipe or socket must be
  // an error value, never the end of the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string configFile;
  bool paas = false;
  bool verbose = false;
  lumivane::platform::flags::FlagSet flags(argc > 0 ? argv[0] : "lumivane");
  flags.String("f", &configFile, defaultEnv, "Override the config file");
  flags.Bool("p", &paas, "Indicate docker image for PaaS");
  flags.Bool("v", &verbose, "Log to stdout very verbosely!");
  const auto parsed = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case lumivane::platform::flags::FlagSet::Outcome::Help:
      writeStderr(flags.Usage());
      return 0;
    case lumivane::platform::flags::FlagSet::Outcome::Error:
      writeStderr(parsed.error + "\n" + flags.Usage());
      return 2;
    case lumivane::platform::flags::FlagSet::Outcome::Ok:
      break;
  }

  notifier();
  config::New(configFile);
  config::LoadEnvironment();
  config::SetPaas(paas);
  config::SetVerbose(verbose);
  logging::InitLogger(config::LoggingBlock());

  if (!config::IsDMQ()) {
    logging::Logf(Level::Info, "Lumivane does not run on {}, exiting", config::Get().Material);
    // A process that ends before READY=1 failed to start, in the service
    // manager's eyes, and would be started again: report a start that ends.
    notify("READY=1\nSTOPPING=1", Level::Error);
    std::_Exit(0);  // a log file's housekeeping thread may already run
  }

  const std::string version = lumivane::helper::ReadVersion("");

  const std::string portText = config::Get().File.Rest.Port;
  const auto port = config::ParseDecimal(portText);
  if (!port) logging::Logf(Level::Panic, "Illegal listener port {}", portText);  // ends with 2

  // Only the publisher may post status messages: learn its addresses before
  // the listener opens, and again at every subscription attempt.
  lumivane::subscriber::SetOnResolved(
      [](std::vector<std::string> addresses) { lumivane::listener::SetAllowedSenders(addresses); });
  lumivane::listener::SetAllowedSenders(lumivane::subscriber::ResolvePublisher());

  startListener(static_cast<std::uint32_t>(*port));
  lumivane::subscriber::SubscriptionController();

  logging::Logf(Level::Info, "lumivane version {} running for material {}", version,
                config::Get().Material);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  logging::Log(Level::Info, "Caught signal, shutting down");
  notify("STOPPING=1", Level::Error);
  endOnSecondSignal(stopSignals);
  stopGracefully(config::Get());
  std::fflush(nullptr);
  // Log files' housekeeping threads and the watchdog still run: end without
  // tearing down what they use.
  std::_Exit(0);
}
