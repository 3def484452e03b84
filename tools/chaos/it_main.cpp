// chaos_it: the information system of a chaos run. It takes the service's
// PUTs over plain HTTP/1.1 (miniserve) and over TLS with HTTP/2 (nghttp2 on
// OpenSSL), answers each at once, and writes one JSON line per request to
// standard output with the wall-clock time the request was complete, so the
// driver can check what arrived, in what order and with which headers.
//
//   chaos_it --h1 PORT --h2 PORT --cert PEM --key PEM --path /api/tis --control FILE
//
// Its first line names the ports it listens on. The words in FILE, read at
// every request, switch two behaviours on: "redirect" answers a PUT to PATH
// with 307 to PATH/moved, which is served as PATH is; "refuse" resets every
// other HTTP/2 stream with REFUSED_STREAM, which a client may send once
// more. A file rather than signals, so that switches made while the process
// is stopped (SIGSTOP) are neither lost nor merged. SIGINT or SIGTERM ends it.
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "miniserve.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::atomic<long> refusalTurn{0};
std::atomic<long> connections{0};
std::string servedPath;
std::string controlPath;

// Whether `word` stands in the control file now.
bool switchedOn(const std::string& word) {
  std::ifstream in(controlPath);
  for (std::string w; in >> w;) {
    if (w == word) return true;
  }
  return false;
}

// One line per request; lines from different threads never interleave.
void record(const char* proto, long conn, const std::string& method, const std::string& path,
            const Headers& headers, const std::string& body, int status) {
  static std::mutex mu;
  boost::json::array hs;
  for (const auto& [k, v] : headers) hs.push_back(boost::json::array{k.c_str(), v.c_str()});
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  boost::json::object line{{"t", std::chrono::duration<double>(now).count()},
                           {"proto", proto},
                           {"conn", conn},
                           {"method", method},
                           {"path", path},
                           {"headers", std::move(hs)},
                           {"body", body},
                           {"status", status}};
  const std::string text = boost::json::serialize(line);
  std::lock_guard lock(mu);
  std::cout << text << std::endl;
}

// The answer to a request on either protocol: 0 for a refused stream.
int decide(const std::string& method, const std::string& path, bool mayRefuse) {
  if (mayRefuse && switchedOn("refuse") && refusalTurn.fetch_add(1) % 2 == 0) return 0;
  if (method != "PUT") return 405;
  if (path == servedPath) return switchedOn("redirect") ? 307 : 200;
  return path == servedPath + "/moved" ? 200 : 404;
}

// ---------------------------------------------------------------- HTTP/2

struct Stream {
  std::string method, path, body;
  Headers headers;
};

struct Session {
  long conn = 0;
  std::map<std::int32_t, Stream> streams;
  std::vector<std::int32_t> complete;
};

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  static_cast<Session*>(user)->streams[frame->hd.stream_id];
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void* user) {
  Stream& s = static_cast<Session*>(user)->streams[frame->hd.stream_id];
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") s.method = v;
  if (n == ":path") s.path = v;
  s.headers.emplace_back(std::move(n), std::move(v));
  return 0;
}

int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
           std::size_t len, void* user) {
  static_cast<Session*>(user)->streams[id].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (ends) static_cast<Session*>(user)->complete.push_back(frame->hd.stream_id);
  return 0;
}

int onClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  static_cast<Session*>(user)->streams.erase(id);
  return 0;
}

void answerStreams(nghttp2_session* session, Session& link) {
  for (const std::int32_t id : std::exchange(link.complete, {})) {
    const Stream& s = link.streams[id];
    const int status = decide(s.method, s.path, true);
    record("h2", link.conn, s.method, s.path, s.headers, s.body, status);
    if (status == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    const std::string code = std::to_string(status);
    const std::string location = servedPath + "/moved";
    std::vector<nghttp2_nv> nva;
    const auto nv = [&nva](const std::string& k, const std::string& v) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    const std::string statusName = ":status", locationName = "location";
    nv(statusName, code);
    if (status == 307) nv(locationName, location);
    nghttp2_submit_response(session, id, nva.data(), nva.size(), nullptr);
  }
}

void serveH2(lumivane::miniserve::Crew& crew, SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  Session link;
  link.conn = ++connections;
  nghttp2_session* session = nullptr;
  if (crew.WaitFor(fd, POLLIN, 10s) && SSL_accept(ssl) == 1) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_session_server_new(&session, cb, &link);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  char buf[16384];
  while (session != nullptr) {
    const std::uint8_t* out = nullptr;
    bool ok = true;
    for (ssize_t n; ok && (n = nghttp2_session_mem_send(session, &out)) > 0;) {
      ok = SSL_write(ssl, out, static_cast<int>(n)) > 0;
    }
    if (!ok || (SSL_pending(ssl) == 0 && !crew.WaitFor(fd, POLLIN, 24h))) break;
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf),
                                 static_cast<std::size_t>(n)) < 0) {
      break;
    }
    answerStreams(session, link);
  }
  if (session != nullptr) nghttp2_session_del(session);
  SSL_free(ssl);
  ::close(fd);
}

// ---------------------------------------------------------------- HTTP/1.1

lumivane::miniserve::Response serveH1(const lumivane::miniserve::Request& req) {
  static std::atomic<long> requests{0};
  const int status = decide(req.method, req.target, false);
  record("h1", ++requests, req.method, req.target, req.headers, req.body, status);
  lumivane::miniserve::Response r;
  r.status = status;
  if (status == 307) r.headers.emplace_back("Location", servedPath + "/moved");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  servedPath = args["--path"];
  controlPath = args["--control"];
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, args["--cert"].c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, args["--key"].c_str(), SSL_FILETYPE_PEM) != 1) {
    std::cerr << "chaos_it: cannot load the certificate or its key\n";
    return 1;
  }
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned int,
         void*) {
        static const unsigned char kH2[] = "h2";
        *out = kH2;
        *outlen = 2;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);

  lumivane::miniserve::Crew crew;
  // Idle connections are kept as long as the service keeps them (90 s), so
  // that no close of ours races a PUT on a pooled connection.
  lumivane::miniserve::Server h1(crew, lumivane::miniserve::Limits{64 * 1024, 1 << 20, 1h, 10s},
                                 serveH1);
  std::string error;
  if (!h1.Listen("127.0.0.1", std::stoi(args["--h1"]), &error)) {
    std::cerr << "chaos_it: " << error << "\n";
    return 1;
  }
  int h2Port = std::stoi(args["--h2"]);
  const int h2Fd = lumivane::miniserve::OpenListener("127.0.0.1", h2Port, &error);
  if (h2Fd < 0) {
    std::cerr << "chaos_it: " << error << "\n";
    return 1;
  }
  std::cout << boost::json::serialize(boost::json::object{
                   {"listening", boost::json::object{{"h1", h1.Port()}, {"h2", h2Port}}}})
            << std::endl;
  h1.Start();
  crew.Spawn([&crew, ctx, h2Fd] {
    while (crew.WaitFor(h2Fd, POLLIN, 24h)) {
      const int fd = ::accept4(h2Fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && !crew.Spawn([&crew, ctx, fd] { serveH2(crew, ctx, fd); })) ::close(fd);
    }
  });

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  crew.Stop();
  SSL_CTX_free(ctx);
  return 0;
}
