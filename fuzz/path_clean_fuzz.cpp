// Any path through lexical cleaning: the result is absolute, cleaning it
// again changes nothing, and it holds no empty, "." or ".." element.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "listener/router.h"

using lumivane::listener::CleanPath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string once = CleanPath(in);
  if (once.empty() || once.front() != '/') std::abort();
  if (CleanPath(once) != once) std::abort();
  if (once.find("//") != std::string::npos) std::abort();
  const std::string framed = once + "/";
  if (framed.find("/./") != std::string::npos || framed.find("/../") != std::string::npos) {
    std::abort();
  }
  return 0;
}
