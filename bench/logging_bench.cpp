// Rendering one log line in each format, and writing lines through the
// rotating log file, rotations and housekeeping included.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logging/format.h"
#include "logging/logger_core.h"
#include "logging/rotating_file.h"
#include "logging/sinks.h"

namespace lumivane::logging {
namespace {

// A scratch directory for one benchmark run, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/logbench-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string kMessages[] = {
    "Tdd changed to true",
    "Error while sending message to qelo: Put \"http://10.0.0.7:8080/tis\": connection refused",
    "caf\xc3\xa9 \"quoted\" <tag> & tab\there",
};

// Rendering one entry as a text line or as a JSON line.
template <class Format>
void BM_Render(benchmark::State& state) {
  const Format format;
  const Entry entry{std::chrono::system_clock::now(), Level::Info,
                    kMessages[static_cast<std::size_t>(state.range(0))]};
  std::string line;
  for (auto _ : state) {
    line.clear();
    format.Render(entry, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK_TEMPLATE(BM_Render, TextLineFormat)->DenseRange(0, 2);
BENCHMARK_TEMPLATE(BM_Render, JsonLineFormat)->DenseRange(0, 2);

// A fresh entry time every call: the time stamp cache misses once a second
// at most, so this shows the zone conversion cost separately.
void BM_TextLineNewSecondEachTime(benchmark::State& state) {
  const TextLineFormat format;
  Entry entry{std::chrono::system_clock::now(), Level::Info, kMessages[0]};
  std::string line;
  for (auto _ : state) {
    entry.time += std::chrono::seconds(1);
    line.clear();
    format.Render(entry, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_TextLineNewSecondEachTime);

// Lines of a typical JSON log line's size into a file of 1 MB: one rotation
// about every 9,000 lines, three backups kept.
void BM_RotatingFileWrite(benchmark::State& state) {
  ScratchDir dir;
  RotatingFile file({dir.path() + "/bench.log", 1, 1, 3});
  const std::string line =
      JsonLineFormat().Render({std::chrono::system_clock::now(), Level::Info, kMessages[1]});
  for (auto _ : state) {
    benchmark::DoNotOptimize(file.Write(line).written);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_RotatingFileWrite)->UseRealTime();
BENCHMARK(BM_RotatingFileWrite)->UseRealTime()->Threads(2);

// A whole logging call after set-up: standard output discarded, one log file.
// With the argument 1 the calls queue for the writer thread, as in the
// service, and the time includes writing out what is queued at the end.
void BM_LogCallToFile(benchmark::State& state) {
  ScratchDir dir;
  Logger::Options options;
  options.stderrOutput = std::make_shared<DiscardOutput>();
  options.stdoutOutput = std::make_shared<DiscardOutput>();
  options.background = state.range(0) != 0;
  Logger logger(std::move(options));
  logger.Init({"info", "info", {{dir.path() + "/service.log", {}, 1}}});
  for (auto _ : state) logger.Log(Level::Info, kMessages[1]);
  (void)logger.Flush(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogCallToFile)->UseRealTime()->Arg(0)->Arg(1);
BENCHMARK(BM_LogCallToFile)->UseRealTime()->Arg(1)->Threads(2);

}  // namespace
}  // namespace lumivane::logging
