// The senders whose status messages the listener accepts: the addresses the
// publisher's host name resolved to most recently. Anyone else could
// otherwise flip the switch on the information system.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <string>
#include <vector>

namespace lumivane::listener {

// An IPv4-mapped IPv6 address as its IPv4 form, so that a dual-stack socket's
// peers compare equal to resolved IPv4 addresses.
boost::asio::ip::address Normalise(const boost::asio::ip::address& address);

class SenderList {
 public:
  // Replaces the list; texts that are no IP address are skipped. Returns the
  // number of addresses taken.
  std::size_t Set(const std::vector<std::string>& addresses);
  // False for everyone until the first Set.
  bool Allowed(const boost::asio::ip::address& peer) const;

 private:
  mutable std::mutex mu_;
  std::vector<boost::asio::ip::address> allowed_;
};

}  // namespace lumivane::listener
