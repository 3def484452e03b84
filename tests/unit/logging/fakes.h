// Test doubles for the logging tests: an output that records or refuses, one
// that holds its writer up like a pipe nobody reads, a clock the test sets,
// and a file system that fails chosen calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "logging/file_system.h"
#include "logging/output.h"

namespace lumivane::logging::testfakes {

using namespace std::chrono_literals;
using std::chrono::system_clock;

class RecordingOutput : public Output {
 public:
  explicit RecordingOutput(bool terminal = false) : terminal_(terminal) {}
  std::error_code Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (failWith_) return failWith_;
    data_.append(bytes);
    ++writes_;
    return {};
  }
  bool IsTerminal() const override { return terminal_; }
  void FailWith(std::errc e) {
    std::lock_guard lock(mu_);
    failWith_ = std::make_error_code(e);
  }
  std::string data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  bool terminal_;
  mutable std::mutex mu_;
  std::string data_;
  int writes_ = 0;
  std::error_code failWith_;
};

// Passes writes on to `inner`, but while closed each write waits, as a write
// to a full pipe waits for its reader.
class GatedOutput : public Output {
 public:
  explicit GatedOutput(std::shared_ptr<Output> inner) : inner_(std::move(inner)) {}
  std::error_code Write(std::string_view bytes) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      opened_.wait(lock, [this] { return open_; });
      --waiting_;
    }
    return inner_->Write(bytes);
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Writes held up right now.
  int waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::shared_ptr<Output> inner_;
  mutable std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
  int waiting_ = 0;
};

// 2024-04-25 13:36:20 UTC, plus `extra`.
inline system_clock::time_point AprilTwentyFifth(system_clock::duration extra = {}) {
  using namespace std::chrono;
  return sys_days{year{2024} / April / 25} + 13h + 36min + 20s + extra;
}

// A clock that stands still until the test moves it; safe across threads.
class ManualClock {
 public:
  explicit ManualClock(system_clock::time_point t) : ns_(t.time_since_epoch().count()) {}
  system_clock::time_point operator()() const {
    return system_clock::time_point(system_clock::duration(ns_.load()));
  }
  void Set(system_clock::time_point t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(system_clock::duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<system_clock::rep> ns_;
};

// The real file system, except that the n-th call (counting from 1) of a
// chosen operation fails with a chosen error, or every call from then on.
class FaultyFileSystem : public PosixFileSystem {
 public:
  enum class Op { MkdirAll, Stat, Rename, Chown, Open, Write, Truncate, ReadDir, Remove };

  // `partial`: a failing Write still writes that many bytes first.
  void FailNth(Op op, int n, std::errc error, bool andAfter = false, std::size_t partial = 0) {
    std::lock_guard lock(mu_);
    faults_[op] = Fault{n, std::make_error_code(error), andAfter, partial};
  }
  void Heal() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  int Calls(Op op) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  std::error_code MkdirAll(const std::string& dir, mode_t mode) override {
    if (auto ec = hit(Op::MkdirAll)) return ec;
    return PosixFileSystem::MkdirAll(dir, mode);
  }
  std::error_code Stat(const std::string& path, FileInfo& info) override {
    if (auto ec = hit(Op::Stat)) return ec;
    return PosixFileSystem::Stat(path, info);
  }
  std::error_code Rename(const std::string& from, const std::string& to) override {
    if (auto ec = hit(Op::Rename)) return ec;
    return PosixFileSystem::Rename(from, to);
  }
  std::error_code Chown(const std::string& path, uid_t uid, gid_t gid) override {
    if (auto ec = hit(Op::Chown)) return ec;
    return PosixFileSystem::Chown(path, uid, gid);
  }
  int Open(const std::string& path, int flags, mode_t mode, std::error_code& ec) override {
    if ((ec = hit(Op::Open))) return -1;
    return PosixFileSystem::Open(path, flags, mode, ec);
  }
  std::size_t Write(int fd, std::string_view data, std::error_code& ec) override {
    std::size_t partial = 0;
    if (const auto fault = hit(Op::Write, &partial)) {
      const std::size_t written =
          partial > 0 ? PosixFileSystem::Write(fd, data.substr(0, partial), ec) : 0;
      ec = fault;
      return written;
    }
    return PosixFileSystem::Write(fd, data, ec);
  }
  std::error_code Truncate(int fd, std::int64_t size) override {
    if (auto ec = hit(Op::Truncate)) return ec;
    return PosixFileSystem::Truncate(fd, size);
  }
  std::error_code ReadDir(const std::string& dir, std::vector<DirEntry>& entries) override {
    if (auto ec = hit(Op::ReadDir)) return ec;
    return PosixFileSystem::ReadDir(dir, entries);
  }
  std::error_code Remove(const std::string& path) override {
    if (auto ec = hit(Op::Remove)) return ec;
    return PosixFileSystem::Remove(path);
  }

 private:
  struct Fault {
    int n;
    std::error_code error;
    bool andAfter;
    std::size_t partial;
  };
  std::error_code hit(Op op, std::size_t* partial = nullptr) {
    std::lock_guard lock(mu_);
    const int call = ++calls_[op];
    auto it = faults_.find(op);
    if (it == faults_.end()) return {};
    const Fault& f = it->second;
    if (call == f.n || (f.andAfter && call > f.n)) {
      if (partial) *partial = f.partial;
      return f.error;
    }
    return {};
  }
  mutable std::mutex mu_;
  std::map<Op, int> calls_;
  std::map<Op, Fault> faults_;
};

}  // namespace lumivane::logging::testfakes
