// Reading the configuration file: its bytes, its YAML schema, the return
// timeout default and the environment references.
#include <fmt/format.h>

#include <system_error>

#include "config/config.h"
#include "logging/logger.h"
#include "platform/fs/fs.h"
#include "platform/net/host.h"
#include "platform/text/ascii.h"
#include "platform/yaml/decoder.h"

namespace lumivane::config {

namespace {

using platform::yaml::Decoder;
using platform::yaml::Node;

constexpr std::chrono::nanoseconds kDefaultReturnTimeout = std::chrono::seconds(60);

// The operating system's description of `error`, in lower case, after the
// operation and the path: "open config.yaml: no such file or directory".
std::string systemError(std::string_view operation, const std::string& path, int error) {
  return fmt::format("{} {}: {}", operation, path,
                     platform::AsciiLower(std::generic_category().message(error)));
}

// A configuration is a few kilobytes; this bound keeps an endless device or
// a runaway file from taking the memory before decoding could refuse it.
// Read as any file: a FIFO waits for its writer and is read to the writer's
// end, so an operator may feed the configuration through a pipe or a secrets
// agent. A directory opens and then fails its first read.
constexpr platform::fs::ReadLimits kConfigLimits{
    .maxBytes = 1 << 20, .regularOnly = false, .waitForWriter = true};

void decodeHost(Decoder& d, const Node& node, Host& out) {
  d.Record(node, "config::Host", out, [&](std::string_view key, const Node& v) {
    if (key == "host") d.String(v, out.Host);
    if (key == "port") d.String(v, out.Port);
    if (key == "url") d.String(v, out.Url);
    if (key == "timeout") d.Duration(v, out.Timeout);
    if (key == "interval") d.Duration(v, out.Interval);
  });
}

void decodeMetrics(Decoder& d, const Node& node, MetricsEntry& out) {
  d.Record(node, "config::MetricsEntry", out, [&](std::string_view key, const Node& v) {
    if (key == "prometheus") d.String(v, out.Prometheus);
  });
}

void decodeLogFile(Decoder& d, const Node& node, logging::LogFile& out) {
  d.Record(node, "logging::LogFile", out, [&](std::string_view key, const Node& v) {
    if (key == "filename") d.String(v, out.Filename);
    if (key == "level_filter") d.String(v, out.LevelFilter);
    if (key == "size_limit_in_mb") d.Int64(v, out.SizeLimit);
  });
}

void decodeLogging(Decoder& d, const Node& node, logging::Config& out) {
  d.Record(node, "logging::Config", out, [&](std::string_view key, const Node& v) {
    if (key == "default_level") d.String(v, out.DefaultLevel);
    if (key == "stdout_level") d.String(v, out.StdoutLevel);
    if (key == "log_files") {
      d.List(v, "list of logging::LogFile", out.LogFiles,
             [&](const Node& item, logging::LogFile& file) { decodeLogFile(d, item, file); });
    }
  });
}

}  // namespace

FileResult DecodeConfigFile(std::string_view bytes) {
  FileResult r;
  const platform::yaml::ParseResult parsed = platform::yaml::Parse(bytes);
  if (!parsed.error.empty()) {
    r.Error = parsed.error;
    return r;
  }
  const Node* root = parsed.document->Root();
  if (root == nullptr) return r;
  Decoder d(*parsed.document);
  ConfigFile& f = r.File;
  d.Record(*root, "config::ConfigFile", f, [&](std::string_view key, const Node& v) {
    if (key == "rest") decodeHost(d, v, f.Rest);
    if (key == "muc_comm") decodeHost(d, v, f.MucComm);
    if (key == "return") decodeHost(d, v, f.Return);
    if (key == "qelo") decodeHost(d, v, f.Qelo);
    if (key == "logging") decodeLogging(d, v, f.Logging);
    if (key == "metrics") decodeMetrics(d, v, f.Metrics);
  });
  r.Error = d.Error();
  if (!r.Error.empty()) r.File = ConfigFile{};
  return r;
}

FileResult ReadConfig(const std::string& path, const Environment& env) {
  logging::Logf(logging::Level::Info, "Using {} as config", path);
  const platform::fs::ReadResult bytes = platform::fs::ReadAll(path, kConfigLimits);
  if (bytes.error) {
    return FileResult{{}, systemError(bytes.operation, path, bytes.error.value())};
  }
  FileResult r = DecodeConfigFile(bytes.content);
  if (!r.Error.empty()) return r;

  ConfigFile& f = r.File;
  // Only the return entry's timeout has a default, and only an exact zero
  // takes it: a negative value is left for the caller to refuse.
  if (f.Return.Timeout.count() == 0) f.Return.Timeout = kDefaultReturnTimeout;
  for (std::string* value : {&f.Rest.Host, &f.Rest.Port, &f.MucComm.Host, &f.MucComm.Port,
                             &f.Return.Host, &f.Return.Port}) {
    *value = overrideFromEnvironment(*value, env);
  }
  // A switch that reads as neither would leave the operator guessing whether
  // the scraper finds anything: refuse it at start instead.
  f.Metrics.Prometheus = overrideFromEnvironment(f.Metrics.Prometheus, env);
  const std::string& on = f.Metrics.Prometheus;
  if (!on.empty() && !platform::EqualAsciiCase(on, "true") &&
      !platform::EqualAsciiCase(on, "false")) {
    return FileResult{{}, fmt::format("metrics: prometheus must be true or false, not \"{}\"", on)};
  }
  return r;
}

bool PrometheusOn(const ConfigFile& file) {
  return platform::EqualAsciiCase(file.Metrics.Prometheus, "true");
}

std::string overrideFromEnvironment(std::string_view value, const Environment& env) {
  if (!value.starts_with("ENV")) return std::string(value);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = value.find(':', start);
    parts.push_back(value.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts[1].empty()) return std::string(value);
  if (const auto set = env(std::string(parts[1])); set && !set->empty()) return *set;
  // The default is the third part alone: a default with a colon in it is cut.
  return parts.size() >= 3 ? std::string(parts[2]) : std::string();
}

void SetMucCommUrl(ConfigFile& file) {
  // An IPv6 literal goes in brackets, as a URL needs it.
  file.MucComm.Url = fmt::format("http://{}/subscribe",
                                 platform::net::HostPort(file.MucComm.Host, file.MucComm.Port));
}

}  // namespace lumivane::config
