#include "platform/http/secure.h"

#include <boost/asio/error.hpp>
#include <cstring>

#ifndef LUMIVANE_SECURE_LINKED
#include <dlfcn.h>
#endif

namespace lumivane::platform::http {

namespace {

// What the module is told: the end of a stream as this side tests for it.
const SecureHost& host() {
  static const SecureHost h{boost::asio::error::eof};
  return h;
}

const SecureKit* openEntry(const LumivaneSecureEntry* entry, const char* file, std::string& error) {
  if (entry == nullptr || entry->stamp == nullptr || entry->open == nullptr) {
    error = std::string("https unavailable: the TLS module ") + file + " has no usable entry";
    return nullptr;
  }
  if (std::strcmp(entry->stamp, LUMIVANE_SECURE_STAMP) != 0) {
    error = std::string("https unavailable: the TLS module ") + file +
            " belongs to another build (" + entry->stamp + ", expected " + LUMIVANE_SECURE_STAMP +
            ")";
    return nullptr;
  }
  return static_cast<const SecureKit*>(entry->open(&host()));
}

}  // namespace

namespace detail {

const SecureKit* LoadSecure(const char* file, std::string& error) {
#ifdef LUMIVANE_SECURE_LINKED
  // The static flavour: the module is part of this binary.
  return openEntry(lumivane_secure_entry(), file, error);
#else
  // Never closed: its code runs in handlers and services of the loop until
  // the process ends. RTLD_LOCAL keeps its symbols out of everyone's way.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = std::string("https unavailable: cannot load the TLS module: ") + (why ? why : file);
    return nullptr;
  }
  using EntryFn = const LumivaneSecureEntry* (*)();
  auto* entry = reinterpret_cast<EntryFn>(::dlsym(handle, "lumivane_secure_entry"));
  if (entry == nullptr) {
    error = std::string("https unavailable: the TLS module ") + file + " has no entry";
    return nullptr;
  }
  return openEntry(entry(), file, error);
#endif
}

}  // namespace detail

const SecureKit* detail::SecureLoader::Get(std::string& error) {
  const std::lock_guard lock(mutex_);
  if (kit_ == nullptr) kit_ = LoadSecure(file_, error);
  return kit_;
}

const SecureKit* LoadedSecureKit(std::string& error) {
  static detail::SecureLoader loader(LUMIVANE_SECURE_FILE);
  return loader.Get(error);
}

}  // namespace lumivane::platform::http
