/*
 * Turns a ServiceConfig into YAML text, writes it to the test directory and runs the service there
 * as a child process. Start does this in order and then polls twice, first for the start line and
 * then for an answer over HTTP. The request helpers and Output rely on the state Start leaves in
 * the fixture: the launch options and the running process.
 */
#include "support/service.h"

namespace lumivane::testsupport {

std::string ServiceConfig::Quoted(int port) { return "\"" + std::to_string(port) + "\""; }

// Values are pasted in without quoting or checks, so what a test puts in a field reaches the
// service's parser literally.
std::string ServiceConfig::Yaml() const {
  std::string y;
  y += "rest:\n  host: " + restHost + "\n  port: " + restPort + "\n";
  y += "muc_comm:\n  host: " + mucHost + "\n  port: " + mucPort + "\n";
  if (!mucTimeout.empty()) y += "  timeout: " + mucTimeout + "\n";
  y += "return:\n  host: " + returnHost + "\n  port: " + returnPort + "\n";
  if (!returnTimeout.empty()) y += "  timeout: " + returnTimeout + "\n";
  // The URL decides for the whole block: without it an interval, even the default 1h, or a timeout
  // is not written.
  if (!qeloUrl.empty()) {
    y += "qelo:\n  url: " + qeloUrl + "\n";
    if (!qeloInterval.empty()) y += "  interval: " + qeloInterval + "\n";
    if (!qeloTimeout.empty()) y += "  timeout: " + qeloTimeout + "\n";
  }
  y += "logging:\n  default_level: " + defaultLevel + "\n  stdout_level: " + stdoutLevel + "\n";
  if (!logFiles.empty()) y += "  log_files:\n" + logFiles;
  return y;
}

std::unique_ptr<Process> ServiceTest::Run(const Launch& launch) const {
  Process::Options options;
  options.args = launch.args;
  options.args.insert(options.args.begin(), ServiceBinary());
  options.cwd = dir.path();
  options.env = {{"QELO_RSU_VRX_TYPE", "DMQ"},
                 {"QELO_RSU_NR", "4711"},
                 {"HTTP_PROXY", std::nullopt},
                 {"http_proxy", std::nullopt}};
  // Applied after the defaults, so the test's entry wins. A nullopt is passed on and makes Process
  // drop the variable: {"QELO_RSU_NR", nullopt} runs the service without a unit number.
  for (const auto& [name, value] : launch.env) options.env[name] = value;
  options.closeStdout = launch.closeStdout;
  options.stdoutPath = launch.stdoutPath;
  return std::make_unique<Process>(std::move(options));
}

void ServiceTest::WriteConfig(const ServiceConfig& config) const {
  dir.Write("config.yaml", config.Yaml());
}

void ServiceTest::Start(const ServiceConfig& config, Launch launch) {
  WriteConfig(config);
  // Stored before the wait because Output looks at launched.stdoutPath to decide whether standard
  // output can be read.
  launched = std::move(launch);
  service = Run(launched);
  const std::string& in = launched.startLineIn;
  ASSERT_TRUE(Eventually(
      [&] { return Output(in).find("running for material DMQ") != std::string::npos; }, 20s))
      << Output(in) << service->Stderr();
  // The start line does not wait for the listener's socket to open.
  ASSERT_TRUE(Eventually([&] { return StatusOf(Get("/livez")) == 200; }))
      << Output(in) << service->Stderr();
}

// The port is the fixture's number, not the text in ServiceConfig; a test must give both the same
// port, or the /livez wait in Start fails.
std::optional<ParsedResponse> ServiceTest::Get(const std::string& path,
                                               const std::string& from) const {
  return HttpRequest(restPort, "GET", path, "", {}, from);
}

std::optional<ParsedResponse> ServiceTest::Post(const std::string& body,
                                                const std::string& from) const {
  return HttpRequest(restPort, "POST", "/", body, {{"Content-Type", "application/json"}}, from);
}

std::string ServiceTest::Metric() const {
  const auto r = Get("/metricz");
  return r ? r->body : "<no answer>";
}

std::string ServiceTest::Output(const std::string& file) const {
  if (!file.empty()) return dir.Read(file);
  return launched.stdoutPath.empty() ? service->Stdout() : "";
}

int StatusOf(const std::optional<ParsedResponse>& r) { return r ? r->status : 0; }

}  // namespace lumivane::testsupport
