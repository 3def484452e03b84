// Any bytes as a configuration file: decoding never crashes, gives the same
// outcome every time, and every failure is one "yaml: ..." text with an
// empty record beside it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

using lumivane::config::ConfigFile;
using lumivane::config::DecodeConfigFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto first = DecodeConfigFile(bytes);
  const auto second = DecodeConfigFile(bytes);
  if (first.Error != second.Error || !(first.File == second.File)) std::abort();
  if (!first.Error.empty()) {
    if (first.Error.rfind("yaml: ", 0) != 0) std::abort();
    if (!(first.File == ConfigFile{})) std::abort();
  }
  return 0;
}
