// The client on libcurl.
//
// Connections: libcurl keeps live connections inside each easy handle. Sharing
// one connection cache between threads through a share handle is not safe in
// the libcurl we build against, so the pool holds idle easy handles instead,
// each allowed one cached connection and filed under the origin (and proxy)
// that connection goes to. That gives the limits directly: at most two idle
// handles per origin, a hundred in all, and a handle idle for longer than the
// idle time-out is closed at the next call. DNS results and TLS sessions are
// shared between all handles through one share handle with a lock per kind.
//
// The body of a response is never read: the header callback stops the
// transfer at the end of a final header block that announces a body. On
// HTTP/1.1 libcurl then closes that connection, so it never goes back into
// the pool with unread bytes on it; on HTTP/2 only the stream is reset. A
// response without a body (Content-Length 0, 204, 304) completes normally
// and its connection stays open for reuse.
//
// Redirects are followed here, not by libcurl, so that the method, body,
// Content-Type and Referer of each follow-up are ours to decide.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/url.h"

namespace lumivane::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;  // the tenth redirect response is an error

// The method as transport errors name it: "Put", "Post".
std::string errorMethod(const std::string& method) {
  std::string m = Lower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// What the header callback learns about one hop's response.
struct HopState {
  int status = 0;
  bool final = false;    // a final (non-1xx) header block has ended
  bool stopped = false;  // we ended the transfer before the body
  std::string location;
  std::string contentLength;
  bool hasTransferEncoding = false;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

bool announcesBody(const HopState& s) {
  if (s.status == 204 || s.status == 304) return false;
  if (s.hasTransferEncoding) return true;
  if (!s.contentLength.empty()) return s.contentLength != "0";
  return true;  // delimited by the end of the connection (or of an HTTP/2 stream)
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<HopState*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    s = HopState{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), s.status);
    }
    return n;
  }
  if (line.empty()) {
    if (s.status >= 100 && s.status < 200) return n;  // an interim block; the answer follows
    s.final = true;
    if (announcesBody(s)) {
      s.stopped = true;
      return 0;  // ends the transfer; libcurl reports a write error, which we expect
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (equalsIgnoreCase(name, "location")) {
    s.location = value;
  } else if (equalsIgnoreCase(name, "content-length")) {
    s.contentLength = value;
  } else if (equalsIgnoreCase(name, "transfer-encoding")) {
    s.hasTransferEncoding = true;
  }
  return n;
}

// Body bytes only arrive when a response slipped past the header check;
// refusing them ends the transfer all the same.
size_t onBody(char*, size_t, size_t count, void* user) {
  auto& s = *static_cast<HopState*>(user);
  if (count == 0) return 0;
  s.stopped = true;
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lockShare);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlockShare);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlClient() override {
    for (auto& p : idle_) curl_easy_cleanup(p.easy);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result Do(const Request& request) override;

 private:
  struct Idle {
    CURL* easy;
    std::string key;
    Clock::time_point since;
  };

  // One exchange with one URL; fills `hop`, returns the libcurl code.
  CURLcode perform(CURL* easy, const Url& url, const std::string& method, const std::string* body,
                   const std::string& contentType, const std::string& referer,
                   const std::string& proxy, std::chrono::milliseconds timeout, HopState& hop,
                   std::string& cause);

  CURL* acquire(const std::string& key);
  void release(CURL* easy, const std::string& key);

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlClient*>(self)->shareLocks_[index(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlClient*>(self)->shareLocks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return std::min<std::size_t>(static_cast<std::size_t>(data), CURL_LOCK_DATA_LAST);
  }

  const ClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> shareLocks_;
  std::mutex poolMu_;
  std::deque<Idle> idle_;  // oldest first
};

CURL* CurlClient::acquire(const std::string& key) {
  std::vector<CURL*> expired;
  CURL* found = nullptr;
  {
    std::lock_guard lock(poolMu_);
    const auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().since > options_.idleTimeout) {
      expired.push_back(idle_.front().easy);
      idle_.pop_front();
    }
    // The most recently used handle for the origin has the freshest connection.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key == key) {
        found = it->easy;
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  for (CURL* e : expired) curl_easy_cleanup(e);
  return found != nullptr ? found : curl_easy_init();
}

void CurlClient::release(CURL* easy, const std::string& key) {
  std::vector<CURL*> closing;
  {
    std::lock_guard lock(poolMu_);
    const auto sameKey = static_cast<std::size_t>(
        std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; }));
    if (sameKey >= options_.maxIdlePerHost) {
      closing.push_back(easy);
    } else {
      idle_.push_back(Idle{easy, key, Clock::now()});
      while (idle_.size() > options_.maxIdle) {
        closing.push_back(idle_.front().easy);
        idle_.pop_front();
      }
    }
  }
  for (CURL* e : closing) curl_easy_cleanup(e);
}

CURLcode CurlClient::perform(CURL* easy, const Url& url, const std::string& method,
                             const std::string* body, const std::string& contentType,
                             const std::string& referer, const std::string& proxy,
                             std::chrono::milliseconds timeout, HopState& hop, std::string& cause) {
  // Reset keeps the handle's live connection, so a follow-up or the next
  // request to the same origin can reuse it.
  curl_easy_reset(easy);
  Slist headers;
  // "Expect:" with no value keeps libcurl from waiting for 100 Continue.
  if (!append(headers, contentType.empty() ? "Content-Type:" : "Content-Type: " + contentType) ||
      !append(headers, "Accept-Encoding: gzip") || !append(headers, "Expect:") ||
      (!referer.empty() && !append(headers, "Referer: " + referer))) {
    cause = "out of memory";
    return CURLE_OUT_OF_MEMORY;
  }
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(easy, CURLOPT_CURLU, url.handle());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  if (timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  // An empty proxy also stops libcurl from reading the environment itself.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);

  if (body == nullptr) {
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else {
    // The body goes in one piece with its Content-Length.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(easy);
  if (rc != CURLE_OK) cause = errbuf[0] != '\0' ? errbuf.data() : curl_easy_strerror(rc);
  // The handle must not point at our stack once we return.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  return rc;
}

// Where the pool files a handle whose last connection went to `url`.
std::string poolKey(const Url& url, const std::string& proxy) {
  return Lower(url.Get(CURLUPART_SCHEME)) + "://" + BareHost(url) + ":" + url.Get(CURLUPART_PORT) +
         "|" + proxy;
}

// The previous URL as a Referer: no user information, no fragment.
std::string refererFor(const Url& url) {
  Url copy(url);
  copy.Clear(CURLUPART_USER);
  copy.Clear(CURLUPART_PASSWORD);
  copy.Clear(CURLUPART_OPTIONS);
  copy.Clear(CURLUPART_FRAGMENT);
  return copy.Get(CURLUPART_URL);
}

Result CurlClient::Do(const Request& request) {
  const std::string errPrefix = errorMethod(request.method) + " ";
  const auto transport = [&](const std::string& url, const std::string& cause) {
    return Result{Result::Outcome::Transport, 0,
                  errPrefix + "\"" + RedactUrl(url) + "\": " + cause};
  };

  Url url;
  std::string cause;
  if (!url.Set(request.url, cause)) {
    return Result{Result::Outcome::BadUrl, 0, "parse \"" + RedactUrl(request.url) + "\": " + cause};
  }
  std::string urlText = request.url;

  const bool bounded = request.timeout.count() > 0;
  const auto deadline = Clock::now() + request.timeout;

  std::string method = request.method;
  const std::string* body = method == "GET" || method == "HEAD" ? nullptr : &request.body;
  std::string referer;
  CURL* easy = nullptr;
  std::string key;
  int redirects = 0;
  Result result;

  for (;;) {
    const std::string scheme = Lower(url.Get(CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") {
      result = transport(urlText, "unsupported protocol scheme \"" + scheme + "\"");
      break;
    }
    const ProxyChoice proxy =
        ChooseProxy(options_.proxies, scheme, BareHost(url), url.Get(CURLUPART_PORT));
    if (!proxy.error.empty()) {
      result = transport(urlText, proxy.error);
      break;
    }
    std::chrono::milliseconds timeout{0};
    if (bounded) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        result = transport(
            urlText, "request timed out after " +
                         std::to_string(
                             std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout)
                                 .count()) +
                         " ms");
        break;
      }
      // Rounded up: a budget below a millisecond must not read as "no bound".
      timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
    }

    const std::string nextKey = poolKey(url, proxy.proxy);
    if (easy == nullptr) {
      easy = acquire(nextKey);
      if (easy == nullptr) {
        result = transport(urlText, "out of memory");
        break;
      }
    }
    key = nextKey;

    HopState hop;
    const CURLcode rc = perform(easy, url, method, body, request.contentType, referer, proxy.proxy,
                                timeout, hop, cause);
    const bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && hop.stopped && hop.final);
    if (!answered) {
      result = transport(urlText, cause);
      break;
    }

    const int status = hop.status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || hop.location.empty()) {
      result = Result{Result::Outcome::Response, status, ""};
      break;
    }

    Url next(url);
    if (!next.Set(hop.location, cause)) {
      result =
          transport(urlText, "failed to parse Location header \"" + hop.location + "\": " + cause);
      break;
    }
    const std::string nextText = next.Get(CURLUPART_URL);
    if (++redirects >= kMaxRedirects) {
      result = transport(nextText, "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      break;
    }
    // A secure page is not named as the referrer of a plain-text one.
    const bool downgrade = scheme == "https" && Lower(next.Get(CURLUPART_SCHEME)) == "http";
    referer = downgrade ? "" : refererFor(url);
    if (status == 301 || status == 302 || status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body = nullptr;
    }
    url.swap(next);
    urlText = nextText;
  }

  if (easy != nullptr) release(easy, key);
  return result;
}

std::once_flag curlInit;

}  // namespace

std::unique_ptr<Client> NewClient(ClientOptions options) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<CurlClient>(std::move(options));
}

Client& Default() {
  // Never destroyed: threads may still send while the process exits.
  static Client* const client = [] {
    ClientOptions options;
    options.proxies = ProxyEnv::FromEnvironment();
    return NewClient(std::move(options)).release();
  }();
  return *client;
}

}  // namespace lumivane::platform::http
