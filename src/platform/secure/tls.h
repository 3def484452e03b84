// The module's TLS client: the context and the stream behind the client's
// SecureContext and SecureStream.
#pragma once

#include <memory>
#include <string>

#include "platform/http/secure.h"

namespace lumivane::platform::secure {

// Null, with `error` set, when OpenSSL refuses the settings.
std::unique_ptr<http::SecureContext> NewTlsContext(const http::SecureHost& host,
                                                   std::string& error);

}  // namespace lumivane::platform::secure
