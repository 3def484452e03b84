// peersim's entry: flags, then the simulator until Ctrl-C or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "peersim.h"

namespace {

// One write per line, so that lines from different threads never interleave
// and a pipe reader (the demo script, a test) sees each line as it happens.
void writeLine(const std::string& line) {
  static std::mutex mu;
  const std::string out = line + "\n";
  std::lock_guard lock(mu);
  std::size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using lumivane::peersim::ParseResult;
  const std::string program = argc > 0 ? argv[0] : "peersim";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseResult parsed = lumivane::peersim::ParseArgs(args);
  if (parsed.outcome == ParseResult::Outcome::Help) {
    std::fputs(lumivane::peersim::Usage(program).c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == ParseResult::Outcome::Error) {
    std::fprintf(stderr, "peersim: %s\n%s", parsed.error.c_str(),
                 lumivane::peersim::Usage(program).c_str());
    return 2;
  }

  // Block the stop signals before any thread exists, so that only sigwait
  // below takes them; a peer that hangs up is an error value, not a death.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  lumivane::peersim::Simulator sim(parsed.options, writeLine);
  std::string error;
  if (!sim.Open(&error)) {
    std::fprintf(stderr, "peersim: %s\n", error.c_str());
    return 1;
  }
  sim.Start();
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  writeLine(sig == SIGINT ? "peersim: interrupted, stopping" : "peersim: terminated, stopping");
  sim.Stop();
  return 0;
}
