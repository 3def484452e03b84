// A log file limited in size. Lines are appended to one file; when the next
// line would make it larger than the limit, the file is renamed to a backup
// whose name carries the UTC time of the rotation, and a fresh file takes
// its place with the old one's permission bits, owner and group. A
// housekeeping thread of each file deletes backups beyond a count or older
// than an age; the backups this writer made outrank older ones, so a clock
// set back never costs the newest lines. A file left with a torn last line
// (a power cut) gets a line feed before the first line of the run; a file
// removed while open is noticed and made again; a full disk gives up the
// oldest backup for the newest line. Failures are never reported upward: the
// line is lost for this file, and the next line starts over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "logging/output.h"
#include "platform/fs/fs.h"

namespace lumivane::logging {

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using ElapsedClock = std::function<std::chrono::steady_clock::time_point()>;

  // What the file runs on; tests replace each piece.
  struct Env {
    std::shared_ptr<platform::fs::FileSystem> fs;  // null: the real file system
    Clock now;                                     // null: the system clock
    ElapsedClock elapsed;                          // null: the steady clock
    std::shared_ptr<Output> errors;                // null: standard error
    std::int64_t megabyte = 1 << 20;               // bytes in one unit of the size limit
  };

  // How long an open file goes at most without asking whether it was
  // removed: one fstat(2) per interval, on the writer's thread.
  static constexpr std::chrono::seconds kRemovalCheckInterval{1};

  struct Settings {
    std::string filename;    // empty: <tmp>/<program>-rotating.log
    std::int64_t maxSizeMb;  // 0 stands for 100; negative refuses every line
    int maxAgeDays;          // 0: no age rule
    int maxBackups;          // 0: no count rule
  };

  explicit RotatingFile(Settings settings);
  RotatingFile(Settings settings, Env env);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  struct Result {
    std::size_t written = 0;
    std::error_code error;
  };
  // Appends one line, rotating first when it would not fit.
  Result Write(std::string_view line) { return Write(line, maxBytes_); }
  // The same within a limit of the caller's: log-file entries that name one
  // file share its RotatingFile, each with the size limit it was given.
  Result Write(std::string_view line, std::int64_t maxBytes);

  const std::string& Filename() const { return filename_; }
  // The size limit in bytes that the settings came to.
  std::int64_t MaxBytesForTest() const { return maxBytes_; }

  // Blocks until no housekeeping request is pending or running.
  void WaitForHousekeepingForTest();

  // The backup name of `filename` for a rotation at `t` (UTC, milliseconds).
  static std::string BackupName(const std::string& filename,
                                std::chrono::system_clock::time_point t);

  // A size limit in bytes: `megabytes` units of `unit` bytes, 0 standing for
  // 100; saturates instead of overflowing.
  static std::int64_t LimitInBytes(std::int64_t megabytes, std::int64_t unit);

 private:
  std::error_code openExistingOrNew(std::size_t lineSize, std::int64_t maxBytes);
  std::error_code openNew();
  std::error_code rotate();
  std::error_code renameToBackup();
  bool endsInLineFeed(std::int64_t size);
  bool removedWhileOpen();
  std::size_t append(std::string_view data, std::error_code& ec);
  bool giveUpOldestBackup();
  void closeFile();
  void requestHousekeeping();
  void housekeepingLoop();
  void housekeep();

  // Backup names tried, one millisecond apart, before a rotation gives up.
  static constexpr int kBackupNameAttempts = 1000;

  const std::string filename_;
  const std::int64_t maxBytes_;
  const int maxAgeDays_;
  const int maxBackups_;
  const std::shared_ptr<platform::fs::FileSystem> fs_;
  const Clock now_;
  const ElapsedClock elapsed_;
  const std::shared_ptr<Output> errors_;

  std::mutex mu_;  // held for the whole of each write
  int fd_ = -1;
  std::int64_t size_ = 0;
  bool rotates_ = true;  // false while the open file is no regular file
  // The open file's last line is not whole (a power cut, a fragment that
  // could not be taken back): the next line starts with a line feed.
  bool lineFeedFirst_ = false;
  std::chrono::steady_clock::time_point removalChecked_;
  std::optional<std::chrono::system_clock::time_point> lastBackup_;  // to the millisecond

  // The one-place housekeeping queue and its thread.
  std::mutex hkMu_;
  std::condition_variable hkCv_;
  bool hkPending_ = false;
  bool hkRunning_ = false;
  bool hkStop_ = false;
  // Names of the latest backups this writer made, oldest first; as many as
  // the count rule keeps. Written by the writer, read by housekeeping.
  std::deque<std::string> madeHere_;
  std::thread hkThread_;
};

}  // namespace lumivane::logging
