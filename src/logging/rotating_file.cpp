#include "logging/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <set>
#include <vector>

namespace lumivane::logging {

using platform::fs::DirEntry;
using platform::fs::FileInfo;
using platform::fs::PosixFileSystem;

namespace {

using std::chrono::system_clock;

constexpr std::string_view kStampLayout = "0000-00-00T00-00-00.000";

std::string defaultFilename() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string_view program = program_invocation_name;
  if (const auto slash = program.rfind('/'); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  if (dir.back() != '/') dir.push_back('/');
  return dir + std::string(program) + "-rotating.log";
}

// The pieces of a log file's path that backups are named and found by.
struct PathParts {
  std::string dir;     // for listing and creating: "." when the name has no slash
  std::string lead;    // the name up to and including its last slash
  std::string prefix;  // base name without extension
  std::string ext;     // from the base name's last full stop on, or empty
};

PathParts splitPath(const std::string& filename) {
  // Built by construction, not assignment: GCC 12 misreads an assignment of
  // a short literal here as an overlapping copy (-Wrestrict) at -O2.
  const auto slash = filename.rfind('/');
  const bool bare = slash == std::string::npos;
  std::string base = bare ? filename : filename.substr(slash + 1);
  const auto dot = base.rfind('.');
  const bool noExt = dot == std::string::npos;
  return PathParts{
      bare ? std::string(".") : (slash == 0 ? std::string("/") : filename.substr(0, slash)),
      bare ? std::string() : filename.substr(0, slash + 1),
      noExt ? base : base.substr(0, dot),
      noExt ? std::string() : base.substr(dot),
  };
}

bool readNumber(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Reads a backup time stamp (2024-04-25T13-36-19.123, UTC); it must be a
// real date and time, not only the right shape.
bool parseStamp(std::string_view s, system_clock::time_point& out) {
  if (s.size() != kStampLayout.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kStampLayout[i] != '0' && s[i] != kStampLayout[i]) return false;
  }
  int y, mo, d, h, mi, sec, ms;
  if (!readNumber(s, 0, 4, y) || !readNumber(s, 5, 2, mo) || !readNumber(s, 8, 2, d) ||
      !readNumber(s, 11, 2, h) || !readNumber(s, 14, 2, mi) || !readNumber(s, 17, 2, sec) ||
      !readNumber(s, 20, 3, ms)) {
    return false;
  }
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return false;
  out = sys_days{date} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{ms};
  return true;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::int64_t RotatingFile::LimitInBytes(std::int64_t megabytes, std::int64_t unit) {
  if (megabytes == 0) megabytes = 100;
  std::int64_t bytes;
  if (__builtin_mul_overflow(megabytes, unit, &bytes)) {
    return megabytes > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
  }
  return bytes;
}

RotatingFile::RotatingFile(Settings settings) : RotatingFile(std::move(settings), Env{}) {}

RotatingFile::RotatingFile(Settings settings, Env env)
    : filename_(settings.filename.empty() ? defaultFilename() : std::move(settings.filename)),
      maxBytes_(LimitInBytes(settings.maxSizeMb, env.megabyte)),
      maxAgeDays_(settings.maxAgeDays),
      maxBackups_(settings.maxBackups),
      fs_(env.fs ? std::move(env.fs) : std::make_shared<PosixFileSystem>()),
      now_(env.now ? std::move(env.now) : Clock([] { return system_clock::now(); })),
      elapsed_(env.elapsed ? std::move(env.elapsed)
                           : ElapsedClock([] { return std::chrono::steady_clock::now(); })),
      errors_(env.errors ? std::move(env.errors) : std::make_shared<FdOutput>(2)) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(hkMu_);
    hkStop_ = true;
  }
  hkCv_.notify_all();
  if (hkThread_.joinable()) hkThread_.join();
  std::lock_guard lock(mu_);
  closeFile();
}

std::string RotatingFile::BackupName(const std::string& filename, system_clock::time_point t) {
  const PathParts p = splitPath(filename);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", p.lead, p.prefix,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000), p.ext);
}

RotatingFile::Result RotatingFile::Write(std::string_view line, std::int64_t maxBytes) {
  std::lock_guard lock(mu_);
  const auto length = static_cast<std::int64_t>(line.size());
  if (length > maxBytes) return {0, std::make_error_code(std::errc::file_too_large)};
  // Lines written after an operator removed the file (or its directory)
  // would be seen by nobody: it is closed, and made again below.
  if (fd_ >= 0 && rotates_ && removedWhileOpen()) closeFile();
  if (fd_ < 0) {
    if (auto ec = openExistingOrNew(line.size(), maxBytes)) return {0, ec};
  }
  if (rotates_ && size_ + (lineFeedFirst_ ? 1 : 0) + length > maxBytes) {
    if (auto ec = rotate()) return {0, ec};
  }
  Result r;
  std::string withLineFeed;
  for (bool retried = false;; retried = true) {
    std::string_view data = line;
    if (lineFeedFirst_) {
      withLineFeed.assign(1, '\n').append(line);
      data = withLineFeed;
    }
    const std::size_t written = append(data, r.error);
    if (!r.error) lineFeedFirst_ = false;
    r.written = written - std::min(written, data.size() - line.size());
    // On a full disk the newest line wins over the oldest backup, once.
    if (retried || r.error != std::errc::no_space_on_device || !giveUpOldestBackup()) break;
  }
  return r;
}

std::size_t RotatingFile::append(std::string_view data, std::error_code& ec) {
  std::size_t written = fs_->Write(fd_, data, ec);
  // A line cut short (the disk filled up midway) is taken back out, or the
  // next line would be glued to its fragment and spoilt as well. Should that
  // fail, the fragment stays and the next line starts on a line of its own.
  if (ec && written > 0) {
    if (!fs_->Truncate(fd_, size_)) {
      written = 0;
    } else {
      lineFeedFirst_ = true;
    }
  }
  size_ += static_cast<std::int64_t>(written);
  return written;
}

std::error_code RotatingFile::openExistingOrNew(std::size_t lineSize, std::int64_t maxBytes) {
  requestHousekeeping();
  rotates_ = true;
  FileInfo info;
  if (auto ec = fs_->Stat(filename_, info)) {
    if (ec == std::errc::no_such_file_or_directory) return openNew();
    return ec;
  }
  // A device or a FIFO with a reader at the log path (/dev/null, a pipe to
  // another program) takes the lines as they come and is never rotated:
  // renaming it would take it away from everybody else who uses it.
  if (!info.regular) {
    std::error_code ec;
    const int fd = fs_->Open(filename_, O_WRONLY | O_APPEND, 0644, ec);
    if (fd >= 0) {
      fd_ = fd;
      size_ = 0;
      rotates_ = false;
      return {};
    }
  }
  // An exact fit rotates here, unlike in Write: a file found on disk is not
  // topped up to the last byte.
  if (info.size + static_cast<std::int64_t>(lineSize) >= maxBytes) return rotate();
  std::error_code ec;
  const int fd = fs_->Open(filename_, O_WRONLY | O_APPEND, 0644, ec);
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = info.size;
  removalChecked_ = elapsed_();
  // A power cut can leave the last line torn, or the file extended with NUL
  // bytes its data never reached: this run's first line starts on a line of
  // its own, so that it stays whole.
  lineFeedFirst_ = info.size > 0 && !endsInLineFeed(info.size);
  return {};
}

// Whether the byte at `size` - 1 is a line feed; a file that cannot be read
// counts as torn, since a blank line costs a reader less than a glued one.
bool RotatingFile::endsInLineFeed(std::int64_t size) {
  std::error_code ec;
  const int fd = fs_->OpenRead(filename_, /*waitForWriter=*/false, ec);
  if (fd < 0) return false;
  char last = '\0';
  std::size_t n;
  do {
    n = fs_->ReadAt(fd, &last, 1, size - 1, ec);
  } while (ec == std::errc::interrupted);
  fs_->Close(fd);
  return !ec && n == 1 && last == '\n';
}

// Asks the open descriptor, not the name, at most once per interval: a
// link count of 0 means every name of the file is gone. Costs one clock
// read per line and one fstat(2) per interval.
bool RotatingFile::removedWhileOpen() {
  const auto t = elapsed_();
  if (t - removalChecked_ < kRemovalCheckInterval) return false;
  removalChecked_ = t;
  FileInfo info;
  return !fs_->StatOpen(fd_, info) && info.links == 0;
}

std::error_code RotatingFile::rotate() {
  closeFile();
  if (auto ec = openNew()) return ec;
  requestHousekeeping();
  return {};
}

std::error_code RotatingFile::openNew() {
  const PathParts parts = splitPath(filename_);
  if (auto ec = fs_->MkdirAll(parts.dir, 0755)) return ec;
  mode_t mode = 0600;
  FileInfo old;
  if (!fs_->Stat(filename_, old)) {
    mode = old.mode;
    if (auto ec = renameToBackup()) return ec;
    std::error_code ec;
    const int fd = fs_->Open(filename_, O_CREAT | O_WRONLY | O_TRUNC, mode, ec);
    if (fd < 0) return ec;
    fs_->Close(fd);
    if (auto chownEc = fs_->Chown(filename_, old.uid, old.gid)) return chownEc;
  }
  // Appending, like the open of an existing file: a writer this process
  // cannot see (a hard link, another process) never writes over its lines.
  std::error_code ec;
  const int fd = fs_->Open(filename_, O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, mode, ec);
  if (fd < 0) return ec;
  fd_ = fd;
  size_ = 0;
  lineFeedFirst_ = false;
  removalChecked_ = elapsed_();
  return {};
}

// The backup takes the name of the rotation's millisecond, but never replaces
// a backup: when that millisecond is not later than this writer's previous
// backup (two rotations within one millisecond, or a clock set back), it takes
// the millisecond after the previous one, and when a file of the name exists
// already, the next millisecond whose name is free. The name keeps the backup
// form, so housekeeping still finds it, and the newest backup always carries
// the latest time, so the count rule never deletes it first.
std::error_code RotatingFile::renameToBackup() {
  using std::chrono::milliseconds;
  std::chrono::system_clock::time_point t = std::chrono::floor<milliseconds>(now_());
  if (lastBackup_ && t <= *lastBackup_) t = *lastBackup_ + milliseconds(1);
  std::error_code ec;
  for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt, t += milliseconds(1)) {
    const std::string backup = BackupName(filename_, t);
    ec = fs_->Rename(filename_, backup);
    if (!ec) {
      lastBackup_ = t;
      std::lock_guard lock(hkMu_);
      madeHere_.push_back(backup.substr(splitPath(filename_).lead.size()));
      while (madeHere_.size() > static_cast<std::size_t>(std::max(maxBackups_, 1))) {
        madeHere_.pop_front();
      }
    }
    if (ec != std::errc::file_exists) return ec;
  }
  return ec;
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) fs_->Close(fd_);
  fd_ = -1;
}

void RotatingFile::requestHousekeeping() {
  std::lock_guard lock(hkMu_);
  if (hkStop_) return;
  if (!hkThread_.joinable()) hkThread_ = std::thread([this] { housekeepingLoop(); });
  if (!hkPending_) {
    hkPending_ = true;
    hkCv_.notify_all();
  }
}

void RotatingFile::housekeepingLoop() {
  std::unique_lock lock(hkMu_);
  for (;;) {
    hkCv_.wait(lock, [this] { return hkPending_ || hkStop_; });
    if (hkStop_) return;
    hkPending_ = false;
    hkRunning_ = true;
    lock.unlock();
    housekeep();
    lock.lock();
    hkRunning_ = false;
    hkCv_.notify_all();
  }
}

void RotatingFile::WaitForHousekeepingForTest() {
  std::unique_lock lock(hkMu_);
  hkCv_.wait(lock, [this] { return (!hkPending_ && !hkRunning_) || hkStop_; });
}

namespace {

struct Backup {
  system_clock::time_point time;
  std::string name;
};

// The backups of `parts` among `entries`, newest first: PREFIX-STAMP.EXT,
// and the same compressed (.gz).
std::vector<Backup> backupsOf(const PathParts& parts, const std::vector<DirEntry>& entries) {
  std::vector<Backup> backups;
  const std::string start = parts.prefix + "-";
  const std::string gzExt = parts.ext + ".gz";
  for (const DirEntry& e : entries) {
    if (e.isDirectory || e.name.compare(0, start.size(), start) != 0) continue;
    const std::string_view rest = std::string_view(e.name).substr(start.size());
    system_clock::time_point t;
    if ((endsWith(rest, parts.ext) &&
         parseStamp(rest.substr(0, rest.size() - parts.ext.size()), t)) ||
        (endsWith(rest, gzExt) && parseStamp(rest.substr(0, rest.size() - gzExt.size()), t))) {
      backups.push_back({t, e.name});
    }
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

// Puts the backups this writer made (`madeHere`) first, newest first, and
// the others after them in their order. Their names' times cannot rank them
// against older backups after a clock was set back; the writer knows better.
void rankMadeHereFirst(std::vector<Backup>& backups, const std::deque<std::string>& madeHere) {
  std::stable_partition(backups.begin(), backups.end(), [&](const Backup& b) {
    return std::find(madeHere.begin(), madeHere.end(), b.name) != madeHere.end();
  });
}

// Moves the names of the backups beyond the newest `keep` into `doomed`
// (zero keeps all); a backup and its compressed twin count as one.
void pruneByCount(std::vector<Backup>& backups, int keep, std::vector<std::string>& doomed) {
  if (keep <= 0 || backups.size() <= static_cast<std::size_t>(keep)) return;
  std::set<std::string> kept;
  std::vector<Backup> remaining;
  for (Backup& b : backups) {
    std::string_view plain = b.name;
    if (endsWith(plain, ".gz")) plain.remove_suffix(3);
    kept.emplace(plain);
    if (kept.size() > static_cast<std::size_t>(keep)) {
      doomed.push_back(std::move(b.name));
    } else {
      remaining.push_back(std::move(b));
    }
  }
  backups = std::move(remaining);
}

}  // namespace

void RotatingFile::housekeep() {
  if (maxBackups_ == 0 && maxAgeDays_ == 0) return;
  const PathParts parts = splitPath(filename_);
  std::vector<DirEntry> entries;
  if (fs_->ReadDir(parts.dir, entries)) return;
  std::vector<Backup> backups = backupsOf(parts, entries);
  std::deque<std::string> madeHere;
  {
    std::lock_guard lock(hkMu_);
    madeHere = madeHere_;
  }
  rankMadeHereFirst(backups, madeHere);

  std::vector<std::string> doomed;
  pruneByCount(backups, maxBackups_, doomed);
  if (maxAgeDays_ > 0) {
    const auto cutoff = now_() - std::chrono::hours(24) * maxAgeDays_;
    for (Backup& b : backups) {
      // The backup just made holds the newest lines, whatever its name says.
      const bool justMade = !madeHere.empty() && b.name == madeHere.back();
      if (b.time < cutoff && !justMade) doomed.push_back(std::move(b.name));
    }
  }
  for (const std::string& name : doomed) {
    // A backup that cannot be removed now stays a candidate at the next
    // rotation's housekeeping; there is no one to tell but the log itself.
    (void)fs_->Remove(parts.dir + "/" + name);
  }
}

// Deletes the oldest of this file's backups, the one the count rule would
// delete first, and says so on standard error; nothing else in the directory
// is ever touched. Runs on the writer's thread, under its mutex, only after
// a write failed for want of room. False when no backup could be deleted.
bool RotatingFile::giveUpOldestBackup() {
  const PathParts parts = splitPath(filename_);
  std::vector<DirEntry> entries;
  if (fs_->ReadDir(parts.dir, entries)) return false;
  std::vector<Backup> backups = backupsOf(parts, entries);
  {
    std::lock_guard lock(hkMu_);
    rankMadeHereFirst(backups, madeHere_);
  }
  // Housekeeping may have taken the oldest meanwhile: then the next one.
  for (auto b = backups.rbegin(); b != backups.rend(); ++b) {
    if (!fs_->Remove(parts.dir + "/" + b->name)) {
      (void)errors_->Write(fmt::format("gave up backup {}{} for room\n", parts.lead, b->name));
      return true;
    }
  }
  return false;
}

}  // namespace lumivane::logging
