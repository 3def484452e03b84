// The module's entry: the one symbol it exports. The stamp is checked by the
// loader before anything else is touched.
#include <memory>
#include <string>

#include "platform/http/secure.h"
#include "platform/secure/h2.h"
#include "platform/secure/tls.h"

namespace lumivane::platform::secure {
namespace {

class Kit final : public http::SecureKit {
 public:
  explicit Kit(const http::SecureHost& host) : host_(host) {}

  std::unique_ptr<http::SecureContext> NewContext(std::string& error) const override {
    return NewTlsContext(host_, error);
  }
  std::unique_ptr<http::H2Session> NewH2() const override { return std::make_unique<Session>(); }

 private:
  const http::SecureHost host_;
};

const void* open(const void* host) {
  // One kit for the process: the loader opens the module once.
  static const Kit kit(*static_cast<const http::SecureHost*>(host));
  return static_cast<const http::SecureKit*>(&kit);
}

constexpr LumivaneSecureEntry kEntry{LUMIVANE_SECURE_STAMP, &open};

}  // namespace
}  // namespace lumivane::platform::secure

extern "C" __attribute__((visibility("default"))) const LumivaneSecureEntry* lumivane_secure_entry(
    void) {
  return &lumivane::platform::secure::kEntry;
}
