// The module's HTTP/2 session, on libnghttp2: the client's H2Session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/secure.h"

struct nghttp2_session;

namespace lumivane::platform::secure {

class Session final : public http::H2Session {
 public:
  Session();
  ~Session() override;
  // nghttp2 holds this object's address for its callbacks, and the destructor frees session_, so a
  // copy would get no events and free it twice.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Ok() const override { return session_ != nullptr; }
  bool Submit(std::string_view method, std::string_view scheme, std::string_view authority,
              std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields,
              std::string body, std::string& error) override;
  bool Receive(const unsigned char* data, std::size_t size, std::string& error) override;
  bool Output(std::string& out, std::string& error) override;
  bool Answered() const override { return answered_; }
  int Status() const override { return status_; }
  const std::string& Location() const override { return location_; }
  bool BodyFollows() const override { return bodyFollows_; }
  bool Failed() const override { return !failure_.empty(); }
  const std::string& Failure() const override { return failure_; }
  bool Refused() const override { return refused_; }
  bool Reusable() const override;
  bool Ended() const override;

 private:
  nghttp2_session* session_ = nullptr;
  // Negative before the first Submit and after one that nghttp2 rejected.
  std::int32_t stream_ = -1;
  std::string body_;
  // Offset in body_ of the next byte to hand to nghttp2.
  std::size_t bodySent_ = 0;
  bool answered_ = false;
  // From the header block still arriving; becomes status_ only if the block is the final answer.
  int pendingStatus_ = 0;
  int status_ = 0;
  std::string location_;
  std::string pendingLocation_;
  bool bodyFollows_ = false;
  // Never cleared, since it outlasts the single request.
  bool goaway_ = false;
  // Set only along with failure_: the peer did not process the request.
  bool refused_ = false;
  // The first failure of the current request; empty means none.
  std::string failure_;

  friend struct Callbacks;
};

}  // namespace lumivane::platform::secure
