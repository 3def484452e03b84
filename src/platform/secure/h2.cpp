/*
 * Runs one client request at a time over an HTTP/2 connection without touching a socket: the
 * caller passes received bytes to Receive and sends what Output appends. Submit only queues the
 * request; Output has nghttp2 serialise it, pulling the body through ReadBody. The callbacks that
 * run as Receive parses input write the status, Location and any failure into the Session, where
 * the caller polls them. No callback takes response data, so the bytes of an answer's body are
 * dropped here. Submit, Receive and Output need Ok() to be true.
 */
#include "platform/secure/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/text/ascii.h"

namespace lumivane::platform::secure {

struct Callbacks {
  static Session& Self(void* user) { return *static_cast<Session*>(user); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    Session& s = Self(user);
    // Fields are kept as pending until OnFrame sees the whole header block; those of other streams
    // are ignored.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.stream_) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      // Text that does not start with a number leaves status at 0.
      std::from_chars(v.data(), v.data() + v.size(), status);
      s.pendingStatus_ = status;
    } else if (n == "location") {
      s.pendingLocation_ = std::string(v);
    }
    return 0;
  }

  // Runs once a frame is complete, for HEADERS after OnHeader has had its fields. The first final
  // answer stands: later HEADERS, such as trailers, change nothing.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = Self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      s.goaway_ = true;
      if (s.stream_ < 0 || s.answered_ || !s.failure_.empty()) return 0;
      const nghttp2_goaway& goaway = frame->goaway;
      // With stream_ 3 and a last_stream_id of 1, the request was not handled. With a
      // last_stream_id of 3 and NO_ERROR the answer may still come, so only goaway_ is set.
      if (s.stream_ > goaway.last_stream_id) {
        // Never processed by the peer.
        s.refused_ = true;
        s.failure_ = "stream closed before an answer: REFUSED_STREAM";
      } else if (goaway.error_code != NGHTTP2_NO_ERROR) {
        // The peer ends the session over an error: no answer will come.
        s.failure_ = std::string("http2: the server ended the session: ") +
                     nghttp2_http2_strerror(goaway.error_code);
      }
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.stream_ || s.answered_) {
      return 0;
    }
    const int status = s.pendingStatus_;
    s.pendingStatus_ = 0;
    if (status >= 100 && status < 200) {  // interim; the real answer follows
      // A Location sent with a 103 must not pass for that of the 200 after it.
      s.pendingLocation_.clear();
      return 0;
    }
    s.answered_ = true;
    s.status_ = status;
    s.location_ = std::move(s.pendingLocation_);
    // END_STREAM on the HEADERS frame itself means that no DATA follows, as with a 204.
    s.bodyFollows_ = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
    return 0;
  }

  // A close after the answer is the normal end. A failure already recorded, say from a GOAWAY, is
  // kept.
  static int OnStreamClose(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
    Session& s = Self(user);
    if (stream == s.stream_ && !s.answered_ && s.failure_.empty()) {
      s.refused_ = code == NGHTTP2_REFUSED_STREAM;
      s.failure_ = std::string("stream closed before an answer: ") + nghttp2_http2_strerror(code);
    }
    return 0;
  }

  // Hands out the next piece of body_ while Output runs. For a body of 20000 bytes and a length of
  // 16384, the calls give 16384 and then 3616 bytes, the second with EOF. An empty body gives 0
  // bytes and EOF at once.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Session& s = Self(user);
    const std::size_t n = std::min(length, s.body_.size() - s.bodySent_);
    std::memcpy(buf, s.body_.data() + s.bodySent_, n);
    s.bodySent_ += n;
    if (s.bodySent_ == s.body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Session::Session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::OnStreamClose);
  // The session keeps its own copy of the callback table, so the table can be freed below. The
  // last argument is the pointer that Callbacks::Self casts back.
  if (nghttp2_session_client_new(&session_, callbacks, this) != 0) session_ = nullptr;
  nghttp2_session_callbacks_del(callbacks);
  // An HTTP/2 client must open with a SETTINGS frame, and nghttp2 leaves submitting it to the
  // caller. On failure session_ returns to null, which is what Ok() tests.
  if (session_ != nullptr && nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0)) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
}

Session::~Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Session::Submit(std::string_view method, std::string_view scheme, std::string_view authority,
                     std::string_view path,
                     const std::vector<std::pair<std::string, std::string>>& fields,
                     std::string body, std::string& error) {
  std::vector<nghttp2_nv> nva;
  const auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back(
        nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                   const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":method", method);
  add(":scheme", scheme);
  add(":authority", authority);
  add(":path", path);
  // Field names go lower case on HTTP/2.
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    std::string lower(name);
    // The character form only: it lives in the header, and this module
    // links nothing of the main program's.
    for (char& c : lower) c = AsciiLower(c);
    names.push_back(std::move(lower));
  }
  // add stores pointers into names, so they are taken only when the vector is complete. nghttp2
  // copies names and values on submit, so these locals may go when Submit returns.
  for (std::size_t i = 0; i < fields.size(); ++i) add(names[i], fields[i].second);

  // Clears what the previous request left behind. goaway_ stays, as it belongs to the connection.
  answered_ = false;
  status_ = pendingStatus_ = 0;
  location_.clear();
  pendingLocation_.clear();
  bodyFollows_ = false;
  refused_ = false;
  failure_.clear();
  // Kept in the Session because ReadBody reads it during later Output calls.
  body_ = std::move(body);
  bodySent_ = 0;
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::ReadBody;
  // Without a provider the HEADERS frame itself ends the stream. An empty PUT or POST still gets
  // one.
  const bool withBody = !body_.empty() || method == "PUT" || method == "POST";
  stream_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                   withBody ? &provider : nullptr, nullptr);
  if (stream_ < 0) {
    error = std::string("http2: ") + nghttp2_strerror(stream_);
    return false;
  }
  return true;
}

bool Session::Receive(const unsigned char* data, std::size_t size, std::string& error) {
  const ssize_t rc = nghttp2_session_mem_recv(session_, data, size);
  if (rc < 0) {
    error = std::string("http2: ") + nghttp2_strerror(static_cast<int>(rc));
    return false;
  }
  return true;
}

bool Session::Output(std::string& out, std::string& error) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      error = std::string("http2: ") + nghttp2_strerror(static_cast<int>(n));
      return false;
    }
    // 0 means nothing is left to send for now. Until then each chunk is copied at once, as nghttp2
    // may reuse its memory on the next call.
    if (n == 0) return true;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

bool Session::Ended() const {
  return session_ == nullptr ||
         (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

bool Session::Reusable() const {
  // After a GOAWAY the peer takes no new streams, even if the current one still completes.
  return session_ != nullptr && !goaway_ && nghttp2_session_want_read(session_) != 0;
}

}  // namespace lumivane::platform::secure
