/*
 * Carries out the file-system interface with POSIX calls and builds whole-file reading on top of
 * it. Failures come back as error codes taken from errno. Open, Write and Truncate repeat a call
 * that a signal interrupted, whereas OpenRead, Read and ReadAt make one attempt and report it.
 * ReadAll relies on that split: it opens, optionally checks the file type, reads in chunks until
 * the end and closes the descriptor, repeating interrupted opens and reads itself.
 */
#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>

namespace lumivane::platform::fs {

namespace {
// Call this straight after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::system_category()}; }

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.mode = st.st_mode & 0777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.regular = S_ISREG(st.st_mode);
  info.links = st.st_nlink;
  return info;
}

}  // namespace

std::error_code PosixFileSystem::MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || isDirectory(dir)) return {};
  // Parents first, one component at a time.
  std::size_t pos = 0;
  // Each turn extends the prefix to the next slash: /a/b yields /a, then /a/b once find returns
  // npos, which also ends the loop. Prefixes ending in a slash, as from a// or a trailing slash,
  // name nothing new and are skipped.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) != 0) {
      // Saved first because the stat inside isDirectory may change errno. EEXIST is normal here
      // for parents that already exist, or that another process has just made.
      const int err = errno;
      if (err == EEXIST && isDirectory(prefix)) continue;
      return {err, std::system_category()};
    }
  }
  return {};
}

std::error_code PosixFileSystem::Stat(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lastError();
  info = infoOf(st);
  return {};
}

std::error_code PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS mean the no-replace flag or the call itself is unsupported. Any other error,
  // an existing target included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return lastError();
  // A file system that cannot refuse atomically: look first.
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link at the target counts as
  // existing.
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : lastError();
}

std::error_code PosixFileSystem::Chown(const std::string& path, uid_t uid, gid_t gid) {
  return ::chown(path.c_str(), uid, gid) == 0 ? std::error_code{} : lastError();
}

int PosixFileSystem::Open(const std::string& path, int flags, mode_t mode, std::error_code& ec) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = lastError();
    return -1;
  }
  ec.clear();
  // Only the open must not wait; writes to a pipe with a reader block as
  // usual, so a full pipe never tears a line. Should clearing the flag fail,
  // the writer's own wait for room on a full pipe still keeps lines whole.
  if (const int status = ::fcntl(fd, F_GETFL); (flags & O_NONBLOCK) == 0 && status >= 0) {
    (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  // With standard input, output or error closed at start, open() hands out
  // that number, and text lines meant for standard output would land in the
  // log file. A log file's descriptor is therefore kept above 2.
  if (fd <= 2) {
    // Picks the lowest free number from 3 up. Close-on-exec has to be asked for again because a
    // duplicate does not inherit it, and errno is saved before close can change it.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    if (high < 0) ec = {err, std::system_category()};
    return high;
  }
  return fd;
}

std::size_t PosixFileSystem::Write(int fd, std::string_view data, std::error_code& ec) {
  std::size_t done = 0;
  ec.clear();
  while (done < data.size()) {
    // Continues where a short write stopped: if 4 of 10 bytes went out, the next call offers the
    // remaining 6.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::error_code PosixFileSystem::Truncate(int fd, std::int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? std::error_code{} : lastError();
}

void PosixFileSystem::Close(int fd) { ::close(fd); }

// Appends to entries without clearing it, in whatever order the directory yields the names.
std::error_code PosixFileSystem::ReadDir(const std::string& dir, std::vector<DirEntry>& entries) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return lastError();
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report a type, so it is looked up. lstat keeps the answer the same
    // as for a reported type: a symbolic link to a directory is not a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({name, isDir});
  }
  ::closedir(d);
  return {};
}

std::error_code PosixFileSystem::Remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code{} : lastError();
}

int PosixFileSystem::OpenRead(const std::string& path, bool waitForWriter, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (waitForWriter ? 0 : O_NONBLOCK));
  ec = fd < 0 ? lastError() : std::error_code{};
  return fd;
}

std::error_code PosixFileSystem::StatOpen(int fd, FileInfo& info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lastError();
  info = infoOf(st);
  return {};
}

std::size_t PosixFileSystem::Read(int fd, char* buffer, std::size_t size, std::error_code& ec) {
  const ssize_t n = ::read(fd, buffer, size);
  if (n < 0) {
    ec = lastError();
    return 0;
  }
  ec.clear();
  return static_cast<std::size_t>(n);
}

std::size_t PosixFileSystem::ReadAt(int fd, char* buffer, std::size_t size, std::int64_t offset,
                                    std::error_code& ec) {
  const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  if (n < 0) {
    ec = lastError();
    return 0;
  }
  ec.clear();
  return static_cast<std::size_t>(n);
}

namespace {
bool interrupted(const std::error_code& ec) { return ec == std::errc::interrupted; }
}  // namespace

ReadResult ReadAll(FileSystem& fs, const std::string& path, const ReadLimits& limits) {
  ReadResult out;
  // Drops what was read so far, so a failed result never carries partial content.
  const auto fail = [&](std::string_view operation, std::error_code ec) {
    out.content.clear();
    out.error = ec;
    out.operation = operation;
  };
  std::error_code ec;
  int fd;
  do {
    fd = fs.OpenRead(path, limits.waitForWriter, ec);
  } while (fd < 0 && interrupted(ec));
  if (fd < 0) {
    fail("open", ec);
    return out;
  }
  // The check is made on the open descriptor rather than the path, so the file examined is the one
  // read, even if the name is replaced meanwhile.
  if (limits.regularOnly) {
    FileInfo info;
    if (const auto statError = fs.StatOpen(fd, info)) {
      fail("open", statError);
    } else if (!info.regular) {
      fail("open", std::make_error_code(std::errc::invalid_argument));
    }
    if (out.error) {
      fs.Close(fd);
      return out;
    }
  }
  char buffer[16384];
  // Growing the content can throw; catching it here lets control reach the Close below, so the
  // descriptor is not leaked.
  try {
    for (;;) {
      const std::size_t n = fs.Read(fd, buffer, sizeof buffer, ec);
      if (ec) {
        if (interrupted(ec)) continue;
        fail("read", ec);
        break;
      }
      if (n == 0) break;
      // The content never exceeds maxBytes, so the subtraction cannot wrap, whereas adding n to
      // the size could with the default limit. With a limit of 10 and 8 bytes held, 2 more are
      // accepted and 3 fail.
      if (n > limits.maxBytes - out.content.size()) {
        fail("read", std::make_error_code(std::errc::file_too_large));
        break;
      }
      out.content.append(buffer, n);
    }
  } catch (const std::bad_alloc&) {
    fail("read", std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::length_error&) {
    // append throws this instead of bad_alloc when the string would pass its maximum size; callers
    // see the same error for both.
    fail("read", std::make_error_code(std::errc::not_enough_memory));
  }
  fs.Close(fd);
  return out;
}

ReadResult ReadAll(const std::string& path, const ReadLimits& limits) {
  PosixFileSystem fs;
  return ReadAll(fs, path, limits);
}

}  // namespace lumivane::platform::fs
