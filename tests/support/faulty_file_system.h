// A file system for tests that fails chosen calls: the real one underneath,
// with faults injected through the seam every module's file access goes
// through (a full disk, a refused rename, an interrupted or short read).
#pragma once

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/fs.h"

namespace lumivane::testsupport {

using platform::fs::DirEntry;
using platform::fs::FileInfo;
using platform::fs::PosixFileSystem;

// The real file system, except that the n-th call (counting from 1) of a
// chosen operation fails with a chosen error, or every call from then on, and
// reads may be cut short. It can also pretend that every file belongs to a
// chosen owner, so that handing ownership on is seen without root's rights.
class FaultyFileSystem : public PosixFileSystem {
 public:
  enum class Op {
    MkdirAll,
    Stat,
    Rename,
    Chown,
    Open,
    Write,
    Truncate,
    ReadDir,
    Remove,
    OpenRead,
    StatOpen,
    Read,
    ReadAt
  };
  struct ChownCall {
    std::string path;
    uid_t uid;
    gid_t gid;
  };

  // `partial`: a failing Write still writes that many bytes first.
  void FailNth(Op op, int n, std::errc error, bool andAfter = false, std::size_t partial = 0) {
    std::lock_guard lock(mu_);
    faults_[op] = Fault{n, std::make_error_code(error), andAfter, partial};
  }
  // Every Read from now on returns at most `bytes` bytes.
  void ShortReads(std::size_t bytes) {
    std::lock_guard lock(mu_);
    readAtMost_ = bytes;
  }
  void Heal() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  // From now on Stat and StatOpen report `uid` and `gid` as every file's
  // owner, and Chown only records what it is handed (see Chowns) and succeeds.
  void PretendOwner(uid_t uid, gid_t gid) {
    std::lock_guard lock(mu_);
    owner_ = ChownCall{"", uid, gid};
  }
  std::vector<ChownCall> Chowns() const {
    std::lock_guard lock(mu_);
    return chowns_;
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
    const auto ec = PosixFileSystem::Stat(path, info);
    pretend(info);
    return ec;
  }
  std::error_code Rename(const std::string& from, const std::string& to) override {
    if (auto ec = hit(Op::Rename)) return ec;
    return PosixFileSystem::Rename(from, to);
  }
  std::error_code Chown(const std::string& path, uid_t uid, gid_t gid) override {
    if (auto ec = hit(Op::Chown)) return ec;
    {
      std::lock_guard lock(mu_);
      if (owner_) {
        chowns_.push_back({path, uid, gid});
        return {};
      }
    }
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
  int OpenRead(const std::string& path, bool waitForWriter, std::error_code& ec) override {
    if ((ec = hit(Op::OpenRead))) return -1;
    return PosixFileSystem::OpenRead(path, waitForWriter, ec);
  }
  std::error_code StatOpen(int fd, FileInfo& info) override {
    if (auto ec = hit(Op::StatOpen)) return ec;
    const auto ec = PosixFileSystem::StatOpen(fd, info);
    pretend(info);
    return ec;
  }
  std::size_t Read(int fd, char* buffer, std::size_t size, std::error_code& ec) override {
    if ((ec = hit(Op::Read))) return 0;
    std::size_t most;
    {
      std::lock_guard lock(mu_);
      most = readAtMost_;
    }
    return PosixFileSystem::Read(fd, buffer, std::min(size, most), ec);
  }
  std::size_t ReadAt(int fd, char* buffer, std::size_t size, std::int64_t offset,
                     std::error_code& ec) override {
    if ((ec = hit(Op::ReadAt))) return 0;
    return PosixFileSystem::ReadAt(fd, buffer, size, offset, ec);
  }

 private:
  struct Fault {
    int n;
    std::error_code error;
    bool andAfter;
    std::size_t partial;
  };
  void pretend(FileInfo& info) const {
    std::lock_guard lock(mu_);
    if (owner_) {
      info.uid = owner_->uid;
      info.gid = owner_->gid;
    }
  }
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
  std::size_t readAtMost_ = std::numeric_limits<std::size_t>::max();
  std::optional<ChownCall> owner_;
  std::vector<ChownCall> chowns_;
};

}  // namespace lumivane::testsupport
