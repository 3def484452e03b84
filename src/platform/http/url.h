// Module-internal: a thin owner of libcurl's URL handle, so that every part
// of the client parses URLs the same way and no handle leaks.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <utility>

namespace lumivane::platform::http {

class Url {
 public:
  Url() : h_(curl_url()) {}
  Url(const Url& other) : h_(curl_url_dup(other.h_)) {}
  Url& operator=(const Url&) = delete;
  void swap(Url& other) noexcept { std::swap(h_, other.h_); }
  ~Url() { curl_url_cleanup(h_); }

  // Parses `text`, or resolves it against the URL already held when it is a
  // relative reference. Returns the cause on failure.
  bool Set(const std::string& text, std::string& cause) {
    if (h_ == nullptr) {
      cause = "out of memory";
      return false;
    }
    const CURLUcode rc = curl_url_set(h_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      cause = curl_url_strerror(rc);
      return false;
    }
    return true;
  }

  // One part ("" when absent). The port falls back to the scheme's default.
  std::string Get(CURLUPart part) const {
    char* out = nullptr;
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(h_, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }

  void Clear(CURLUPart part) { curl_url_set(h_, part, nullptr, 0); }

  CURLU* handle() const { return h_; }

 private:
  CURLU* h_;
};

// Lower-case ASCII copy.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host of a parsed URL as the proxy choice wants it: lower case, an IPv6
// address without its brackets.
inline std::string BareHost(const Url& url) {
  std::string host = Lower(url.Get(CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace lumivane::platform::http
