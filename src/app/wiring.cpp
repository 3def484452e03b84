#include "app/wiring.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "listener/listener.h"
#include "logging/logger.h"
#include "metrics/exposition.h"
#include "platform/asio/context.h"
#include "platform/http/http_client.h"

namespace lumivane::app {

namespace {

using logging::Level;

// The listener's I/O thread decodes status messages, and a message nested
// ten thousand levels deep needs a deep stack; the pages are only reserved.
constexpr std::size_t kListenerStack = 64 * 1024 * 1024;

}  // namespace

// The attribute calls fail only on arguments that are invalid, and these are
// not: their results carry nothing to act on.
int StartDetachedThread(std::size_t stackSize, void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  (void)pthread_attr_init(&attr);
  (void)pthread_attr_setstacksize(&attr, stackSize);
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run, arg);
  (void)pthread_attr_destroy(&attr);
  return rc;
}

Service::Service(std::string version, ThreadStarter startThread)
    : startThread_(std::move(startThread)),
      version_(std::move(version)),
      forwarder_(inform::Forwarder::Deps{
          .config = config::Get,
          .client = &platform::http::Default(),
          .executor = platform::asio::ProcessContext().get_executor(),
          .monotonic = std::chrono::steady_clock::now,
          .wall = std::chrono::system_clock::now,
          .counters = &counters_,
      }),
      keeper_(subscriber::Deps{
          .config = config::Get,
          .port = config::GetPort,
          .age = listener::GetAge,
          .resolve = subscriber::ResolveHost,
          // The resolver hands over numeric addresses only, so every one is
          // taken; the count Set returns says nothing new.
          .onResolved = [this](std::vector<std::string> addresses) { senders_.Set(addresses); },
          .client = &platform::http::Default(),
          .stopping = [this] { return stopping(); },
          .counters = &counters_,
      }),
      waiter_(config::Get().ShutdownController) {}

listener::Deps Service::listenerDeps() {
  listener::Deps s;
  s.inform = [this](bool tdd, std::function<void()> done) {
    forwarder_.Inform(tdd, [this, done = std::move(done)](bool sent) {
      counters_.CountReceived(sent ? metrics::Received::Forwarded : metrics::Received::HeldBack);
      done();
    });
  };
  s.touch = [this] {
    listener::Touch();
    counters_.NoteStatusMessage();
  };
  s.updateTdd = [this](bool tdd) { metrics_.UpdateTDD(tdd); };
  s.metric = [this] { return metrics_.Get(); };
  s.senderAllowed = [this](const boost::asio::ip::address& peer) { return senders_.Allowed(peer); };
  s.counters = &counters_;
  // Read once: the configuration does not change while the process runs.
  if (config::PrometheusOn(config::Get().File)) {
    s.exposition = [this] {
      return metrics::Render(metrics::Sources{
          .counters = &counters_,
          .age = listener::GetAge,
          .tdd = [this] { return metrics_.Get(); },
          .version = version_,
      });
    };
  }
  return s;
}

bool Service::stopping() const {
  if (stopping_.load()) return true;
  // The stop signals are blocked in every thread and taken by the main
  // thread alone; one that came while the main thread was still busy with
  // start-up (the first subscription attempt) waits here until then.
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void Service::AllowPublisher() { keeper_.AnnouncePublisher(); }

bool Service::StartListener(std::uint32_t port, std::function<void()> serving) {
  listenerPort_ = port;
  serving_ = std::move(serving);
  const int rc = startThread_(kListenerStack, &Service::listenerThread, this);
  if (rc == 0) return true;
  logging::Logf(Level::Error, "cannot start the listener thread: {}",
                std::generic_category().message(rc));
  listenerEnded();  // nothing to wait for at a stop
  return false;
}

void* Service::listenerThread(void* self) {
  static_cast<Service*>(self)->runListener();
  return nullptr;
}

void Service::runListener() {
  listener::Start(listenerPort_, listenerDeps(), serving_);
  listenerEnded();
}

void Service::listenerEnded() {
  {
    std::lock_guard lock(listenerMutex_);
    listenerEnded_ = true;
  }
  listenerCv_.notify_all();
}

void Service::StartStatusReports(std::function<std::string(std::string_view)> send) {
  const config::Config cfg = config::Get();
  status_.emplace(StatusReporter::Deps{.send = std::move(send), .counters = &counters_});
  status_->Start(platform::asio::ProcessContext().get_executor(),
                 StartStatus(cfg.File.Rest.Host, std::to_string(listenerPort_),
                             cfg.File.MucComm.Host, cfg.File.MucComm.Port));
}

void Service::StartSubscription() { subscriber::SubscriptionController(keeper_, waiter_); }

// The listener stops accepting, closes idle connections and lets every
// request in progress finish, its forward included. A forward is bounded by
// the PUT's bound, so the whole stop is given that bound and one second
// more; whatever has not finished by then is cut when the process ends.
std::chrono::steady_clock::time_point Service::StopGracefully(const config::Config& cfg) {
  stopping_ = true;
  const auto deadline =
      std::chrono::steady_clock::now() + inform::SendBound(cfg) + std::chrono::seconds(1);
  // A send waits until the receiver takes it; the watchdog may be busy with a
  // subscription attempt, so neither send may hold up the other or the bound.
  std::thread([stop = cfg.ShutdownController] { stop->Send(0); }).detach();
  std::thread([stop = cfg.Shutdown] { stop->Send(0); }).detach();
  // Whether the listener finished in time or not, the process ends next.
  std::unique_lock lock(listenerMutex_);
  if (listenerCv_.wait_until(lock, deadline, [this] { return listenerEnded_; })) return deadline;
  lock.unlock();
  // Publishers still wait for their answers: values that were being sent or
  // waited behind a send that outlasted the bound.
  if (const std::size_t left = forwarder_.Unfinished(); left > 0) {
    logging::Logf(Level::Warning, "Shutting down with {} status values not forwarded to IT", left);
  }
  // The server's own end lines would come only once the last request had
  // finished; the stop is over all the same.
  logging::Log(Level::Debug, "http server stopped http: Server closed");
  logging::Log(Level::Debug, "<nil>");
  return deadline;
}

}  // namespace lumivane::app
