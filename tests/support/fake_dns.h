// A name server on UDP for the resolver's tests: it answers A queries for
// the names it is told, leaves the names it is told to drop without an answer
// (a name server that hangs), and calls every other name unknown (NXDOMAIN).
// AAAA queries for a known name get an answer without records. Plain POSIX
// sockets, one thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace lumivane::testsupport {

class FakeDnsServer {
 public:
  // Listens on `address`:`port` (0: a free port).
  explicit FakeDnsServer(const std::string& address = "127.0.0.1", int port = 0);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  // From now on `name` has the IPv4 address `ipv4`.
  void Answer(const std::string& name, const std::string& ipv4);
  // From now on queries for `name` go unanswered.
  void Drop(const std::string& name);
  // Queries received for `name` so far, and in all.
  int Queries(const std::string& name) const;
  int Queries() const;
  // "address:port", as a resolver's list of servers takes it.
  std::string Servers() const;

 private:
  void serve();

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string address_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;  // name -> IPv4; "" drops it
  std::map<std::string, int> queries_;
  int total_ = 0;
  std::thread thread_;
};

}  // namespace lumivane::testsupport
