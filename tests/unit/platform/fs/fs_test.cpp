/*
 * Reads whole files under limits on size, file type and waiting, and checks the content, the error
 * and the name of the step that failed. Each table row builds a real target in a temporary
 * directory, then reads it through a file system that can inject an error or cut reads short. For
 * a FIFO with a writer, the writing thread has to start before the read and be joined after it,
 * since the two opens wait for each other. Descriptors are counted around the read to show that
 * success and failure alike leave none open.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "support/faulty_file_system.h"
#include "support/support.h"

namespace lumivane::platform::fs {
namespace {

using testsupport::FaultyFileSystem;
using Op = FaultyFileSystem::Op;

// The two FIFO kinds create the same node and differ only in whether a thread is started to write
// to it.
enum class Kind { File, Missing, Directory, FifoWithWriter, FifoWithoutWriter };

struct Fault {
  Op op;
  int nth;
  std::errc error;
};

// An absent error means the read must succeed, and operation is then empty; otherwise it names the
// failed step, "open" or "read". Failing rows expect empty content even when earlier reads had
// delivered data, as in ReadFails.
struct ReadRow {
  const char* name;
  Kind kind;
  std::string content;  // of the file, or what the FIFO's writer writes
  ReadLimits limits;
  std::optional<Fault> fault;
  std::size_t shortReads;  // 0: reads as large as asked
  std::string expected;
  std::optional<std::errc> error;
  std::string_view operation;
};

// The three fields are the largest accepted size in bytes, whether only a regular file will do,
// and whether opening a FIFO waits for its writer.
constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
constexpr ReadLimits kAnyFile{kAny, false, true};
constexpr ReadLimits kRegularNoWait{kAny, true, false};
// Serves the FIFO that has no writer: an open that waits, as with kAnyFile, would block there for
// good.
constexpr ReadLimits kAnyNoWait{kAny, false, false};
constexpr ReadLimits kTenBytes{10, false, true};

// Its length makes a second read necessary, which the faults on read 2 rely on. It stands above
// kRows because the rows copy it during static initialization, which runs from top to bottom.
const std::string kLong(40000, 'x');  // more than one read's buffer

// The cap is inclusive: 10 bytes pass under kTenBytes and 11 fail. With reads of at most 3 bytes
// no single read exceeds the cap, so the sizes have to be added up to notice it. An interrupted
// call is retried, while an I/O error ends the read. A directory opens and fails only when read,
// unless a regular file is demanded; that refusal and a failed stat both count as "open".
const ReadRow kRows[] = {
    {"Regular", Kind::File, "a: 1\n", kAnyFile, {}, 0, "a: 1\n", {}, ""},
    {"Empty", Kind::File, "", kAnyFile, {}, 0, "", {}, ""},
    {"RegularOnlyTakesAFile", Kind::File, "1.2.3\n", kRegularNoWait, {}, 0, "1.2.3\n", {}, ""},
    {"ExactlyTheCap", Kind::File, "0123456789", kTenBytes, {}, 0, "0123456789", {}, ""},
    {"OverTheCap",
     Kind::File,
     "0123456789+",
     kTenBytes,
     {},
     0,
     "",
     std::errc::file_too_large,
     "read"},
    {"OverTheCapAcrossShortReads",
     Kind::File,
     "0123456789+",
     kTenBytes,
     {},
     3,
     "",
     std::errc::file_too_large,
     "read"},
    {"ShortReads", Kind::File, kLong, kAnyFile, {}, 7, kLong, {}, ""},
    {"InterruptedOpen",
     Kind::File,
     "a",
     kAnyFile,
     Fault{Op::OpenRead, 1, std::errc::interrupted},
     0,
     "a",
     {},
     ""},
    {"InterruptedRead",
     Kind::File,
     kLong,
     kAnyFile,
     Fault{Op::Read, 2, std::errc::interrupted},
     0,
     kLong,
     {},
     ""},
    {"ReadFails", Kind::File, kLong, kAnyFile, Fault{Op::Read, 2, std::errc::io_error}, 0, "",
     std::errc::io_error, "read"},
    {"StatFails", Kind::File, "a", kRegularNoWait,
     Fault{Op::StatOpen, 1, std::errc::permission_denied}, 0, "", std::errc::permission_denied,
     "open"},
    {"Missing",
     Kind::Missing,
     "",
     kAnyFile,
     {},
     0,
     "",
     std::errc::no_such_file_or_directory,
     "open"},
    {"DirectoryFailsItsRead",
     Kind::Directory,
     "",
     kAnyFile,
     {},
     0,
     "",
     std::errc::is_a_directory,
     "read"},
    {"DirectoryIsNotRegular",
     Kind::Directory,
     "",
     kRegularNoWait,
     {},
     0,
     "",
     std::errc::invalid_argument,
     "open"},
    {"FifoWaitsForItsWriter", Kind::FifoWithWriter, kLong, kAnyFile, {}, 0, kLong, {}, ""},
    {"FifoWithoutWriterReadsEmpty", Kind::FifoWithoutWriter, "", kAnyNoWait, {}, 0, "", {}, ""},
    {"FifoIsNotRegular",
     Kind::FifoWithoutWriter,
     "",
     kRegularNoWait,
     {},
     0,
     "",
     std::errc::invalid_argument,
     "open"},
};

// GoogleTest finds this overload by argument type and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const ReadRow& row, std::ostream* os) { *os << row.name; }

// Relies on Linux's /proc. The descriptor that the listing itself opens is counted too, but
// equally in each call, so comparing two counts still works.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

class ReadAllTest : public ::testing::TestWithParam<ReadRow> {};

TEST_P(ReadAllTest, ReadsWhatItsLimitsAccept) {
  const ReadRow& row = GetParam();
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/target";
  switch (row.kind) {
    case Kind::File:
      dir.Write("target", row.content);
      break;
    case Kind::Missing:
      break;
    case Kind::Directory:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
    case Kind::FifoWithWriter:
    case Kind::FifoWithoutWriter:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
  }
  // The writer's open waits for the reader, as an operator's pipe would.
  std::thread writer;
  // No ASSERT may come between this start and the join below: its early return would destroy a
  // joinable thread, which terminates the program.
  if (row.kind == Kind::FifoWithWriter) {
    writer = std::thread([&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      std::size_t done = 0;
      // A write to a pipe may take only part of what it is given, so the loop goes on from the
      // bytes already written.
      while (done < row.content.size()) {
        const ssize_t n = ::write(fd, row.content.data() + done, row.content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }

  FaultyFileSystem fs;
  if (row.fault) fs.FailNth(row.fault->op, row.fault->nth, row.fault->error);
  if (row.shortReads > 0) fs.ShortReads(row.shortReads);
  // The writer's descriptor distorts neither count: its open cannot finish before the reader's,
  // and a read that reaches the FIFO's end does so only after the writer has closed.
  const std::size_t before = openDescriptors();
  const ReadResult got = ReadAll(fs, path, row.limits);
  const std::size_t after = openDescriptors();
  if (writer.joinable()) writer.join();

  // Sizes are compared first and the content only as true or false, so a mismatch does not print
  // 40000 characters.
  EXPECT_EQ(got.content.size(), row.expected.size());
  EXPECT_TRUE(got.content == row.expected);
  if (row.error) {
    EXPECT_TRUE(got.error == *row.error) << got.error.message();
  } else {
    EXPECT_FALSE(got.error) << got.error.message();
  }
  EXPECT_EQ(got.operation, row.operation);
  EXPECT_EQ(after, before) << "a descriptor was left open";
}

// The row names become part of the test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Limits, ReadAllTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes the overload without a file system argument, and shows that default limits accept a small
// regular file.
TEST(ReadAllTest, RealFileSystem) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("f", "hello");
  EXPECT_EQ(ReadAll(path, {}).content, "hello");
}

}  // namespace
}  // namespace lumivane::platform::fs
