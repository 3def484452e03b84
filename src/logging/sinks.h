// The two kinds of sink the logger set-up registers: standard output (text
// lines) and a log file (JSON lines through a RotatingFile).
#pragma once

#include <memory>

#include "logging/format.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "logging/rotating_file.h"

namespace lumivane::logging {

// Renders with the logger's text format and writes each line with one write
// call; a refused write is this sink's error.
class StdoutSink : public Sink {
 public:
  StdoutSink(std::shared_ptr<Output> out, std::shared_ptr<const TextLineFormat> format)
      : out_(std::move(out)), format_(std::move(format)) {}
  std::error_code Emit(const Entry& entry) override;

 private:
  std::shared_ptr<Output> out_;
  std::shared_ptr<const TextLineFormat> format_;
};

// Renders a JSON line into its file. A file that cannot be written loses the
// line silently: the sink never reports it, so later sinks are unaffected.
class FileSink : public Sink {
 public:
  explicit FileSink(std::unique_ptr<RotatingFile> file) : file_(std::move(file)) {}
  std::error_code Emit(const Entry& entry) override;
  RotatingFile& file() { return *file_; }

 private:
  JsonLineFormat format_;
  std::unique_ptr<RotatingFile> file_;
};

}  // namespace lumivane::logging
