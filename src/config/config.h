// The one process-wide configuration record: the decoded configuration file,
// the values the platform sets in the environment and the command-line
// switches. Written only during start-up, then read through copies (Get)
// under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logging_config.h"

namespace lumivane::config {

// One endpoint entry of the configuration file.
struct Host {
  std::string Host;
  std::string Port;  // kept as written; turned into a number where it is used
  std::string Url;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds Interval{0};
  bool operator==(const struct Host&) const = default;
};

// The metrics entry: what the listener exposes beyond /metricz.
struct MetricsEntry {
  // "true" turns on GET /metrics for a scraper; "false" or nothing leaves the
  // listener's routes as they are. An environment reference may stand here
  // (ENV:NAME:default), as in host and port values.
  std::string Prometheus;
  bool operator==(const MetricsEntry&) const = default;
};

// The configuration file's top level.
struct ConfigFile {
  struct Host Rest;
  struct Host MucComm;
  struct Host Return;
  struct Host Qelo;
  logging::Config Logging;
  MetricsEntry Metrics;
  bool operator==(const ConfigFile&) const = default;
};

struct Config {
  ConfigFile File;
  bool Paas = false;
  bool Verbose = false;
  std::string RsuNumber;
  bool OnWall = false;
  std::string Material;
  bool operator==(const Config&) const = default;
};

// Reads the file at `path` into the record (logging "Using %s as config"),
// resolves the environment references and derives the subscription URL. A
// file that cannot be read or decoded ends the process with status 2 after
// one error line.
Config New(const std::string& path);

// Material, RsuNumber and OnWall from QELO_RSU_VRX_TYPE, QELO_RSU_NR and
// QELO_RSU_TESTWALL.
void LoadEnvironment();

// -p: no log files, standard-output level "info".
void SetPaas(bool paas);

// -v: standard-output level "debug".
void SetVerbose(bool verbose);

// A copy of the whole record.
Config Get();

// True exactly when the material is "DMQ".
bool IsDMQ();

// The logging block, handed to the logger set-up once during start-up.
const logging::Config& LoggingBlock();

// A decimal port text ("+"/"-" allowed, 64-bit range) reduced to 32 bits;
// logs "Illegal Return port %s" and gives 0 for anything else.
std::uint32_t GetPort(std::string_view port);

// A decimal integer: an optional "+" or "-" and digits only, no blanks or
// prefixes, within the signed 64-bit range.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// ---- Seams: the same steps without the process-wide record or the exit ------

// Looks an environment variable up; nullopt when it is not set (always for a
// name that holds "=" or a NUL byte, which no variable can carry).
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
Environment ProcessEnvironment();

// A decoded configuration file, or the one error text that ends start-up.
struct FileResult {
  ConfigFile File;
  std::string Error;  // empty on success
};

// Decodes the file's YAML content. Type problems are all reported together;
// nothing else is checked.
FileResult DecodeConfigFile(std::string_view bytes);

// The reading of the file: logs "Using %s as config", reads and decodes it,
// sets a return timeout of exactly 0 to 60 s and resolves the environment
// references in the rest, muc_comm and return hosts and ports and in the
// metrics entry's prometheus value, which must then read true or false (or
// be empty).
FileResult ReadConfig(const std::string& path, const Environment& env);

// An "ENV:NAME:default" value becomes NAME's value, or the default when NAME
// is unset or empty; anything else stays as it is.
std::string overrideFromEnvironment(std::string_view value, const Environment& env);

// Whether the metrics entry turns the exposition on: "true" in any letter
// case. Only meaningful once ReadConfig has accepted the file.
bool PrometheusOn(const ConfigFile& file);

// muc_comm's url becomes "http://<host>:<port>/subscribe", an IPv6 literal host
// in brackets.
void SetMucCommUrl(ConfigFile& file);

// The module's state: the record and its lock. The module functions above use
// one process-wide Store over the real environment; tests make their own.
class Store {
 public:
  explicit Store(Environment env);

  // New as above.
  Config New(const std::string& path);
  // New without ending the process: the error text that New would log, or
  // an empty text when the record is filled.
  std::string Load(const std::string& path);
  void LoadEnvironment();
  void SetPaas(bool paas);
  void SetVerbose(bool verbose);
  Config Get() const;
  bool IsDMQ() const;
  const logging::Config& LoggingBlock() const;

 private:
  std::string loadLocked(const std::string& path);

  const Environment env_;
  // The record's lock, not a clock: the service's design names the lock that
  // guards the configuration record `clock`, and it keeps that name here.
  mutable std::mutex clock_;
  Config c_;
};

}  // namespace lumivane::config
