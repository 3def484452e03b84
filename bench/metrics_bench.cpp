// What counting costs the road (one PUT's worth of calls, from one thread and
// from several at once), and what one scrape costs the event loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "metrics/counters.h"
#include "metrics/exposition.h"

namespace lumivane::metrics {
namespace {

Counters& shared() {
  static Counters c;
  return c;
}

// The calls one forwarded status message makes: the intake's outcome, the
// PUT's status class, its latency and the queue's length.
void BM_CountOnePut(benchmark::State& state) {
  Counters& c = shared();
  std::int64_t i = 0;
  for (auto _ : state) {
    c.SetValuesWaiting(1);
    c.CountPutAnswered(200);
    c.ObservePut(std::chrono::microseconds(++i % 5000));
    c.CountReceived(Received::Forwarded);
    c.SetValuesWaiting(0);
  }
}
BENCHMARK(BM_CountOnePut);
BENCHMARK(BM_CountOnePut)->Threads(2);

void BM_RenderScrape(benchmark::State& state) {
  Counters& c = shared();
  const Sources sources{.counters = &c,
                        .age = [] { return std::chrono::nanoseconds(1500000000); },
                        .tdd = [] { return true; },
                        .version = "1.0.0"};
  for (auto _ : state) {
    std::string text = Render(sources);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RenderScrape);

}  // namespace
}  // namespace lumivane::metrics
