/*
 * Both the stored senders and the peer pass through Normalise, so Allowed can use plain equality.
 */
#include "listener/sender_check.h"

#include <algorithm>

namespace lumivane::listener {

boost::asio::ip::address Normalise(const boost::asio::ip::address& address) {
  // The order matters: to_v6 throws on an IPv4 address.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::size_t SenderList::Set(const std::vector<std::string>& addresses) {
  std::vector<boost::asio::ip::address> parsed;
  for (const auto& text : addresses) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(text, ec);
    if (!ec) parsed.push_back(Normalise(a));
  }
  // Counted before the move below empties the vector.
  const std::size_t n = parsed.size();
  // Parsing needs no lock; Allowed sees the old list or the new one, never a mix.
  std::lock_guard lock(mu_);
  allowed_ = std::move(parsed);
  return n;
}

bool SenderList::Allowed(const boost::asio::ip::address& peer) const {
  const auto p = Normalise(peer);
  std::lock_guard lock(mu_);
  return std::find(allowed_.begin(), allowed_.end(), p) != allowed_.end();
}

}  // namespace lumivane::listener
