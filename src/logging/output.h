// Byte streams the logger writes whole lines to: a file descriptor (standard
// output, standard error) or nothing at all. Tests put their own in place.
#pragma once

#include <string_view>
#include <system_error>

namespace lumivane::logging {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `bytes`; the first failing write call's error is returned.
  virtual std::error_code Write(std::string_view bytes) = 0;
  // True when this is an operating-system file whose descriptor is a
  // terminal. Decides whether the initial text format colours its lines.
  virtual bool IsTerminal() const { return false; }
  // True when every byte written is thrown away, so the logger can skip
  // rendering lines for it.
  virtual bool Discards() const { return false; }
  // True when the bytes go to the systemd journal's stream, which takes a
  // "<N>" priority prefix off the start of each line.
  virtual bool IsJournal() const { return false; }
};

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  std::error_code Write(std::string_view bytes) override;
  bool IsTerminal() const override;
  // True when JOURNAL_STREAM, "device:inode" in decimal, names the file open
  // on this descriptor. systemd sets it for the standard streams it connects
  // to the journal; a child that inherited the variable but not the
  // descriptor (a pipe, a file, a terminal) sees another file. Read from the
  // environment at each call.
  bool IsJournal() const override;

 private:
  int fd_;
};

class DiscardOutput : public Output {
 public:
  std::error_code Write(std::string_view) override { return {}; }
  bool Discards() const override { return true; }
};

}  // namespace lumivane::logging
