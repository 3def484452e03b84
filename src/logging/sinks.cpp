#include "logging/sinks.h"

namespace lumivane::logging {

namespace {
// Room for what a rendered line adds around its message (time, level,
// quoting), so that a usual line is rendered without growing the string.
constexpr std::size_t kLineOverhead = 64;

// The journal's priority for `level`: "<2>" (critical) for panic and fatal,
// "<3>" error, "<4>" warning, "<6>" info, "<7>" debug and trace.
std::string_view journalPrefix(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return "<2>";
    case Level::Error:
      return "<3>";
    case Level::Warning:
      return "<4>";
    case Level::Info:
      return "<6>";
    case Level::Debug:
    case Level::Trace:
      break;
  }
  return "<7>";
}
}  // namespace

std::error_code StdoutSink::Emit(const Entry& entry) {
  std::string line;
  line.reserve(kLineOverhead + entry.message.size());
  if (journal_) line.append(journalPrefix(entry.level));
  format_->Render(entry, line);
  return out_->Write(line);
}

std::error_code FileSink::Emit(const Entry& entry) {
  std::string line;
  line.reserve(kLineOverhead + entry.message.size());
  format_.Render(entry, line);
  // A log file that cannot take the line loses that line alone, silently:
  // the sinks after it still get the entry, and the file is tried again
  // with the next one.
  (void)file_->Write(line, maxBytes_);
  return {};
}

}  // namespace lumivane::logging
