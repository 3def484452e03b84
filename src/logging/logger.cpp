#include "logging/logger.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "logging/logger_core.h"
#include "logging/sinks.h"

namespace lumivane::logging {

namespace {
// What a queued entry costs beside its message: the entry, its closure and
// the line it is rendered into.
constexpr std::size_t kQueuedEntryOverhead = 256;

// The path a log file's name resolves to: absolute, without "." and "..",
// with the symbolic links of its existing part followed. Only looks, never
// creates.
std::string fileIdentity(const std::string& filename) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path absolute = fs::absolute(filename, ec);
  if (ec) return filename;
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : resolved.string();
}
}  // namespace

Logger::Logger(Options options) : options_(std::move(options)) {
  ownOutput_ = options_.stderrOutput;
  // The initial format colours only when its output, standard error, is a
  // terminal when the first line is rendered.
  std::shared_ptr<Output> probed = ownOutput_;
  ownFormat_ = std::make_shared<TextLineFormat>([probed] { return probed->IsTerminal(); }, now());
}

std::chrono::system_clock::time_point Logger::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// The last resort for the logger's own troubles: when standard error fails
// too, there is nowhere left to say so.
void Logger::writeStderr(std::string_view text) { (void)options_.stderrOutput->Write(text); }

void Logger::Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  Delivery delivery{Entry{now(), level, std::string(message)}, nullptr, nullptr, nullptr};
  const auto index = static_cast<std::size_t>(level);
  Writer* writer = nullptr;
  {
    std::lock_guard lock(mu_);
    delivery.sinks = sinks_[index];
    if (!ownOutputDiscards_) {
      delivery.ownOutput = ownOutput_;
      delivery.ownFormat = ownFormat_;
    }
    writer = writer_.get();
  }
  if (writer != nullptr) {
    const std::size_t bytes = kQueuedEntryOverhead + delivery.entry.message.size();
    writer->Push([this, d = std::move(delivery)] { deliver(d); }, bytes);
  } else {
    deliver(delivery);
  }
  if (level == Level::Panic) {
    // The entry reaches every output before the process ends.
    if (writer != nullptr) (void)writer->Drain(std::chrono::steady_clock::now() + kExitFlushBound);
    writeStderr(fmt::format("panic: {}\n", message));
    if (options_.exitAfterPanic) {
      options_.exitAfterPanic();
    } else {
      std::_Exit(2);
    }
  }
}

// Runs on the writer thread when there is one, else on the logging caller.
void Logger::deliver(const Delivery& delivery) {
  if (delivery.sinks) {
    // A failing sink costs only its own line: the entry still goes on.
    for (const auto& sink : *delivery.sinks) {
      if (const std::error_code ec = sink->Emit(delivery.entry)) {
        writeStderr(fmt::format("Failed to fire hook: {}\n", ec.message()));
      }
    }
  }
  if (delivery.ownOutput) {
    std::string line;
    delivery.ownFormat->Render(delivery.entry, line);
    std::lock_guard lock(ownMu_);
    if (const std::error_code ec = delivery.ownOutput->Write(line)) {
      writeStderr(fmt::format("Failed to write to log, {}\n", ec.message()));
    }
  }
}

bool Logger::Flush(std::chrono::steady_clock::time_point deadline) {
  Writer* writer = nullptr;
  {
    std::lock_guard lock(mu_);
    writer = writer_.get();
  }
  return writer == nullptr || writer->Drain(deadline);
}

void Logger::EndBy(std::chrono::steady_clock::time_point deadline) {
  Writer* writer = nullptr;
  {
    std::lock_guard lock(mu_);
    writer = writer_.get();
  }
  if (writer != nullptr) writer->EndBy(deadline);
}

void Logger::AddSink(std::shared_ptr<Sink> sink, Level upTo) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i <= static_cast<std::size_t>(upTo) && i < sinks_.size(); ++i) {
    auto list = sinks_[i] ? std::make_shared<SinkList>(*sinks_[i]) : std::make_shared<SinkList>();
    list->push_back(sink);
    sinks_[i] = std::move(list);
  }
}

Logger::Arrangement Logger::Replace(Arrangement arrangement) {
  std::lock_guard lock(mu_);
  Arrangement previous{static_cast<Level>(threshold_.load()), ownOutput_, ownFormat_, sinks_};
  threshold_.store(static_cast<std::uint32_t>(arrangement.threshold));
  ownOutput_ = std::move(arrangement.ownOutput);
  ownOutputDiscards_ = ownOutput_->Discards();
  ownFormat_ = std::move(arrangement.ownFormat);
  sinks_ = std::move(arrangement.sinks);
  return previous;
}

void Logger::Init(const Config& config) {
  Level level = Level::Info;
  if (const auto parsed = ParseLevel(config.DefaultLevel)) {
    level = *parsed;
  } else {
    // Still the initial state: this goes to standard error.
    Log(Level::Warning,
        fmt::format("failed to parse default loglevel {}, using info level", config.DefaultLevel));
  }
  {
    std::lock_guard lock(mu_);
    ownOutput_ = std::make_shared<DiscardOutput>();
    ownOutputDiscards_ = true;
  }
  threshold_.store(static_cast<std::uint32_t>(level));
  {
    // No probe: this format's output is the discarding stream, so it never
    // colours, and neither does standard output, which renders with it.
    std::lock_guard lock(mu_);
    ownFormat_ = std::make_shared<TextLineFormat>();
  }
  configureStdoutLevel(config.StdoutLevel);
  for (const LogFile& file : config.LogFiles) {
    addLogFile(file.Filename, file.LevelFilter, file.SizeLimit, level);
  }
  // Started last: the warnings above are written before Init returns, as
  // start-up expects of the lines it logs before the logger is set up.
  if (options_.background) {
    std::lock_guard lock(mu_);
    if (!writer_) writer_ = std::make_unique<Writer>(options_.queueBytes);
  }
}

void Logger::configureStdoutLevel(std::string_view text) {
  Level level = Level::Error;
  if (const auto parsed = ParseLevel(text)) {
    level = *parsed;
  } else {
    // No output exists yet that this warning could go through, and the
    // operator must learn that standard output shows errors only: it goes
    // to standard error as a text line, whatever the threshold.
    const Entry entry{now(), Level::Warning,
                      fmt::format("failed to parse stdout loglevel {}, using error level", text)};
    writeStderr(TextLineFormat().Render(entry));
  }
  std::shared_ptr<const TextLineFormat> format;
  {
    std::lock_guard lock(mu_);
    format = ownFormat_;
  }
  AddSink(std::make_shared<StdoutSink>(options_.stdoutOutput, std::move(format)), level);
}

void Logger::addLogFile(const std::string& filename, const std::optional<std::string>& levelFilter,
                        std::optional<std::int64_t> sizeLimit, Level defaultLevel) {
  Level level = defaultLevel;
  if (levelFilter) {
    if (const auto parsed = ParseLevel(*levelFilter)) {
      level = *parsed;
    } else {
      Log(Level::Warning,
          fmt::format("failed to parse loglevel {} for {}", *levelFilter, filename));
    }
  }
  const std::int64_t megabytes = sizeLimit.value_or(5);
  RotatingFile::Settings settings{filename, megabytes, /*maxAgeDays=*/1, /*maxBackups=*/3};
  auto file = std::make_shared<RotatingFile>(std::move(settings), options_.files);
  // Two writers on one file would each keep their own offset and size, and
  // write over each other's lines; entries naming the same file, however
  // spelt, share the first one's writer, each keeping its own size limit.
  const auto known = files_.try_emplace(fileIdentity(file->Filename()), file).first;
  AddSink(std::make_shared<FileSink>(
              known->second, RotatingFile::LimitInBytes(megabytes, options_.files.megabyte)),
          level);
}

Logger& Global() {
  // Never destroyed: threads may log while the process exits.
  static Logger* const logger = [] {
    Logger::Options options;
    options.stderrOutput = std::make_shared<FdOutput>(2);
    options.stdoutOutput = std::make_shared<FdOutput>(1);
    options.background = true;
    return new Logger(std::move(options));
  }();
  return *logger;
}

namespace {
// Built at process start, so the coloured lines count seconds from there.
[[maybe_unused]] const bool builtAtStart = (Global(), true);
}  // namespace

bool Enabled(Level level) { return Global().Enabled(level); }

void Log(Level level, std::string_view message) { Global().Log(level, message); }

void InitLogger(const Config& config) { Global().Init(config); }

bool Flush(std::chrono::steady_clock::time_point deadline) { return Global().Flush(deadline); }

void EndBy(std::chrono::steady_clock::time_point deadline) { Global().EndBy(deadline); }

void AddSink(std::shared_ptr<Sink> sink, Level upTo) { Global().AddSink(std::move(sink), upTo); }

}  // namespace lumivane::logging
