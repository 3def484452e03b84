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
// call; a refused write is this sink's error. When its output is the journal
// (asked once, when the sink is made at set-up) each line starts with the
// priority prefix of its level, which the journal takes off and files the
// line under; anywhere else the line goes out unchanged.
class StdoutSink : public Sink {
 public:
  StdoutSink(std::shared_ptr<Output> out, std::shared_ptr<const TextLineFormat> format)
      : out_(std::move(out)), format_(std::move(format)), journal_(out_->IsJournal()) {}
  std::error_code Emit(const Entry& entry) override;

 private:
  std::shared_ptr<Output> out_;
  std::shared_ptr<const TextLineFormat> format_;
  bool journal_;
};

// Renders a JSON line into its file, within its own size limit. A file that
// cannot be written loses the line silently: the sink never reports it, so
// later sinks are unaffected. Sinks whose entries name one file share its
// RotatingFile, so their lines never overlap.
class FileSink : public Sink {
 public:
  FileSink(std::shared_ptr<RotatingFile> file, std::int64_t maxBytes)
      : file_(std::move(file)), maxBytes_(maxBytes) {}
  std::error_code Emit(const Entry& entry) override;

 private:
  JsonLineFormat format_;
  std::shared_ptr<RotatingFile> file_;
  std::int64_t maxBytes_;
};

}  // namespace lumivane::logging
