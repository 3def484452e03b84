// The one process-wide configuration record: the decoded configuration file,
// the values the platform sets in the environment, the command-line switches
// and the two stop hand-offs. Written only during start-up, then read through
// copies (Get) under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logging/logging_config.h"
#include "platform/sync/rendezvous.h"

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

// The configuration file's top level.
struct ConfigFile {
  struct Host Rest;
  struct Host MucComm;
  struct Host Return;
  struct Host Qelo;
  logging::Config Logging;
  bool operator==(const ConfigFile&) const = default;
};

struct Config {
  ConfigFile File;
  bool Paas = false;
  bool Verbose = false;
  std::string RsuNumber;
  bool OnWall = false;
  std::string Material;
  // Shared by every copy of the record.
  std::shared_ptr<platform::StopHandoff> Shutdown;
  std::shared_ptr<platform::StopHandoff> ShutdownController;
};

// Reads the file at `path` into the record (logging "Using %s as config"),
// resolves the environment references, derives the subscription URL and
// makes the stop hand-offs. A file that cannot be read or decoded ends the
// process with status 2 after one error line.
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

}  // namespace lumivane::config
