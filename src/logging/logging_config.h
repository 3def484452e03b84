// The logging block of the configuration file, as the logger set-up reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumivane::logging {

struct LogFile {
  std::string Filename;
  std::optional<std::string> LevelFilter;  // absent differs from empty
  std::optional<std::int64_t> SizeLimit;   // megabytes; absent differs from 0
  bool operator==(const LogFile&) const = default;
};

struct Config {
  std::string DefaultLevel;
  std::string StdoutLevel;
  std::vector<LogFile> LogFiles;
  bool operator==(const Config&) const = default;
};

}  // namespace lumivane::logging
