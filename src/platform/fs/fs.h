// The file-system calls of the service behind one interface, so a test can
// make any one of them fail (a full disk, a rename refused, an interrupted
// read) without touching the real disk's rights; and reading a whole file,
// the one way the configuration, the version file and anything else is read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumivane::platform::fs {

struct FileInfo {
  std::int64_t size = 0;
  mode_t mode = 0;  // permission bits only
  uid_t uid = 0;
  gid_t gid = 0;
  bool regular = true;      // false for a device, a FIFO, a socket, a directory
  std::uint64_t links = 1;  // names the file has; 0 once every one was removed
};

struct DirEntry {
  std::string name;
  bool isDirectory = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `dir` and every missing parent with `mode`; an existing
  // directory is success.
  virtual std::error_code MkdirAll(const std::string& dir, mode_t mode) = 0;
  // Follows symbolic links; a missing file is std::errc::no_such_file_or_directory.
  virtual std::error_code Stat(const std::string& path, FileInfo& info) = 0;
  // Never replaces an existing `to`: std::errc::file_exists then.
  virtual std::error_code Rename(const std::string& from, const std::string& to) = 0;
  virtual std::error_code Chown(const std::string& path, uid_t uid, gid_t gid) = 0;
  // open(2); the descriptor, or -1 with `ec` set. Never waits: a FIFO
  // without a reader fails (ENXIO) instead of blocking the open.
  virtual int Open(const std::string& path, int flags, mode_t mode, std::error_code& ec) = 0;
  // Writes all of `data` (repeating after short writes); returns the bytes
  // written, fewer than asked only with `ec` set.
  virtual std::size_t Write(int fd, std::string_view data, std::error_code& ec) = 0;
  // ftruncate(2): cuts the file back to `size` bytes.
  virtual std::error_code Truncate(int fd, std::int64_t size) = 0;
  virtual void Close(int fd) = 0;
  virtual std::error_code ReadDir(const std::string& dir, std::vector<DirEntry>& entries) = 0;
  virtual std::error_code Remove(const std::string& path) = 0;

  // The calls ReadAll makes. Each is one system call and reports every
  // failure, EINTR included: the interrupted call is ReadAll's to repeat.
  // OpenRead opens for reading; without `waitForWriter`, a FIFO opens at once
  // (O_NONBLOCK) instead of waiting for a writer.
  virtual int OpenRead(const std::string& path, bool waitForWriter, std::error_code& ec) = 0;
  virtual std::error_code StatOpen(int fd, FileInfo& info) = 0;
  // read(2): up to `size` bytes into `buffer`; 0 at the end.
  virtual std::size_t Read(int fd, char* buffer, std::size_t size, std::error_code& ec) = 0;
  // pread(2): up to `size` bytes from `offset` on, without moving the file
  // position; one call, EINTR reported like every other failure.
  virtual std::size_t ReadAt(int fd, char* buffer, std::size_t size, std::int64_t offset,
                             std::error_code& ec) = 0;
};

// The real thing, on POSIX calls.
class PosixFileSystem : public FileSystem {
 public:
  std::error_code MkdirAll(const std::string& dir, mode_t mode) override;
  std::error_code Stat(const std::string& path, FileInfo& info) override;
  std::error_code Rename(const std::string& from, const std::string& to) override;
  std::error_code Chown(const std::string& path, uid_t uid, gid_t gid) override;
  int Open(const std::string& path, int flags, mode_t mode, std::error_code& ec) override;
  std::size_t Write(int fd, std::string_view data, std::error_code& ec) override;
  std::error_code Truncate(int fd, std::int64_t size) override;
  void Close(int fd) override;
  std::error_code ReadDir(const std::string& dir, std::vector<DirEntry>& entries) override;
  std::error_code Remove(const std::string& path) override;
  int OpenRead(const std::string& path, bool waitForWriter, std::error_code& ec) override;
  std::error_code StatOpen(int fd, FileInfo& info) override;
  std::size_t Read(int fd, char* buffer, std::size_t size, std::error_code& ec) override;
  std::size_t ReadAt(int fd, char* buffer, std::size_t size, std::int64_t offset,
                     std::error_code& ec) override;
};

// What ReadAll accepts; the defaults take anything that reads.
struct ReadLimits {
  // More bytes than this fail the read with EFBIG.
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
  // Anything but a regular file (a directory, a device, a FIFO) fails the
  // open with EINVAL, before a byte is read.
  bool regularOnly = false;
  // A FIFO's open waits for its writer and the FIFO is read to the writer's
  // end. Without it the open never waits, and a FIFO nobody writes to reads
  // as empty.
  bool waitForWriter = true;
};

struct ReadResult {
  std::string content;         // empty when `error` is set
  std::error_code error;       // never EINTR
  std::string_view operation;  // "open" or "read", the step that failed
};

// The whole content of `path`. A call interrupted by a signal is made again
// and never reported; a read that returns fewer bytes than asked is followed
// by the next until the end. Nothing throws: a file too large for the memory
// fails the read with ENOMEM.
ReadResult ReadAll(FileSystem& fs, const std::string& path, const ReadLimits& limits);
// The same on the real file system.
ReadResult ReadAll(const std::string& path, const ReadLimits& limits);

}  // namespace lumivane::platform::fs
