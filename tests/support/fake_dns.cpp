/*
 * Answers DNS queries over UDP from a table that tests can change while it runs. The constructor
 * binds the socket and starts a thread; that thread waits for a datagram, reads its question,
 * counts it, looks the name up and sends a reply built by hand. The table and the counters are
 * shared with the calling threads under one mutex. A pipe ends the thread: the destructor writes
 * to it, joins, and only then closes the descriptors.
 */
#include "support/fake_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace lumivane::testsupport {

namespace {

constexpr std::uint16_t kTypeA = 1;

// DNS numbers are big-endian: the bytes 0x01 0x02 read as 0x0102.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// The question's name in lower case and the offset just past its type and
// class; false when the datagram is no query we can read.
bool question(const std::uint8_t* q, std::size_t n, std::string& name, std::size_t& end) {
  // The question starts right after the 12-byte header.
  std::size_t at = 12;
  name.clear();
  while (at < n && q[at] != 0) {
    const std::size_t len = q[at++];
    // A label has at most 63 bytes; larger values include compression pointers, which are not
    // followed here.
    if (len > 63 || at + len > n) return false;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + i])));
    }
    at += len;
  }
  end = at + 5;  // the root label, type, class
  return end <= n;
}

}  // namespace

FakeDnsServer::FakeDnsServer(const std::string& address, int port) : address_(address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    if (fd_ >= 0) ::close(fd_);
    // The destructor does not run when a constructor throws, so the socket is closed by hand
    // first.
    throw std::runtime_error("fake name server cannot listen on " + address);
  }
  // With port 0 the kernel picks the port; this reads back which one.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since serve() uses the socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  (void)::write(stop_[1], "x", 1);
  // Closing before the join would leave serve() polling descriptors that are closed or already
  // reused.
  thread_.join();
  ::close(fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void FakeDnsServer::Answer(const std::string& name, const std::string& ipv4) {
  std::lock_guard lock(mu_);
  // Stored as given, while serve() looks names up in lower case and without a trailing dot, so
  // pass them in that form.
  answers_[name] = ipv4;
}

void FakeDnsServer::Drop(const std::string& name) {
  std::lock_guard lock(mu_);
  answers_[name] = "";
}

int FakeDnsServer::Queries(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = queries_.find(name);
  return it == queries_.end() ? 0 : it->second;
}

int FakeDnsServer::Queries() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::string FakeDnsServer::Servers() const { return address_ + ":" + std::to_string(port_); }

void FakeDnsServer::serve() {
  std::uint8_t q[1500];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so queries still waiting do not delay the stop.
    if (fds[1].revents != 0) return;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    std::string name;
    std::size_t end = 0;
    // The length test comes first and also catches -1 from a failed receive, before the cast to an
    // unsigned size.
    if (n < 12 || !question(q, static_cast<std::size_t>(n), name, end)) continue;
    const std::uint16_t type = read16(q + end - 4);
    std::string address;
    bool known = false;
    {
      std::lock_guard lock(mu_);
      // Counted before the drop check, so a resolver's retries for a dropped name show up in
      // Queries().
      ++queries_[name];
      ++total_;
      const auto it = answers_.find(name);
      if (it != answers_.end()) {
        if (it->second.empty()) continue;  // dropped: no answer at all
        known = true;
        address = it->second;
      }
    }
    const bool withRecord = known && type == kTypeA;
    std::vector<std::uint8_t> out(q, q + 2);                           // the query's id
    // A known name gives 0x8180, an unknown one 0x8183, where 3 is NXDOMAIN.
    put16(out, static_cast<std::uint16_t>(0x8180 | (known ? 0 : 3)));  // answer, recursion, rcode
    put16(out, 1);
    put16(out, withRecord ? 1 : 0);
    put16(out, 0);
    put16(out, 0);
    // Copied back byte for byte, so the client sees its own spelling.
    out.insert(out.end(), q + 12, q + end);
    if (withRecord) {
      // A compression pointer: the two top bits mark it, and the rest is offset 12, where the
      // copied question begins.
      put16(out, 0xc00c);  // the name, as the question gave it
      put16(out, kTypeA);
      put16(out, 1);  // IN
      put16(out, 0);
      put16(out, 60);  // TTL
      put16(out, 4);
      in_addr a{};
      ::inet_pton(AF_INET, address.c_str(), &a);
      // inet_pton already stores the address in network order, so its bytes go out unchanged.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
      out.insert(out.end(), b, b + 4);
    }
    (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace lumivane::testsupport
