// Loopback peers for the https tests: a test CA and certificates made for
// the run, and a listener that hands each accepted connection to a thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace lumivane::platform::http::testpeers {

using testsupport::TempDir;

// A CA, a server certificate it signed for localhost, qelo.test and
// 127.0.0.1, and a self-signed certificate for the same names.
class Pki {
 public:
  Pki() {
    const std::string d = dir_.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    dir_.Write("san.cnf", "subjectAltName=DNS:localhost,DNS:qelo.test,IP:127.0.0.1\n");
    const std::string script =
        "cd " + d + " && openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -subj /CN=lumivane-test-ca -days 2"
        " && openssl req" +
        ec +
        " -keyout leaf.key -out leaf.csr -subj /CN=localhost"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out leaf.pem -days 2 -extfile san.cnf"
        " && openssl req -x509" +
        ec +
        " -keyout self.key -out self.pem -subj /CN=localhost"
        " -days 2 -addext subjectAltName=DNS:localhost,DNS:qelo.test,IP:127.0.0.1";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

inline int listenLoopback(int& port, const char* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts connections on loopback and hands each to `serve` on a thread of
// its own; stops on destruction.
class Peer {
 public:
  explicit Peer(std::function<void(int)> serve, const char* address = "127.0.0.1")
      : serve_(std::move(serve)) {
    listen_ = listenLoopback(port_, address);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve_(fd); });
      }
    });
  }
  ~Peer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Trusts the test CA for the life of the object, through SSL_CERT_FILE.
class TrustedCa {
 public:
  explicit TrustedCa(const Pki& pki) {
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old != nullptr) saved_ = old;
    ::setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
  }
  ~TrustedCa() {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace lumivane::platform::http::testpeers
