// A TLS module from another build: its stamp is not the client's. Opening it
// would be a fault, so its open ends the process.
#include <cstdlib>

#include "platform/http/secure.h"

namespace {
const void* refuse(const void*) { std::abort(); }
constexpr LumivaneSecureEntry kEntry{"0.0.0-another", &refuse};
}  // namespace

extern "C" __attribute__((visibility("default"))) const LumivaneSecureEntry* lumivane_secure_entry(
    void) {
  return &kEntry;
}
