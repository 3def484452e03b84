// https against loopback peers: a test CA made for the run and trusted
// through SSL_CERT_FILE, a TLS peer that speaks HTTP/1.1, nghttpd for h2, a
// peer with a certificate nobody vouches for, one that never completes its
// handshake, and a proxy that tunnels CONNECT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "platform/http/http_client.h"
#include "support/io_thread.h"
#include "support/support.h"

namespace lumivane::platform::http {
namespace {

using namespace std::chrono_literals;
using testpeers::Peer;
using testpeers::Pki;
using testsupport::TempDir;

// The body of each request made through Https::put. It is 15 bytes long, and the tests expect its
// size as the Content-Length.
const std::string kBody = R"({"switch":true})";

// A TLS peer that answers every request 200 without a body over HTTP/1.1,
// and records each request's head and body.
class TlsPeer {
 public:
  TlsPeer(const std::string& cert, const std::string& key, const char* address = "127.0.0.1") {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    // Whatever the client offers, this peer speaks HTTP/1.1.
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*,
           unsigned int, void*) {
          // OpenSSL keeps the pointer and copies nothing at this point, so the name must outlive
          // the callback; hence static. The length of 8 leaves out the terminating null.
          static const unsigned char kH1[] = "http/1.1";
          *out = kH1;
          *outlen = 8;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    // Made last, because its handler calls serve, which needs the finished ctx_.
    peer_ = std::make_unique<Peer>([this](int fd) { serve(fd); }, address);
  }
  ~TlsPeer() {
    // The peer goes before the context, since its handler creates SSL objects from ctx_.
    peer_.reset();
    SSL_CTX_free(ctx_);
  }
  int port() const { return peer_->port(); }
  // Returns a copy made under the lock, so a test can inspect it while serve goes on appending.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Handshakes() { return handshakes_.load(); }

 private:
  // Handles one connection. Bytes gather in one buffer until a head and its body are complete; the
  // request is then recorded, cut from the buffer and answered. The buffer is searched again
  // before the next read, so a kept connection can carry several requests, even if two arrive
  // together.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // Counted only after a successful handshake and once per connection, which lets a test tell
      // a reused connection from a new one.
      ++handshakes_;
      std::string in;
      char buf[4096];
      for (;;) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto cl = in.find("Content-Length: ");
          // A missing field gives npos, which is never below end, so the length becomes 0. The
          // same comparison ignores a match inside the body. The 16 skips "Content-Length: " up to
          // the digits.
          const std::size_t length = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
          // The 4 is the blank line's "\r\n\r\n". With end at 100 and a body of 15, the request is
          // complete at 119 bytes; until then control falls through to the read.
          if (in.size() >= end + 4 + length) {
            {
              // Recorded before the answer is written, so a test that holds its response will find
              // the request in Requests(). The lock is released before the write, which may block.
              std::lock_guard lock(mu_);
              requests_.push_back(in.substr(0, end + 4 + length));
            }
            in.erase(0, end + 4 + length);
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
            continue;
          }
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
    }
    // SSL_free does not close a descriptor given by SSL_set_fd, so fd still belongs to the caller.
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<Peer> peer_;
  // Guards requests_, which the handler writes and the test reads. handshakes_ is atomic and needs
  // no lock.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> handshakes_{0};
};

// Relays bytes both ways between two sockets until either side closes.
void relay(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    // Ten seconds without traffic also end the relay, so a forgotten tunnel cannot hold up the
    // handler for good.
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error goes on to recv as well: it hands over what is still buffered, then
      // returns 0 or less and ends the relay.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // p[1 - i] is the opposite socket: what comes from index 0 goes to 1 and the reverse. A
      // short send counts as a failure, because the remaining bytes would be lost from the stream.
      if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

// A proxy that takes CONNECT for any host and tunnels to 127.0.0.1 at the
// port asked for; records each CONNECT head.
class ConnectProxy {
 public:
  ConnectProxy()
      : peer_([this](int fd) {
          std::string head;
          char c;
          // Read one byte at a time so that nothing behind the blank line is consumed; those bytes
          // belong to the tunnel and must reach relay.
          while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) {
            head += c;
          }
          {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
          }
          // The search starts at the first space, behind the method. In "CONNECT qelo.test:4433
          // HTTP/1.1" it finds the colon before 4433, and atoi stops at the space that follows.
          // The host name is not used.
          const auto colon = head.find(':', head.find(' '));
          const int port = std::atoi(head.c_str() + colon + 1);
          const int up = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<std::uint16_t>(port));
          if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // Sent only once the onward connection stands, as the client takes a 200 as leave to
            // start its TLS handshake.
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
            relay(fd, up);
          }
          ::close(up);
        }) {}
  int port() const { return peer_.port(); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> heads_;
  // Declared last, so it is built after the mutex and the list its handler uses, and destroyed
  // before them.
  Peer peer_;
};

// Gives each test its certificates, an I/O thread and a trust store that points to the test CA.
// The environment variable is process-wide, so SetUp saves the earlier value and TearDown puts it
// back.
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peers write with OpenSSL on plain descriptors: a client that hangs
    // up must give them an error, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
    const char* old = std::getenv("SSL_CERT_FILE");
    // Copied before setenv, which may invalidate the pointer from getenv. An empty optional means
    // the variable was unset, which differs from set but empty.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  Result put(Client& client, const std::string& url, std::chrono::nanoseconds timeout = 5s) {
    return client.Do(Request{"PUT", url, kBody, "application/json", timeout});
  }

  Pki pki;
  // Clients made in a test body run on this executor. The fixture outlives the body, so they are
  // gone before the thread is.
  testsupport::IoThread io;

 private:
  std::optional<std::string> saved_;
};

TEST_F(Https, OverHttp1WithTheFiveFieldsByNameAndAddress) {
  TlsPeer peer(pki.path("leaf.pem"), pki.path("leaf.key"));
  auto client = NewClient(io.executor(), ClientOptions{});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    // The "/./" must arrive as written: the expected request line below shows that the client does
    // not normalise the path.
    const std::string url = "https://" + host + ":" + std::to_string(peer.port()) + "/a/./it";
    const Result r = put(*client, url);
    ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
    EXPECT_EQ(r.status, 200);
    const std::string got = peer.Requests().back();
    EXPECT_EQ(
        got, "PUT /a/./it HTTP/1.1\r\nHost: " + host + ":" + std::to_string(peer.port()) +
                 "\r\nUser-Agent: lumivane/0.1\r\nContent-Length: " + std::to_string(kBody.size()) +
                 "\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n" + kBody);
  }
  // The kept connection serves the next request: no second handshake per host.
  EXPECT_TRUE(put(*client, "https://localhost:" + std::to_string(peer.port()) + "/").error.empty());
  EXPECT_EQ(peer.Handshakes(), 2);
}

TEST_F(Https, ACertificateNobodyVouchesForIsRefusedBeforeAnyRequestByte) {
  TlsPeer peer(pki.path("self.pem"), pki.path("self.key"));
  auto client = NewClient(io.executor(), ClientOptions{});
  const std::string url = "https://localhost:" + std::to_string(peer.port()) + "/";
  const Result r = put(*client, url);
  EXPECT_EQ(r.outcome, Result::Outcome::Transport);
  EXPECT_TRUE(r.error.starts_with("Put \"" + url + "\": tls: failed to verify certificate: "))
      << r.error;
  EXPECT_NE(r.error.find("self-signed"), std::string::npos) << r.error;
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(Https, TheNameMustMatchTheCertificate) {
  // 127.0.0.2 is a loopback address that the certificate does not name.
  TlsPeer peer(pki.path("leaf.pem"), pki.path("leaf.key"), "127.0.0.2");
  auto client = NewClient(io.executor(), ClientOptions{});
  // The leaf certificate is the one accepted in the first test, so the address is the only thing
  // here that can make verification fail.
  const std::string url = "https://127.0.0.2:" + std::to_string(peer.port()) + "/";
  const Result r = put(*client, url);
  EXPECT_EQ(r.outcome, Result::Outcome::Transport);
  EXPECT_NE(r.error.find("tls: failed to verify certificate"), std::string::npos) << r.error;
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(Https, AStalledHandshakeIsCutAtItsBound) {
  std::atomic<bool> done{false};
  Peer silent([&](int fd) {
    char c;
    // Swallows what the client sends and never answers. When the client gives up and closes, recv
    // returns 0 and the handler ends.
    while (!done && ::recv(fd, &c, 1, 0) > 0) {
    }
  });
  ClientOptions options;
  options.handshakeTimeout = 200ms;
  auto client = NewClient(io.executor(), options);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  // The request's own timeout is zero here, and the expected error names the 200ms handshake bound
  // as what ended it.
  const Result r = put(*client, url, 0s);
  done = true;
  EXPECT_EQ(r.outcome, Result::Outcome::Transport);
  EXPECT_EQ(r.error, "Put \"" + url + "\": TLS handshake with 127.0.0.1:" +
                         std::to_string(silent.port()) + " timed out after 200ms");
}

TEST_F(Https, ThroughAProxyTunnel) {
  TlsPeer peer(pki.path("leaf.pem"), pki.path("leaf.key"));
  ConnectProxy proxy;
  ClientOptions options;
  options.proxies.httpsProxy = "127.0.0.1:" + std::to_string(proxy.port());
  auto client = NewClient(io.executor(), options);
  // qelo.test does not resolve: only the proxy knows where it is.
  const std::string hostPort = "qelo.test:" + std::to_string(peer.port());
  const Result r = put(*client, "https://" + hostPort + "/switch");
  ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  ASSERT_EQ(proxy.Heads().size(), 1u);
  // The whole head is compared, so a request field such as User-Agent or Content-Type leaking to
  // the proxy would fail the test.
  EXPECT_EQ(proxy.Heads()[0],
            "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_TRUE(peer.Requests()[0].starts_with("PUT /switch HTTP/1.1\r\nHost: " + hostPort + "\r\n"))
      << peer.Requests()[0];
}

TEST_F(Https, OverH2WhenThePeerChoosesIt) {
  ASSERT_EQ(std::system("test -x /usr/sbin/nghttpd"), 0)
      << "nghttpd is missing (scripts/install-deps installs nghttp2-server)";
  // nghttpd binds the port beside this reservation (both set SO_REUSEADDR).
  const testsupport::ReservedPort reserved;
  const int port = reserved.port();
  TempDir docs;
  testsupport::Process::Options options;
  // Line-buffered, so that its frame log can be read while it runs.
  options.args = {"/usr/bin/stdbuf",    "-oL",
                  "/usr/sbin/nghttpd",  "-v",
                  "--echo-upload",      "-d",
                  docs.path(),          std::to_string(port),
                  pki.path("leaf.key"), pki.path("leaf.pem")};
  testsupport::Process nghttpd(std::move(options));
  // nghttpd needs time to start listening. Probe connections are tried until one succeeds, so the
  // request below is not refused merely for coming too early.
  testsupport::Eventually([&] { return testsupport::RawClient(port).connected(); }, 5s);
  auto client = NewClient(io.executor(), ClientOptions{});
  const std::string authority = "localhost:" + std::to_string(port);
  // Both "/./" and "%41" must reach the peer unchanged; decoding the latter to "A" would break the
  // :path check.
  const Result r = put(*client, "https://" + authority + "/a/./b?x=%41");
  ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error << "\n" << nghttpd.Stdout();
  EXPECT_EQ(r.status, 200);
  // The same four fields beside the pseudo-header fields, nothing else.
  ASSERT_TRUE(nghttpd.WaitForOutput("accept-encoding: gzip", 5s)) << nghttpd.Stdout();
  // Taken only after the awaited field has appeared, since the log comes through another process
  // and can lag behind the response.
  const std::string log = nghttpd.Stdout();
  // Stream 1 is the first a client opens in HTTP/2. The newline added to each pattern pins the end
  // of the value: "content-length: 15" would otherwise match 150 too.
  for (const std::string& field : std::vector<std::string>{
           ":method: PUT", ":scheme: https", ":authority: " + authority, ":path: /a/./b?x=%41",
           "user-agent: lumivane/0.1", "content-length: " + std::to_string(kBody.size()),
           "content-type: application/json", "accept-encoding: gzip"}) {
    EXPECT_NE(log.find("recv (stream_id=1) " + field + "\n"), std::string::npos) << field << log;
  }
  // In h2 the host travels in :authority, so a separate host field would repeat it.
  EXPECT_EQ(log.find("recv (stream_id=1) host:"), std::string::npos) << log;
  EXPECT_EQ(log.find("recv (stream_id=1) referer:"), std::string::npos) << log;
}

}  // namespace
}  // namespace lumivane::platform::http
