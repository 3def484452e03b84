#include "logging/sinks.h"

namespace lumivane::logging {

std::error_code StdoutSink::Emit(const Entry& entry) {
  std::string line;
  line.reserve(64 + entry.message.size());
  format_->Render(entry, line);
  return out_->Write(line);
}

std::error_code FileSink::Emit(const Entry& entry) {
  std::string line;
  line.reserve(64 + entry.message.size());
  format_.Render(entry, line);
  (void)file_->Write(line, maxBytes_);
  return {};
}

}  // namespace lumivane::logging
