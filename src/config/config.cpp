// The shared record: its one lock, the environment values of the platform,
// the switches and the port conversion.
#include "config/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include "helper/helper.h"
#include "logging/logger.h"
#include "platform/text/case.h"
#include "platform/text/integer.h"
#include "platform/time/duration.h"

namespace lumivane::config {

namespace {

Store& processStore() {
  // Never destroyed: tasks may still read the record while the process exits.
  static Store* const store = new Store(ProcessEnvironment());
  return *store;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // No variable's name holds "=" or a NUL byte; looked up as they stand,
    // such names would match the front of another variable and hand out the
    // rest of it ("A=x" finds "A=x=tail" and gives "tail").
    if (name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return std::nullopt;
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Store::Store(Environment env) : env_(std::move(env)) {}

std::string Store::loadLocked(const std::string& path) {
  FileResult r = ReadConfig(path, env_);
  if (!r.Error.empty()) return r.Error;
  // The silence watchdog needs a positive period; only exactly zero gets the
  // default, so a negative value ends start-up here.
  if (r.File.Return.Timeout.count() < 0) {
    return fmt::format("Illegal return timeout {}",
                       platform::FormatDuration(r.File.Return.Timeout));
  }
  SetMucCommUrl(r.File);
  c_.File = std::move(r.File);
  return "";
}

std::string Store::Load(const std::string& path) {
  std::lock_guard lock(clock_);
  return loadLocked(path);
}

Config Store::New(const std::string& path) {
  std::string error;
  {
    std::lock_guard lock(clock_);
    error = loadLocked(path);
    if (error.empty()) return c_;
  }
  helper::FailBadly(error);
}

void Store::LoadEnvironment() {
  std::lock_guard lock(clock_);
  const auto read = [this](const char* name) {
    return helper::StripQuotes(env_(name).value_or(""));
  };
  c_.Material = platform::UpperBySimpleMapping(read("QELO_RSU_VRX_TYPE"));
  c_.RsuNumber = read("QELO_RSU_NR");
  c_.OnWall = platform::UpperBySimpleMapping(read("QELO_RSU_TESTWALL")) == "TRUE";
}

void Store::SetPaas(bool paas) {
  std::lock_guard lock(clock_);
  c_.Paas = paas;
  if (paas) {
    c_.File.Logging.LogFiles.clear();
    c_.File.Logging.StdoutLevel = "info";
  }
}

void Store::SetVerbose(bool verbose) {
  std::lock_guard lock(clock_);
  c_.Verbose = verbose;
  if (verbose) c_.File.Logging.StdoutLevel = "debug";
}

Config Store::Get() const {
  std::lock_guard lock(clock_);
  return c_;
}

bool Store::IsDMQ() const {
  std::lock_guard lock(clock_);
  return c_.Material == "DMQ";
}

// Handed out without the lock: the logger set-up takes it once during
// start-up, when no other task exists, and the block never changes after.
const logging::Config& Store::LoggingBlock() const { return c_.File.Logging; }

Config New(const std::string& path) { return processStore().New(path); }
void LoadEnvironment() { processStore().LoadEnvironment(); }
void SetPaas(bool paas) { processStore().SetPaas(paas); }
void SetVerbose(bool verbose) { processStore().SetVerbose(verbose); }
Config Get() { return processStore().Get(); }
bool IsDMQ() { return processStore().IsDMQ(); }
const logging::Config& LoggingBlock() { return processStore().LoggingBlock(); }

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  const bool negative = platform::TakeSign(text);
  return platform::SignedValue(text, 10, negative);
}

std::uint32_t GetPort(std::string_view port) {
  const auto value = ParseDecimal(port);
  if (!value) {
    logging::Logf(logging::Level::Error, "Illegal Return port {}", port);
    return 0;
  }
  // No range test: the low 32 bits of the value.
  return static_cast<std::uint32_t>(*value);
}

}  // namespace lumivane::config
