#include "listener/server.h"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <vector>

#include "listener/connection.h"
#include "listener/error_lines.h"
#include "listener/memory_stream.h"
#include "listener/sender_check.h"
#include "listener/server_core.h"
#include "platform/asio/runner.h"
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
      routes(RestServer(static_cast<bool>(this->deps.exposition))),
      live(std::move(connectionLeft)) {
  if (!options.errorLog) options.errorLog = ToStandardError;
}

}  // namespace detail

Server::Server(asio::io_context& context, ServerOptions options, Deps deps)
    : ioc_(context),
      core_(std::make_unique<detail::ServerCore>(std::move(options), std::move(deps),
                                                 [this] { checkEnded(); })) {}

Server::~Server() = default;

std::string Server::Open(const std::string& host, std::uint32_t port) {
  if (phase_ == Phase::Ended) return kServerClosed;
  if (phase_ != Phase::Fresh) return "server already opened";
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
  phase_ = Phase::Open;
  return {};
}

void Server::Serve(std::function<void(std::string)> ended) {
  if (phase_ != Phase::Open) {
    std::string why = phase_ == Phase::Ended ? kServerClosed : "server not open";
    asio::post(ioc_, [ended = std::move(ended), why = std::move(why)] { ended(why); });
    return;
  }
  phase_ = Phase::Serving;
  ended_ = std::move(ended);
  accept();
}

void Server::ShutdownThen(std::function<void(std::string, std::string)> done) {
  if (phase_ == Phase::Fresh || phase_ == Phase::Ended) {
    phase_ = Phase::Ended;
    asio::post(ioc_, [done = std::move(done)] { done({}, {}); });
    return;
  }
  shutdownDone_ = std::move(done);
  beginShutdown();
}

void Server::beginShutdown() {
  core_->stopping = true;
  if (acceptor_.is_open()) {
    error_code ec;
    acceptor_.close(ec);
    if (ec) shutdownError_ = ec.message();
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
  if (phase_ == Phase::Open || phase_ == Phase::Serving) phase_ = Phase::Closing;
  checkEnded();
}

void Server::checkEnded() {
  if (phase_ != Phase::Closing || !core_->live.Empty()) return;
  phase_ = Phase::Ended;
  std::string reason = endReason_.empty() ? kServerClosed : endReason_;
  // Posted: whoever ended serving returns first.
  if (shutdownDone_) {
    asio::post(ioc_, [done = std::move(shutdownDone_), reason = std::move(reason),
                      error = shutdownError_] { done(reason, error); });
  } else if (ended_) {
    asio::post(ioc_, [ended = std::move(ended_), reason = std::move(reason)] { ended(reason); });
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
  // The loop outlives the connection whatever escapes a handler.
  const auto escaped = [this](std::string_view what) {
    core_->Failure(fmt::format("listener: unexpected failure: {}", what));
  };
  platform::asio::RunUntil(
      ioc, [&gone] { return gone; }, escaped);
  work.reset();
  platform::asio::RunUntil(
      ioc, [] { return false; }, escaped);
  return output;
}

}  // namespace lumivane::listener
