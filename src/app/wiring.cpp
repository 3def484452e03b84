#include "app/wiring.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "listener/error_lines.h"
#include "listener/listener.h"
#include "logging/logger.h"
#include "metrics/exposition.h"
#include "platform/asio/runner.h"
#include "platform/text/ascii.h"
#include "types/sensor_data.h"

namespace lumivane::app {

namespace {

using logging::Level;

// What one level of nesting costs the decoder's parser, with room for the
// sanitizers' larger frames, and what the rest of the listener's work needs.
constexpr std::size_t kStackPerLevel = 6 * 1024;
constexpr std::size_t kStackBase = 4 * 1024 * 1024;

// The event loop's thread decodes status messages, and the decoder's parser
// recurses once per level of nesting: its stack is sized for the deepest
// message the decoder accepts (the pages are only reserved).
std::size_t loopStackSize() {
  return types::SensorDataDecoder::kMaxDepth * kStackPerLevel + kStackBase;
}

// The forwarder reads the configuration at every decision. The record is
// complete before the service is built and never changes after, so one
// shared copy serves every decision.
std::function<std::shared_ptr<const config::Config>()> sharedConfig() {
  return [record = std::make_shared<const config::Config>(config::Get())] { return record; };
}

// Every send reads its proxy from the environment as the process got it.
// An https URL for the information system has TLS made ready now, at start,
// rather than on the event loop at the first PUT.
std::unique_ptr<platform::http::Client> newClient(boost::asio::io_context& context,
                                                  const config::Config& cfg) {
  platform::http::ClientOptions options;
  options.proxies = platform::http::ProxyEnv::FromEnvironment();
  const std::string_view url = cfg.File.Qelo.Url;
  options.secureAtStart = platform::EqualAsciiCase(url.substr(0, 6), "https:");
  return platform::http::NewClient(context.get_executor(), std::move(options));
}

void beat(boost::asio::steady_timer& timer, std::function<void()> send,
          std::chrono::microseconds period) {
  timer.expires_after(period);
  timer.async_wait([&timer, send = std::move(send), period](const boost::system::error_code& ec) {
    if (ec) return;
    send();
    beat(timer, send, period);
  });
}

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

Service::Service(boost::asio::io_context& context, std::string version, ThreadStarter startThread)
    : context_(context),
      startThread_(std::move(startThread)),
      version_(std::move(version)),
      client_(newClient(context, config::Get())),
      resolver_(context.get_executor()),
      forwarder_(inform::Forwarder::Deps{
          .config = sharedConfig(),
          .client = client_.get(),
          .executor = context.get_executor(),
          .monotonic = std::chrono::steady_clock::now,
          .wall = std::chrono::system_clock::now,
          .counters = &counters_,
      }),
      keeper_(subscriber::Deps{
          .config = config::Get,
          .port = config::GetPort,
          .age = listener::GetAge,
          .resolve =
              [this](const std::string& host, std::chrono::nanoseconds bound,
                     std::function<void(std::vector<std::string>)> done) {
                const auto deadline =
                    platform::dns::Clock::now() +
                    std::chrono::duration_cast<platform::dns::Clock::duration>(bound);
                resolver_.Resolve(host, deadline,
                                  [done = std::move(done)](platform::dns::Answer a) {
                                    std::vector<std::string> addresses;
                                    for (const auto& address : a.addresses)
                                      addresses.push_back(address.to_string());
                                    done(std::move(addresses));
                                  });
              },
          // The resolver hands over numeric addresses only, so every one is
          // taken; the count Set returns says nothing new.
          .onResolved = [this](std::vector<std::string> addresses) { senders_.Set(addresses); },
          .client = client_.get(),
          .stopping = [this] { return stop_.Begun(); },
          .counters = &counters_,
      }),
      server_(context, listener::ServerOptions{}, listenerDeps()) {}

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
  s.updateTDD = [this](bool tdd) { metrics_.UpdateTDD(tdd); };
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

void Service::AllowPublisher() { keeper_.AnnouncePublisher(); }

bool Service::StartListener(std::uint32_t port, std::function<void()> serving) {
  listenerPort_ = port;
  serving_ = std::move(serving);
  const int rc = startThread_(loopStackSize(), &Service::loopThread, this);
  if (rc == 0) return true;
  logging::Logf(Level::Error, "cannot start the listener thread: {}",
                std::generic_category().message(rc));
  return false;
}

void* Service::loopThread(void* self) {
  auto& service = *static_cast<Service*>(self);
  listener::Start(service.server_, config::Get().File.Rest.Host, service.listenerPort_,
                  service.serving_);
  // The subscription keeper and the forwarder send on this event loop, also
  // when the socket never opened or serving has ended early: it turns until
  // the stop's drain is over, which without a stop is the life of the
  // process.
  auto work = boost::asio::make_work_guard(service.context_);
  platform::asio::RunUntil(
      service.context_, [&service] { return service.stop_.Ended(); },
      [](std::string_view what) {
        listener::ToStandardError(fmt::format("listener: unexpected failure: {}", what));
      });
  return nullptr;
}

void Service::StartStatusReports(std::function<std::string(std::string_view)> send) {
  const config::Config cfg = config::Get();
  status_.emplace(StatusReporter::Deps{.send = std::move(send), .counters = &counters_});
  status_->Start(context_.get_executor(),
                 StartStatus(cfg.File.Rest.Host, std::to_string(listenerPort_),
                             cfg.File.MucComm.Host, cfg.File.MucComm.Port));
}

void Service::StartHeartbeats(std::function<void()> send, std::chrono::microseconds period) {
  heartbeat_.emplace(context_);
  beat(*heartbeat_, std::move(send), period);
}

void Service::StartSubscription() { subscriber::SubscriptionController(keeper_, waiter_); }

std::chrono::nanoseconds Service::StopBound(const config::Config& cfg) {
  return inform::SendBound(cfg) + std::chrono::seconds(1);
}

// The keeper learnt of the stop when the signal was taken (StopBegun) and
// starts no attempt from then on. The forwarder needs no word: the listener's
// stop waits for each request in progress, and so for the forward it started.
// The heartbeats go on until the drain is over: the stop may take its bound.
void Service::Stop(std::function<void()> done) {
  boost::asio::post(context_, [this, done = std::move(done)]() mutable {
    if (status_) status_->Stop();
    (void)stop_.On(StopEvent::DrainStarted);
    listener::Stop(
        server_, [this] { return stop_.On(StopEvent::DrainEnded); }, std::move(done));
  });
}

void Service::StopCut() {
  // The listener has claimed the stop's end lines: it logs them.
  if (!stop_.On(StopEvent::BoundPassed)) return;
  reportUnforwarded();
  // The listener's own end lines would come only once the last request had
  // finished; the stop is over all the same.
  logging::Log(Level::Debug, "http server stopped http: Server closed");
  logging::Log(Level::Debug, "<nil>");
}

// The listener's own end lines appear only if it reaches them before the
// exit; the count is owed either way.
void Service::StopAbandoned() { reportUnforwarded(); }

// Publishers still wait for their answers: values that were being sent or
// waited behind a send that was cut short.
void Service::reportUnforwarded() {
  if (const std::size_t left = forwarder_.Unfinished(); left > 0) {
    logging::Logf(Level::Warning, "Shutting down with {} status values not forwarded to IT", left);
  }
}

}  // namespace lumivane::app
