#include "listener/server.h"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <vector>

#include "listener/connection.h"
#include "listener/error_lines.h"
#include "listener/memory_stream.h"
#include "listener/sender_check.h"
#include "listener/server_core.h"
#include "platform/net/host.h"

namespace lumivane::listener {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kServerClosed = "http: Server closed";

// Accept failures that pass: the process or the system is short of
// something for a moment, or a client gave up while queued. EPROTO is a
// connection that failed in the kernel before it was taken, and EPERM one
// that a firewall rule refused; both concern that one client, so accepting
// goes on.
bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM || ec.value() == EINTR || ec == asio::error::would_block;
}

// The endpoints to listen on, in the order they are tried: for an empty
// host every local address (dual-stack where the host has IPv6), a literal
// address as it is, else the addresses `name` resolves to, IPv4 first.
std::vector<tcp::endpoint> listenEndpoints(asio::io_context& ioc, const std::string& name,
                                           std::uint16_t port, error_code& ec) {
  std::vector<tcp::endpoint> endpoints;
  if (name.empty()) {
    endpoints.emplace_back(asio::ip::address_v6::any(), port);
    endpoints.emplace_back(asio::ip::address_v4::any(), port);
    return endpoints;
  }
  const auto literal = asio::ip::make_address(name, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
    return endpoints;
  }
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(
      name, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return endpoints;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) endpoints.push_back(r.endpoint());
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v6()) endpoints.push_back(r.endpoint());
  }
  return endpoints;
}

// Opens `acceptor` on the first endpoint that binds and listens. After a
// failed bind only the unspecified addresses (`fallBack`) go on to the next:
// a host without IPv6.
error_code listenOnFirst(tcp::acceptor& acceptor, const std::vector<tcp::endpoint>& endpoints,
                         bool fallBack) {
  error_code ec;
  for (const auto& endpoint : endpoints) {
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    error_code ignored;
    acceptor.close(ignored);
    if (!fallBack) break;
  }
  return ec;
}

}  // namespace

namespace detail {

ServerCore::ServerCore(ServerOptions o, Deps s, std::function<void()> connectionLeft)
    : options(std::move(o)),
      deps(std::move(s)),
      routes(restServer(static_cast<bool>(this->deps.exposition))),
      live(std::move(connectionLeft)) {
  if (!options.errorLog) options.errorLog = ToStandardError;
}

}  // namespace detail

Server::Server(ServerOptions options, Deps deps)
    : own_(std::make_unique<asio::io_context>(1)),
      ioc_(*own_),
      core_(std::make_unique<detail::ServerCore>(std::move(options), std::move(deps),
                                                 [this] { untracked(); })) {}

Server::Server(asio::io_context& context, ServerOptions options, Deps deps)
    : ioc_(context),
      core_(std::make_unique<detail::ServerCore>(std::move(options), std::move(deps),
                                                 [this] { untracked(); })) {}

Server::~Server() = default;

std::string Server::Open(const std::string& host, std::uint32_t port) {
  std::lock_guard lock(mu_);
  if (shutdownAsked_) {
    state_ = State::Ended;
    return kServerClosed;
  }
  if (state_ != State::Fresh) return "server already opened";
  const std::string address = fmt::format("{}:{}", host, port);
  if (port > 65535) return fmt::format("listen on {}: port out of range", address);

  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  error_code ec;
  const auto endpoints = listenEndpoints(ioc_, name, static_cast<std::uint16_t>(port), ec);
  if (ec) return fmt::format("listen on {}: {}", address, ec.message());
  if (endpoints.empty()) return fmt::format("listen on {}: no address", address);
  ec = listenOnFirst(acceptor_, endpoints, name.empty());
  if (ec) return fmt::format("listen on {}: {}", address, ec.message());
  port_ = acceptor_.local_endpoint(ec).port();
  state_ = State::Open;
  return {};
}

std::string Server::Run() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Open) return state_ == State::Ended ? kServerClosed : "server not open";
    state_ = State::Running;
  }
  // Forwards finishing on other threads post back here, so the loop must
  // not run out of work while a connection waits for one.
  auto work = asio::make_work_guard(ioc_);
  accept();
  while (!ended_) {
    try {
      ioc_.run_one();
    } catch (const std::exception& e) {
      // Completion handlers catch what they call; this is the last guard.
      core_->Failure(fmt::format("listener: unexpected failure: {}", e.what()));
    }
  }
  return endReason_.empty() ? kServerClosed : endReason_;
}

std::string Server::Shutdown() {
  std::unique_lock lock(mu_);
  shutdownAsked_ = true;
  if (state_ == State::Fresh || state_ == State::Ended) return {};
  asio::post(ioc_, [this] { beginShutdown(); });
  cv_.wait(lock, [this] { return state_ == State::Ended; });
  return shutdownError_;
}

void Server::ShutdownThen(std::function<void(std::string)> done) {
  {
    std::lock_guard lock(mu_);
    shutdownAsked_ = true;
    if (state_ == State::Fresh || state_ == State::Ended) {
      asio::post(ioc_, [done = std::move(done)] { done({}); });
      return;
    }
  }
  onEnded_ = std::move(done);
  beginShutdown();
}

void Server::beginShutdown() {
  core_->stopping = true;
  error_code ec;
  if (acceptor_.is_open()) {
    acceptor_.close(ec);
    if (ec) {
      std::lock_guard lock(mu_);
      shutdownError_ = ec.message();
    }
  }
  endAccepting(kServerClosed);
  core_->live.ShutdownAll();
  checkEnded();
}

void Server::endAccepting(std::string reason) {
  if (endReason_.empty()) endReason_ = std::move(reason);
  error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  acceptEnded_ = true;
  checkEnded();
}

void Server::untracked() {
  if (acceptEnded_) checkEnded();
}

void Server::checkEnded() {
  if (ended_ || !acceptEnded_ || !core_->live.Empty()) return;
  ended_ = true;
  std::string error;
  {
    std::lock_guard lock(mu_);
    state_ = State::Ended;
    error = shutdownError_;
  }
  cv_.notify_all();
  // Posted: Run returns first, after the handler that ended serving.
  if (onEnded_) {
    asio::post(ioc_, [done = std::move(onEnded_), error = std::move(error)] { done(error); });
  }
}

void Server::accept() {
  acceptor_.async_accept(
      ioc_, [this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::onAccept(const error_code& ec, tcp::socket socket) {
  if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!transientAcceptError(ec)) {
      core_->Failure(fmt::format("listener: accept failed: {}", ec.message()));
      return endAccepting(ec.message());
    }
    retryDelay_ = retryDelay_.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
    core_->Failure(fmt::format("listener: accept failed: {}; retrying in {}ms", ec.message(),
                               retryDelay_.count()));
    retry_.expires_after(retryDelay_);
    retry_.async_wait([this](const error_code& e) {
      if (!e && acceptor_.is_open()) accept();
    });
    return;
  }
  retryDelay_ = std::chrono::milliseconds(0);
  error_code rec;
  const auto peer = socket.remote_endpoint(rec);
  if (!rec) {
    socket.set_option(tcp::no_delay(true), rec);
    const auto address = Normalise(peer.address());
    std::string peerText =
        platform::net::HostPort(address.to_string(), std::to_string(peer.port()));
    std::make_shared<detail::Connection<tcp::socket>>(std::move(socket), address,
                                                      std::move(peerText), *core_, &core_->live)
        ->Start();
  }
  accept();
}

std::string Server::ServeBytes(std::string_view raw, const asio::ip::address& peer) {
  using Connection = detail::Connection<detail::MemoryStream>;
  asio::io_context ioc{1};
  // A forward may end on another thread after the connection has closed;
  // its completion still comes back to this loop. So the loop runs until
  // the connection itself is gone, whoever lets go of it last, and then
  // until no answer is outstanding; only then may this frame, and the loop
  // in it, end.
  std::string output;
  bool gone = false;
  auto work = asio::make_work_guard(ioc);
  const auto release = [&ioc, &output, &gone](Connection* c) {
    output = c->Transport().Output();
    delete c;
    asio::post(ioc, [&gone] { gone = true; });
  };
  {
    // Nobody waits for this connection in the server's live set.
    std::shared_ptr<Connection> connection(
        new Connection(detail::MemoryStream(ioc.get_executor(), raw), peer, peer.to_string(),
                       *core_, nullptr),
        release);
    connection->Start();
  }
  const auto step = [this, &ioc] {
    try {
      return ioc.run_one() > 0;
    } catch (const std::exception& e) {
      // As in Run: the last guard, so that the loop outlives the connection.
      core_->Failure(fmt::format("listener: unexpected failure: {}", e.what()));
      return true;
    }
  };
  while (!gone) step();
  work.reset();
  while (step()) {
  }
  return output;
}

}  // namespace lumivane::listener
