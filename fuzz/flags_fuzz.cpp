// Any argument vector: the parser ends in one of its three outcomes, an
// error always says something, and the words it leaves are the input's tail.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/flags/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Words are separated by NUL bytes.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back().push_back(static_cast<char>(data[i]));
  }
  std::string file;
  bool p = false, v = false;
  lumivane::platform::flags::FlagSet set("prog");
  set.String("f", &file, "config/config.yaml", "Override the config file");
  set.Bool("p", &p, "Indicate docker image for PaaS");
  set.Bool("v", &v, "Log to stdout very verbosely!");
  const auto r = set.Parse(args);
  if (r.outcome == lumivane::platform::flags::FlagSet::Outcome::Error && r.error.empty()) {
    std::abort();
  }
  if (r.rest.size() > args.size() || !std::equal(r.rest.rbegin(), r.rest.rend(), args.rbegin())) {
    std::abort();
  }
  return 0;
}
