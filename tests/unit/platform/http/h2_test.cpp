// HTTP/2 over TLS against a loopback peer built on nghttp2's server session,
// scripted per request: it answers, says goodbye in each of the ways a peer
// may (GOAWAY, close_notify, a close), refuses or resets streams, or breaks
// the protocol.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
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

const std::string kBody = R"({"switch":true})";

// What the peer does with one request.
enum class Act {
  Answer,                  // 200 without a body
  AnswerThenGoaway,        // ... then GOAWAY(NO_ERROR) naming this stream, connection left open
  AnswerThenCloseNotify,   // ... then a TLS close_notify
  AnswerThenGoawayAndFin,  // ... then GOAWAY and a TCP FIN without close_notify
  Refuse,                  // RST_STREAM(REFUSED_STREAM)
  GoawayUnprocessed,       // GOAWAY whose last stream id lies below this stream
  ResetInternal,           // RST_STREAM(INTERNAL_ERROR)
  GoawayProtocolError,     // GOAWAY(PROTOCOL_ERROR) naming this stream
  CloseAbruptly,           // the connection closes, no frame
  Garbage,                 // a DATA frame on stream 0: the peer breaks the protocol
};

class H2Peer {
 public:
  // `script` is asked with the request's number, counted from 1 over all
  // connections.
  H2Peer(const Pki& pki, std::function<Act(int)> script) : script_(std::move(script)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.path("leaf.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.path("leaf.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*,
           unsigned int, void*) {
          static const unsigned char kH2[] = "h2";
          *out = kH2;
          *outlen = 2;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    peer_ = std::make_unique<Peer>([this](int fd) { serve(fd); });
  }
  ~H2Peer() {
    peer_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://localhost:" + std::to_string(peer_->port()) + "/it"; }
  int Requests() const { return requests_.load(); }
  int Connections() const { return connections_.load(); }
  // Connections the client closed (rather than this peer).
  int ClientCloses() const { return clientCloses_.load(); }
  // The stream ids each connection carried, in order of connection.
  std::vector<std::vector<int>> Streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }

 private:
  struct Link {
    std::vector<std::int32_t> ready;  // streams whose request is complete
  };

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    const bool requestEnds =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (requestEnds) static_cast<Link*>(user)->ready.push_back(frame->hd.stream_id);
    return 0;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      index = streams_.size();
      streams_.emplace_back();
    }
    ++connections_;
    Link link;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Peer::onFrame);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, callbacks, &link);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    const auto flush = [&] {
      const std::uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
        if (SSL_write(ssl, data, static_cast<int>(n)) <= 0) return false;
      }
      return true;
    };
    bool weClosed = false;
    char buf[16384];
    while (flush()) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        if (!weClosed) ++clientCloses_;
        break;
      }
      nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf),
                               static_cast<std::size_t>(n));
      std::vector<std::int32_t> ready;
      ready.swap(link.ready);
      for (const std::int32_t id : ready) {
        {
          std::lock_guard lock(mu_);
          streams_[index].push_back(id);
        }
        const Act act = script_(++requests_);
        const nghttp2_nv status{
            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("200")), 7, 3,
            NGHTTP2_NV_FLAG_NONE};
        const auto goaway = [&](std::int32_t last, std::uint32_t code) {
          nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, last, code, nullptr, 0);
        };
        switch (act) {
          case Act::Answer:
            nghttp2_submit_response(session, id, &status, 1, nullptr);
            break;
          case Act::AnswerThenGoaway:
            nghttp2_submit_response(session, id, &status, 1, nullptr);
            goaway(id, NGHTTP2_NO_ERROR);
            break;
          case Act::AnswerThenCloseNotify:
            nghttp2_submit_response(session, id, &status, 1, nullptr);
            flush();
            SSL_shutdown(ssl);
            break;
          case Act::AnswerThenGoawayAndFin:
            nghttp2_submit_response(session, id, &status, 1, nullptr);
            goaway(id, NGHTTP2_NO_ERROR);
            flush();
            ::shutdown(fd, SHUT_WR);
            break;
          case Act::Refuse:
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            break;
          case Act::GoawayUnprocessed:
            goaway(id > 2 ? id - 2 : 0, NGHTTP2_NO_ERROR);
            break;
          case Act::ResetInternal:
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            break;
          case Act::GoawayProtocolError:
            goaway(id, NGHTTP2_PROTOCOL_ERROR);
            break;
          case Act::CloseAbruptly:
            weClosed = true;
            ::shutdown(fd, SHUT_RDWR);
            break;
          case Act::Garbage: {
            static const unsigned char kDataOnStream0[] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 'x'};
            flush();
            SSL_write(ssl, kDataOnStream0, sizeof kDataOnStream0);
            break;
          }
        }
      }
    }
    nghttp2_session_del(session);
    SSL_free(ssl);
  }

  std::function<Act(int)> script_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> clientCloses_{0};
  std::mutex mu_;
  std::vector<std::vector<int>> streams_;
  std::unique_ptr<Peer> peer_;
};

class H2 : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
  }
  Result put(const std::string& url, std::chrono::nanoseconds timeout = 5s) {
    return client->Do(Request{"PUT", url, kBody, "application/json", timeout});
  }

  Pki pki;
  testpeers::TrustedCa trust{pki};
  testsupport::IoThread io;
  std::unique_ptr<Client> client = NewClient(io.executor(), ClientOptions{});
};

TEST_F(H2, OneConnectionCarriesOneRequestAfterAnother) {
  H2Peer peer(pki, [](int) { return Act::Answer; });
  for (int i = 0; i < 3; ++i) {
    const Result r = put(peer.url());
    ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(peer.Streams(), (std::vector<std::vector<int>>{{1, 3, 5}}));
}

// The peer ends the idle connection after its answer. The client notices
// while the connection is idle and closes it, so the next value goes out on
// a new connection, once.
struct GoodbyeCase {
  const char* name;
  Act act;
};
void PrintTo(const GoodbyeCase& c, std::ostream* os) { *os << c.name; }
class H2Goodbye : public H2, public ::testing::WithParamInterface<GoodbyeCase> {};

TEST_P(H2Goodbye, WhileIdleDropsTheConnectionBeforeReuse) {
  H2Peer peer(pki, [](int n) { return n == 1 ? GetParam().act : Act::Answer; });
  ASSERT_EQ(put(peer.url()).outcome, Result::Outcome::Response);
  testsupport::Eventually([&] { return peer.ClientCloses() == 1; }, 5s);
  EXPECT_EQ(peer.ClientCloses(), 1) << "the idle connection was not dropped";
  const Result r = put(peer.url());
  ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
  EXPECT_EQ(peer.Streams(), (std::vector<std::vector<int>>{{1}, {1}}));
}

INSTANTIATE_TEST_SUITE_P(Table, H2Goodbye,
                         ::testing::Values(GoodbyeCase{"goaway", Act::AnswerThenGoaway},
                                           GoodbyeCase{"close_notify", Act::AnswerThenCloseNotify},
                                           GoodbyeCase{"goaway_and_fin",
                                                       Act::AnswerThenGoawayAndFin}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream the peer refused without processing it goes out once more, on a
// new connection; refused again, it is reported. Every other failure after
// the request was written is reported at once and never resent.
struct InFlightCase {
  const char* name;
  Act first;          // to the first request
  Act then;           // to every later one
  bool answered;      // the PUT ends with the peer's answer
  std::string error;  // else: the cause in the transport error
  std::vector<std::vector<int>> streams;
};
void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }
class H2InFlight : public H2, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(H2InFlight, RefusedStreamsAloneAreResent) {
  const InFlightCase& c = GetParam();
  H2Peer peer(pki, [&c](int n) { return n == 1 ? c.first : c.then; });
  // A bound the test never reaches: a failure must end the request at once.
  const Result r = put(peer.url(), 60s);
  if (c.answered) {
    ASSERT_EQ(r.outcome, Result::Outcome::Response) << r.error;
    EXPECT_EQ(r.status, 200);
  } else {
    EXPECT_EQ(r.outcome, Result::Outcome::Transport);
    EXPECT_EQ(r.error, "Put \"" + peer.url() + "\": " + c.error);
  }
  EXPECT_EQ(peer.Streams(), c.streams);
}

INSTANTIATE_TEST_SUITE_P(
    Table, H2InFlight,
    ::testing::Values(
        InFlightCase{"refused_then_answered", Act::Refuse, Act::Answer, true, "", {{1}, {1}}},
        InFlightCase{"goaway_below_then_answered",
                     Act::GoawayUnprocessed,
                     Act::Answer,
                     true,
                     "",
                     {{1}, {1}}},
        InFlightCase{"refused_twice",
                     Act::Refuse,
                     Act::Refuse,
                     false,
                     "stream closed before an answer: REFUSED_STREAM",
                     {{1}, {1}}},
        InFlightCase{"reset",
                     Act::ResetInternal,
                     Act::Answer,
                     false,
                     "stream closed before an answer: INTERNAL_ERROR",
                     {{1}}},
        InFlightCase{"closed",
                     Act::CloseAbruptly,
                     Act::Answer,
                     false,
                     "the server closed the connection before answering",
                     {{1}}},
        InFlightCase{"goaway_with_error",
                     Act::GoawayProtocolError,
                     Act::Answer,
                     false,
                     "http2: the server ended the session: PROTOCOL_ERROR",
                     {{1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The peer breaks the protocol: the session ends, and so does the request,
// without waiting for its bound.
TEST_F(H2, APeersProtocolErrorEndsTheRequestAtOnce) {
  H2Peer peer(pki, [](int) { return Act::Garbage; });
  const Result r = put(peer.url(), 60s);
  EXPECT_EQ(r.outcome, Result::Outcome::Transport);
  EXPECT_TRUE(r.error.starts_with("Put \"" + peer.url() + "\": ")) << r.error;
  EXPECT_EQ(r.error.find("timed out"), std::string::npos) << r.error;
  EXPECT_EQ(peer.Requests(), 1);
}

}  // namespace
}  // namespace lumivane::platform::http
