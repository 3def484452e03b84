// The end-to-end tests' one fixture: the built service in a temporary
// directory with a configuration written by ServiceConfig, started, awaited
// until its listener answers /livez, and talked to over loopback (post a
// status message, read the metric, probe).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace lumivane::testsupport {

// The configuration file, one field per entry the tests vary. Each value is
// the YAML scalar as written, so a test can quote a port, name an ENV:
// reference or spoil it on purpose. An empty timeout, interval or URL leaves
// the entry (or, for the URL, the whole qelo block) out.
struct ServiceConfig {
  std::string restHost = "127.0.0.1", restPort = "1";
  std::string mucHost = "127.0.0.1", mucPort = "1", mucTimeout;
  std::string returnHost = "127.0.0.1", returnPort = "1", returnTimeout;
  std::string qeloUrl, qeloInterval = "1h", qeloTimeout;
  std::string defaultLevel = "debug", stdoutLevel = "debug";
  std::string logFiles;  // the items of log_files, indented by four

  // A port as a quoted YAML string, the form the bundled configuration uses.
  static std::string Quoted(int port);
  std::string Yaml() const;
};

// How the binary is run. The environment is the test's own with the
// service's material and unit number set and no HTTP proxy; `env` adds to
// that or, with an empty value, removes.
struct Launch {
  std::vector<std::string> args = {"-f", "config.yaml"};
  std::map<std::string, std::optional<std::string>> env;
  bool closeStdout = false;
  std::string stdoutPath;  // empty: a file the fixture reads
  // Where the start line is awaited: empty for standard output, else a file
  // in the test directory (standard output may be closed or full).
  std::string startLineIn;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Runs the binary in dir with `launch.args`; waits for nothing.
  std::unique_ptr<Process> Run(const Launch& launch) const;
  // Writes `config` to dir/config.yaml.
  void WriteConfig(const ServiceConfig& config) const;
  // Writes `config`, runs the service, waits for its start line and then for
  // /livez to answer 200 on `restPort`. Use with ASSERT_NO_FATAL_FAILURE.
  void Start(const ServiceConfig& config, Launch launch = {});

  std::optional<ParsedResponse> Get(const std::string& path, const std::string& from = "") const;
  std::optional<ParsedResponse> Post(const std::string& body, const std::string& from = "") const;
  // The body of /metricz, or "<no answer>".
  std::string Metric() const;
  // Standard output, or a file in dir the service logs to. Standard output
  // sent elsewhere (/dev/full reads as endless zeros) reads as empty.
  std::string Output(const std::string& file = "") const;

  // The service stops first, before anything the test built around it.
  void TearDown() override { service.reset(); }

  TempDir dir;
  int restPort = 0;  // the listener's port: a free one, picked per test
  Launch launched;
  std::unique_ptr<Process> service;
};

// An answer's status, 0 for none.
int StatusOf(const std::optional<ParsedResponse>& r);

}  // namespace lumivane::testsupport
