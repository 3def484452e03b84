/*
 * Swaps the global logger's whole arrangement for one whose sinks all lead to a single in-memory
 * recorder, and puts the former arrangement back on destruction. Entries arrive through the
 * recorder's Emit under its mutex. Readers copy the list out under the same mutex and then search
 * or format the copy, so a test may read while other threads still log.
 */
#include "support/log_capture.h"

#include <mutex>

#include "logging/format.h"
#include "logging/logger_core.h"
#include "logging/output.h"

namespace lumivane::testsupport {

namespace {
class RecordingSink : public logging::Sink {
 public:
  std::error_code Emit(const logging::Entry& entry) override {
    std::lock_guard lock(mu);
    entries.push_back(entry);
    return {};
  }
  mutable std::mutex mu;
  std::vector<logging::Entry> entries;
};
}  // namespace

struct LogCapture::State {
  logging::Logger::Arrangement previous;
  std::shared_ptr<RecordingSink> recorder = std::make_shared<RecordingSink>();
};

LogCapture::LogCapture(logging::Level threshold) : state_(std::make_unique<State>()) {
  // The recorder is every level's only sink; the logger's own output
  // discards, so nothing reaches standard error.
  logging::Logger::Arrangement mine{threshold,
                                    std::make_shared<logging::DiscardOutput>(),
                                    std::make_shared<logging::TextLineFormat>(),
                                    {}};
  // One list with one recorder fills the slot of each level, so entries of different levels share
  // a single vector and keep the order in which they were emitted.
  const auto list = std::make_shared<const logging::Logger::SinkList>(1, state_->recorder);
  mine.sinks.fill(list);
  // Replace returns the arrangement it displaces; the destructor hands exactly that back.
  state_->previous = logging::Global().Replace(std::move(mine));
}

LogCapture::~LogCapture() { logging::Global().Replace(std::move(state_->previous)); }

std::vector<logging::Entry> LogCapture::Entries() const {
  std::lock_guard lock(state_->recorder->mu);
  return state_->recorder->entries;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& e : Entries()) out.push_back(e.message);
  return out;
}

std::string LogCapture::Lines() const {
  const auto entries = Entries();
  if (entries.empty()) return "no lines were logged\n";
  std::string out = std::to_string(entries.size()) + " line(s) logged:\n";
  for (const auto& e : entries) {
    out += "  [";
    out += logging::LevelName(e.level);
    out += "] ";
    out += e.message;
    out += '\n';
  }
  return out;
}

::testing::AssertionResult LogCapture::Has(logging::Level level, std::string_view message) const {
  for (const auto& e : Entries()) {
    if (e.level == level && e.message == message) {
      // Lines takes a fresh copy, so the text may also show entries logged after this search
      // began.
      return ::testing::AssertionSuccess()
             << "[" << logging::LevelName(level) << "] " << message << " was logged; " << Lines();
    }
  }
  return ::testing::AssertionFailure()
         << "[" << logging::LevelName(level) << "] " << message << " was not logged; " << Lines();
}

}  // namespace lumivane::testsupport
