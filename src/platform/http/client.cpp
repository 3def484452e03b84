// The client on Boost.Beast's and Boost.Asio's event loop.
//
// One strand owns everything: the pool (pool.h), the bounds (bounds.h) and
// each request in flight (a session, session.cpp), so nothing here takes a
// lock.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <string>
#include <utility>

#include "platform/http/http_client.h"
#include "platform/http/session.h"

namespace lumivane::platform::http {

namespace asio = boost::asio;

Core::Core(asio::any_io_executor ex, ClientOptions o)
    : strand(asio::make_strand(std::move(ex))),
      options(std::move(o)),
      pool(std::make_shared<Pool>(
          strand, Pool::Limits{options.maxIdlePerHost, options.maxIdle, options.idleTimeout})),
      resolver(strand, dns::ResolverOptions{options.nameServersForTest}),
      bounds(std::make_shared<BoundSet>(strand)) {
  if (options.secureAtStart) {
    std::string ignored;
    TlsContext(ignored);
  }
}

SecureContext* Core::TlsContext(std::string& error) {
  if (!tls) {
    kit = LoadedSecureKit(error);
    if (kit != nullptr) tls = kit->NewContext(error);
  }
  return tls.get();
}

namespace {

class BeastClient final : public Client {
 public:
  BeastClient(asio::any_io_executor ex, ClientOptions options)
      : core_(std::make_shared<Core>(std::move(ex), std::move(options))) {}

  ~BeastClient() override {
    asio::post(core_->strand, [core = core_] { core->pool->CloseAll(); });
  }

  void Send(Request request, Handler done) override {
    Session::Run(core_, std::move(request), std::move(done));
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Client> NewClient(boost::asio::any_io_executor executor, ClientOptions options) {
  return std::make_unique<BeastClient>(std::move(executor), std::move(options));
}

}  // namespace lumivane::platform::http
