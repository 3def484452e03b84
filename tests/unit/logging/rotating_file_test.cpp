#include "logging/rotating_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fakes.h"
#include "support/faulty_file_system.h"
#include "support/support.h"

namespace lumivane::logging {
namespace {

namespace fs = std::filesystem;
using testfakes::AprilTwentyFifth;
using testfakes::ManualClock;
using testfakes::ManualElapsedClock;
using testfakes::RecordingOutput;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testsupport::FaultyFileSystem;
using Op = FaultyFileSystem::Op;

// Files are measured in a unit of 100 bytes, so a limit of 1 is 100 bytes.
constexpr std::int64_t kUnit = 100;

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileTest() : clock_(std::make_shared<ManualClock>(AprilTwentyFifth())) {
    oldMask_ = ::umask(022);
  }
  ~RotatingFileTest() override { ::umask(oldMask_); }

  std::unique_ptr<RotatingFile> Make(std::int64_t maxSize, int maxBackups = 3, int maxAge = 1,
                                     std::string name = "") {
    RotatingFile::Env env;
    env.fs = fs_;
    env.now = [c = clock_] { return (*c)(); };
    env.elapsed = [c = elapsed_] { return (*c)(); };
    env.errors = errors_;
    env.megabyte = kUnit;
    return std::make_unique<RotatingFile>(
        RotatingFile::Settings{name.empty() ? Path() : name, maxSize, maxAge, maxBackups}, env);
  }
  std::string Dir() const { return dir_.path() + "/logs"; }
  std::string Path() const { return Dir() + "/service.log"; }
  // Names in the log directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (!fs::exists(Dir())) return names;
    for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const std::string& path) { return testsupport::ReadFile(path); }
  static void Plant(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
  }
  static std::string Line(std::size_t size, char fill = 'x') {
    return std::string(size - 1, fill) + "\n";
  }

  testsupport::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualElapsedClock> elapsed_ = std::make_shared<ManualElapsedClock>();
  std::shared_ptr<RecordingOutput> errors_ = std::make_shared<RecordingOutput>();  // standard error
  std::shared_ptr<FaultyFileSystem> fs_ = std::make_shared<FaultyFileSystem>();
  mode_t oldMask_;
};

TEST_F(RotatingFileTest, LimitInUnits) {
  struct Case {
    std::int64_t mb, unit, want;
  } cases[] = {
      {5, 1 << 20, 5'242'880}, {0, 1 << 20, 104'857'600},           {1, kUnit, kUnit},
      {-1, 1 << 20, -1 << 20}, {INT64_MAX / 2, 1 << 20, INT64_MAX},  // saturates instead of
                                                                     // overflowing
  };
  for (const Case& c : cases) {
    RotatingFile::Env env;
    env.megabyte = c.unit;
    EXPECT_EQ(RotatingFile({"x.log", c.mb, 1, 3}, env).MaxBytesForTest(), c.want) << c.mb;
  }
}

TEST_F(RotatingFileTest, ExactFitIsAppendedWhileWritingAndTheNextLineRotates) {
  auto file = Make(1);
  EXPECT_EQ(file->Write(Line(60)).written, 60u);
  EXPECT_EQ(file->Write(Line(40, 'y')).written, 40u);
  EXPECT_THAT(Names(), ElementsAre("service.log"));
  EXPECT_EQ(Read(Path()), Line(60) + Line(40, 'y'));

  clock_->Set(AprilTwentyFifth(std::chrono::microseconds(-876'544)));  // 13:36:19.123456
  EXPECT_EQ(file->Write("z\n").written, 2u);
  EXPECT_THAT(Names(), ElementsAre("service-2024-04-25T13-36-19.123.log", "service.log"));
  EXPECT_EQ(Read(Dir() + "/service-2024-04-25T13-36-19.123.log"), Line(60) + Line(40, 'y'));
  EXPECT_EQ(Read(Path()), "z\n");
}

TEST_F(RotatingFileTest, AtOpeningAnExactFitAlreadyRotates) {
  struct Case {
    std::size_t existing;
    bool rotates;
  } cases[] = {{60, true}, {59, false}};
  for (const Case& c : cases) {
    fs::remove_all(Dir());
    Plant(Path(), Line(c.existing, 'o'));
    auto file = Make(1);
    EXPECT_EQ(file->Write(Line(40)).written, 40u);
    if (c.rotates) {
      EXPECT_EQ(Names().size(), 2u) << c.existing;
      EXPECT_EQ(Read(Path()), Line(40));
    } else {
      EXPECT_THAT(Names(), ElementsAre("service.log"));
      EXPECT_EQ(Read(Path()), Line(c.existing, 'o') + Line(40));
    }
  }
}

TEST_F(RotatingFileTest, RefusedLinesTouchNothing) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::size_t line;
  } cases[] = {{"longer_than_limit", 1, kUnit + 1}, {"negative_limit", -1, 2}};
  for (const Case& c : cases) {
    auto file = Make(c.limit);
    const auto r = file->Write(Line(c.line));
    EXPECT_EQ(r.written, 0u) << c.name;
    EXPECT_EQ(r.error, std::errc::file_too_large) << c.name;
    EXPECT_FALSE(fs::exists(Dir())) << c.name;  // not even the directory
  }
  // An over-long line between good ones costs only itself.
  auto file = Make(1);
  file->Write("a\n");
  file->Write(Line(kUnit + 1));
  file->Write("b\n");
  EXPECT_EQ(Read(Path()), "a\nb\n");
}

TEST_F(RotatingFileTest, BackupNames) {
  const auto t = AprilTwentyFifth(std::chrono::microseconds(-876'544));  // 13:36:19.123456
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"logs/service.log", "logs/service-2024-04-25T13-36-19.123.log"},
      {"service", "service-2024-04-25T13-36-19.123"},
      {"/var/log/a.b.json", "/var/log/a.b-2024-04-25T13-36-19.123.json"},
      {"dir.d/plain", "dir.d/plain-2024-04-25T13-36-19.123"},
      {"/x.log", "/x-2024-04-25T13-36-19.123.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(RotatingFile::BackupName(c.file, t), c.want);
  // Milliseconds are zero-filled; the names carry UTC whatever the local zone.
  const char* tz = std::getenv("TZ");
  const std::optional<std::string> savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
  ::setenv("TZ", "XST-2", 1);
  ::tzset();
  EXPECT_EQ(RotatingFile::BackupName("s.log", AprilTwentyFifth(std::chrono::milliseconds(7))),
            "s-2024-04-25T13-36-20.007.log");
  if (savedTz) {
    ::setenv("TZ", savedTz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(RotatingFileTest, ModesOfDirectoryFreshFileAndRotatedFile) {
  auto file = Make(1);
  file->Write(Line(60));
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::chmod(Path().c_str(), 0640), 0);
  file->Write(Line(60));  // rotates
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names().size(), 2u);
}

// The file system pretends the old file belongs to 4321:8765, which no test
// user could give it, and records what the rotation hands to Chown.
TEST_F(RotatingFileTest, RotatedFileKeepsOwnerAndGroup) {
  auto file = Make(1);
  file->Write(Line(60));
  fs_->PretendOwner(4321, 8765);
  file->Write(Line(60));  // rotates
  const auto chowns = fs_->Chowns();
  ASSERT_EQ(chowns.size(), 1u);
  EXPECT_EQ(chowns[0].path, Path());
  EXPECT_EQ(chowns[0].uid, 4321u);
  EXPECT_EQ(chowns[0].gid, 8765u);
  EXPECT_EQ(Read(Path()), Line(60));
  EXPECT_EQ(Names().size(), 2u);
}

// Each failure loses the line for this file only; the next line starts over.
// A backup, where one is made, holds what the file held before.
TEST_F(RotatingFileTest, FailuresLoseOneLineAndTheNextRetries) {
  const std::string full = Line(kUnit);
  const std::string backup = "service-2024-04-25T13-36-20.000.log";
  struct Case {
    const char* name;
    Op op;
    std::errc error;
    std::string existing;  // the file's content before the first line; empty: none
    bool lost;             // else "lost\n" lands in the file after all
    std::vector<std::string> wantNames;
    std::string wantCurrent;
    std::size_t partial = 0;  // bytes a failing write still writes
  } cases[] = {
      {.name = "mkdir_fails",
       .op = Op::MkdirAll,
       .error = std::errc::permission_denied,
       .existing = "",
       .lost = true,
       .wantNames = {"service.log"},
       .wantCurrent = "second\n"},
      {.name = "lookup_fails",
       .op = Op::Stat,
       .error = std::errc::permission_denied,
       .existing = "",
       .lost = true,
       .wantNames = {"service.log"},
       .wantCurrent = "second\n"},
      {.name = "disk_full",
       .op = Op::Write,
       .error = std::errc::no_space_on_device,
       .existing = "",
       .lost = true,
       .wantNames = {"service.log"},
       .wantCurrent = "second\n"},
      // The disk fills up within the line: its fragment is taken back out.
      {.name = "disk_full_midway",
       .op = Op::Write,
       .error = std::errc::no_space_on_device,
       .existing = "",
       .lost = true,
       .wantNames = {"service.log"},
       .wantCurrent = "second\n",
       .partial = 2},
      // The backup rename fails once: the full file stays, the next line rotates it.
      {.name = "rename_fails",
       .op = Op::Rename,
       .error = std::errc::no_space_on_device,
       .existing = full,
       .lost = true,
       .wantNames = {backup, "service.log"},
       .wantCurrent = "second\n"},
      // Ownership cannot be copied: the fresh empty file is there and is used next.
      {.name = "chown_fails",
       .op = Op::Chown,
       .error = std::errc::operation_not_permitted,
       .existing = full,
       .lost = true,
       .wantNames = {backup, "service.log"},
       .wantCurrent = "second\n"},
      // The existing file cannot be opened for appending: it becomes a backup
      // and a new file takes the line.
      {.name = "append_open_fails",
       .op = Op::Open,
       .error = std::errc::permission_denied,
       .existing = "first\n",
       .lost = false,
       .wantNames = {backup, "service.log"},
       .wantCurrent = "lost\nsecond\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs_ = std::make_shared<FaultyFileSystem>();
    if (!c.existing.empty()) Plant(Path(), c.existing);
    auto file = Make(1);
    fs_->FailNth(c.op, fs_->Calls(c.op) + 1, c.error, false, c.partial);
    const auto r = file->Write("lost\n");
    if (c.lost) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.written, 0u);
    } else {
      EXPECT_FALSE(r.error);
      EXPECT_EQ(r.written, 5u);
    }
    file->Write("second\n");
    EXPECT_EQ(Names(), c.wantNames);
    EXPECT_EQ(Read(Path()), c.wantCurrent);
    if (c.wantNames.size() == 2) {
      EXPECT_EQ(Read(Dir() + "/" + c.wantNames[0]), c.existing);
    }
  }
}

TEST_F(RotatingFileTest, WhileRenamingFailsEveryLineIsLost) {
  Plant(Path(), Line(kUnit));
  auto file = Make(1);
  fs_->FailNth(Op::Rename, 1, std::errc::read_only_file_system, /*andAfter=*/true);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(file->Write("x\n").error);
  EXPECT_EQ(Read(Path()), Line(kUnit));
  fs_->Heal();
  EXPECT_FALSE(file->Write("back\n").error);
  EXPECT_EQ(Read(Path()), "back\n");
}

TEST_F(RotatingFileTest, NothingExistsUntilTheFirstLine) {
  auto file = Make(1);
  file->WaitForHousekeepingForTest();
  EXPECT_FALSE(fs::exists(Dir()));
  EXPECT_EQ(fs_->Calls(Op::ReadDir), 0);  // housekeeping starts with the first line
  file->Write("a\n");
  file->WaitForHousekeepingForTest();
  EXPECT_EQ(fs_->Calls(Op::ReadDir), 1);
}

TEST_F(RotatingFileTest, NeverTakesTheNumberOfAClosedStandardOutput) {
  auto file = Make(1);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ::close(1);
  file->Write("a\n");
  file->WaitForHousekeepingForTest();
  const bool stdoutStillFree = ::fcntl(1, F_GETFD) < 0;
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_TRUE(stdoutStillFree);
  EXPECT_EQ(Read(Path()), "a\n");
}

std::string Stamp(std::chrono::system_clock::duration beforeNow) {
  const std::string name = RotatingFile::BackupName("service.log", AprilTwentyFifth() - beforeNow);
  return name.substr(std::string("service-").size(), 23);
}

TEST_F(RotatingFileTest, HousekeepingByCountAndAge) {
  using namespace std::chrono;
  const std::string b1 = "service-" + Stamp(1min) + ".log";
  const std::string b2 = "service-" + Stamp(2min) + ".log";
  const std::string b3 = "service-" + Stamp(3min) + ".log";
  const std::string b4 = "service-" + Stamp(4min) + ".log";
  const std::string b5 = "service-" + Stamp(5min) + ".log";
  const std::string day = "service-" + Stamp(24h) + ".log";
  const std::string older = "service-" + Stamp(24h + 1ms) + ".log";
  struct Case {
    const char* name;
    std::vector<std::string> planted;
    std::vector<std::string> kept;
  } cases[] = {
      {"three_newest_of_five", {b1, b2, b3, b4, b5}, {b1, b2, b3}},
      {"older_than_a_day_even_when_few", {b1, older}, {b1}},
      {"exactly_a_day_stays", {b1, day}, {b1, day}},
      {"gz_twin_counts_once", {b1, b2, b2 + ".gz", b3, b4}, {b1, b2, b2 + ".gz", b3}},
      {"gz_twins_go_together", {b1, b2, b3, b4, b4 + ".gz"}, {b1, b2, b3}},
      {"look_alikes_stay",
       {b1, b2, b3, "service-notes.log", "service-2024-13-01T00-00-00.000.log",
        "service-2023-02-29T00-00-00.000.log", "service-2024-04-25T13-36-19.12.log",
        "service-2020-01-01T00-00-00.000.txt", "other-2020-01-01T00-00-00.000.log",
        "service-2020-01-01T00-00-00.000.log.bak"},
       {b1, b2, b3, "service-notes.log", "service-2024-13-01T00-00-00.000.log",
        "service-2023-02-29T00-00-00.000.log", "service-2024-04-25T13-36-19.12.log",
        "service-2020-01-01T00-00-00.000.txt", "other-2020-01-01T00-00-00.000.log",
        "service-2020-01-01T00-00-00.000.log.bak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    for (const auto& n : c.planted) Plant(Dir() + "/" + n, "old\n");
    // A directory named like an old backup is never a backup.
    fs::create_directories(Dir() + "/service-2020-01-01T00-00-00.000.log");
    auto file = Make(1);
    file->Write("a\n");  // the first line requests housekeeping
    file->WaitForHousekeepingForTest();
    std::vector<std::string> want = c.kept;
    want.push_back("service.log");
    want.push_back("service-2020-01-01T00-00-00.000.log");
    EXPECT_THAT(Names(), UnorderedElementsAreArray(want));
  }
}

// After a power cut the file can end in a torn line, or in NUL bytes that
// the file system allotted but never wrote: this run's first line starts on
// a line of its own, and the lines after it as usual.
TEST_F(RotatingFileTest, AfterAPowerCutTheFirstLineStartsOnALineOfItsOwn) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string existing;
    bool tailUnreadable;
    std::string want;
  } cases[] = {
      {"whole_last_line", "old\n", false, "old\nnew\nnext\n"},
      {"torn_last_line", "{\"level\":\"in", false, "{\"level\":\"in\nnew\nnext\n"},
      {"nul_tail", "old\n\0\0\0"s, false, "old\n\0\0\0\nnew\nnext\n"s},
      {"only_nuls", "\0\0\0\0"s, false, "\0\0\0\0\nnew\nnext\n"s},
      {"empty_file", "", false, "new\nnext\n"},
      // Unsure, it ends the line: a blank line costs a reader less than a glued one.
      {"tail_unreadable", "old\n", true, "old\n\nnew\nnext\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs_ = std::make_shared<FaultyFileSystem>();
    Plant(Path(), c.existing);
    if (c.tailUnreadable) fs_->FailNth(Op::ReadAt, 1, std::errc::io_error);
    auto file = Make(1);
    const auto r = file->Write("new\n");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.written, 4u);
    file->Write("next\n");
    EXPECT_EQ(Read(Path()), c.want);
    EXPECT_THAT(Names(), ElementsAre("service.log"));
  }
  // The same when a line cut short by a full disk cannot be taken back out.
  fs::remove_all(Dir());
  fs_ = std::make_shared<FaultyFileSystem>();
  auto file = Make(1);
  file->Write("a\n");
  fs_->FailNth(Op::Write, fs_->Calls(Op::Write) + 1, std::errc::no_space_on_device, false, 2);
  fs_->FailNth(Op::Truncate, 1, std::errc::io_error);
  EXPECT_TRUE(file->Write("lost\n").error);
  file->Write("b\n");
  EXPECT_EQ(Read(Path()), "a\nlo\nb\n");
}

// A clock set back at boot gives this run's backups the earliest names of
// all; still the backups this writer makes are the last to go.
TEST_F(RotatingFileTest, AClockSetBackNeverCostsTheNewestLines) {
  using namespace std::chrono;
  const std::string b1 = "service-" + Stamp(1min) + ".log";
  const std::string b2 = "service-" + Stamp(2min) + ".log";
  const std::string b3 = "service-" + Stamp(3min) + ".log";
  for (const auto& n : {b1, b2, b3}) Plant(Dir() + "/" + n, "an earlier run\n");
  Plant(Path(), Line(kUnit, 'p'));  // the last lines of the run before the cut
  clock_->Set(AprilTwentyFifth(-days(5)));

  auto file = Make(1);
  const std::string first = RotatingFile::BackupName("service.log", (*clock_)());
  file->Write(Line(kUnit, '1'));  // rotates the full file at opening
  file->WaitForHousekeepingForTest();
  EXPECT_THAT(Names(), UnorderedElementsAreArray({first, b1, b2, std::string("service.log")}));
  EXPECT_EQ(Read(Dir() + "/" + first), Line(kUnit, 'p'));

  clock_->Advance(1s);
  const std::string second = RotatingFile::BackupName("service.log", (*clock_)());
  file->Write(Line(kUnit, '2'));
  file->WaitForHousekeepingForTest();
  EXPECT_THAT(Names(), UnorderedElementsAreArray({first, second, b1, std::string("service.log")}));
  EXPECT_EQ(Read(Dir() + "/" + second), Line(kUnit, '1'));
  EXPECT_EQ(Read(Path()), Line(kUnit, '2'));
}

// An operator removes the log file, or its whole directory, while the
// service runs. The open descriptor is asked once per interval; lines in
// between still go to the removed file, the next one to a new file at the
// configured path, made as at start.
TEST_F(RotatingFileTest, AFileRemovedWhileOpenIsMadeAgain) {
  struct Case {
    const char* name;
    bool wholeDirectory;
  } cases[] = {{"file", false}, {"directory", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs_ = std::make_shared<FaultyFileSystem>();
    auto file = Make(1);
    file->Write("a\n");
    if (c.wholeDirectory) {
      fs::remove_all(Dir());
    } else {
      fs::remove(Path());
    }
    file->Write("b\n");
    EXPECT_EQ(fs_->Calls(Op::StatOpen), 0);
    EXPECT_FALSE(fs::exists(Path()));

    elapsed_->Advance(RotatingFile::kRemovalCheckInterval);
    EXPECT_FALSE(file->Write("c\n").error);
    EXPECT_EQ(fs_->Calls(Op::StatOpen), 1);
    EXPECT_EQ(Read(Path()), "c\n");
    struct stat st {};
    ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A file still in place is kept.
  fs::remove_all(Dir());
  fs_ = std::make_shared<FaultyFileSystem>();
  auto file = Make(1);
  file->Write("a\n");
  elapsed_->Advance(RotatingFile::kRemovalCheckInterval);
  file->Write("b\n");
  EXPECT_EQ(fs_->Calls(Op::StatOpen), 1);
  EXPECT_EQ(Read(Path()), "a\nb\n");
  EXPECT_THAT(Names(), ElementsAre("service.log"));
}

// Its own backups fill a small card: a write refused for want of room gives
// up the oldest backup and is tried once more. One backup per line at most,
// and nothing in the directory but this file's backups.
TEST_F(RotatingFileTest, AFullDiskGivesUpTheOldestBackupForTheNewestLine) {
  using namespace std::chrono;
  const std::string b1 = "service-" + Stamp(1min) + ".log";
  const std::string b2 = "service-" + Stamp(2min) + ".log";
  const std::string b3 = "service-" + Stamp(3min) + ".log";
  const std::vector<std::string> strangers = {"service-notes.log", "notes.txt",
                                              "other-" + Stamp(9min) + ".log",
                                              "service-" + Stamp(9min) + ".log.bak"};
  struct Case {
    const char* name;
    std::vector<std::string> backups;
    bool stillFull;       // the second try fails too
    std::size_t partial;  // bytes the refused write still wrote
    std::vector<std::string> givenUp;
    bool lost;
  } cases[] = {
      {"oldest_of_three", {b1, b2, b3}, false, 0, {b3}, false},
      {"full_midway", {b1, b2, b3}, false, 2, {b3}, false},
      {"still_no_room", {b1, b2}, true, 0, {b2}, true},
      {"none_of_its_own", {}, false, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs_ = std::make_shared<FaultyFileSystem>();
    errors_ = std::make_shared<RecordingOutput>();
    for (const auto& n : c.backups) Plant(Dir() + "/" + n, "old\n");
    for (const auto& n : strangers) Plant(Dir() + "/" + n, "not ours\n");
    auto file = Make(1);
    file->Write("a\n");
    file->WaitForHousekeepingForTest();

    fs_->FailNth(Op::Write, fs_->Calls(Op::Write) + 1, std::errc::no_space_on_device, c.stillFull,
                 c.partial);
    const auto r = file->Write("new\n");
    if (c.lost) {
      EXPECT_EQ(r.error, std::errc::no_space_on_device);
    } else {
      EXPECT_FALSE(r.error);
    }
    EXPECT_EQ(Read(Path()), c.lost ? "a\n" : "a\nnew\n");
    std::vector<std::string> want = strangers;
    want.push_back("service.log");
    std::string wantErrors;
    for (const auto& n : c.backups) {
      if (std::find(c.givenUp.begin(), c.givenUp.end(), n) == c.givenUp.end()) {
        want.push_back(n);
      } else {
        wantErrors += "gave up backup " + Dir() + "/" + n + " for room\n";
      }
    }
    EXPECT_THAT(Names(), UnorderedElementsAreArray(want));
    EXPECT_EQ(errors_->data(), wantErrors);
  }
}

// What a small card does: a real tmpfs of four pages, three of them taken by
// backups, in a user and mount namespace of a child process. The child
// exits with 0 when the log file took every line and only the oldest backup
// gave way, with kNoNamespace when namespaces are not permitted here.
constexpr int kNoNamespace = 77;

int fillASmallCard(const std::string& mountPoint) {
  const auto writeFile = [](const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return !out.fail();
  };
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNoNamespace;
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", "0 " + uid + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + gid + " 1")) {
    return kNoNamespace;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string options = "size=" + std::to_string(4 * page);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) return kNoNamespace;

  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> backups;
  for (int i = 3; i >= 1; --i) {
    backups.push_back(
        RotatingFile::BackupName(mountPoint + "/service.log", now - std::chrono::minutes(i)));
    std::ofstream(backups.back()) << std::string(static_cast<std::size_t>(page - 1), 'b') << '\n';
  }
  auto errors = std::make_shared<RecordingOutput>();
  RotatingFile::Env env;
  env.errors = errors;
  env.megabyte = page;
  RotatingFile file({mountPoint + "/service.log", 2, 1, 3}, env);
  const std::string line(99, 'x');
  std::string want;
  while (want.size() < static_cast<std::size_t>(page) + 1000) {
    if (file.Write(line + "\n").error) return 1;
    want += line + "\n";
  }
  file.WaitForHousekeepingForTest();
  if (testsupport::ReadFile(mountPoint + "/service.log") != want) return 2;
  if (fs::exists(backups[0]) || !fs::exists(backups[1]) || !fs::exists(backups[2])) return 3;
  if (errors->data() != "gave up backup " + backups[0] + " for room\n") return 4;
  return 0;
}

TEST_F(RotatingFileTest, OnARealFullCardTheOldestBackupGivesWay) {
  fs::create_directories(Dir());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(fillASmallCard(Dir()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no user and mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a line lost, 2: wrong content, 3: wrong backups, "
                                       "4: wrong line on standard error";
}

TEST_F(RotatingFileTest, FiveRotationsLeaveThreeNewestBackups) {
  auto file = Make(1);
  std::vector<std::string> backups;
  file->Write(Line(kUnit, '0'));
  for (int i = 1; i <= 5; ++i) {
    clock_->Advance(std::chrono::seconds(1));
    backups.push_back(RotatingFile::BackupName("service.log", (*clock_)()));
    file->Write(Line(kUnit, static_cast<char>('0' + i)));
    file->WaitForHousekeepingForTest();
  }
  EXPECT_THAT(Names(), ElementsAre(backups[2], backups[3], backups[4], "service.log"));
  EXPECT_EQ(Read(Dir() + "/" + backups[4]), Line(kUnit, '4'));
  EXPECT_EQ(Read(Path()), Line(kUnit, '5'));
}

// Rotations within one millisecond, and a name already taken, never replace
// a backup: each takes the next free millisecond, and the count rule still
// recognises and orders them.
TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  const auto at = [](int ms) {
    return RotatingFile::BackupName("service.log", AprilTwentyFifth(std::chrono::milliseconds(ms)));
  };
  Plant(Dir() + "/" + at(0), "stranger\n");
  auto file = Make(1, /*maxBackups=*/3);
  file->Write(Line(kUnit, '0'));
  for (int i = 1; i <= 4; ++i) {
    file->Write(Line(kUnit, static_cast<char>('0' + i)));  // the clock stands still
    file->WaitForHousekeepingForTest();
  }
  EXPECT_THAT(Names(), ElementsAre(at(2), at(3), at(4), "service.log"));
  EXPECT_EQ(Read(Dir() + "/" + at(2)), Line(kUnit, '1'));
  EXPECT_EQ(Read(Dir() + "/" + at(3)), Line(kUnit, '2'));
  EXPECT_EQ(Read(Dir() + "/" + at(4)), Line(kUnit, '3'));
  EXPECT_EQ(Read(Path()), Line(kUnit, '4'));
}

// Whatever lies at the log file's name, the first line never waits on it.
TEST_F(RotatingFileTest, AFifoWithoutReaderNeverBlocks) {
  fs::create_directories(Dir());
  ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
  auto file = Make(1);
  // The FIFO cannot be opened for appending: a new file takes its place.
  EXPECT_FALSE(file->Write("a\n").error);
  EXPECT_EQ(Read(Path()), "a\n");
}

TEST_F(RotatingFileTest, ADeviceAtThePathIsWrittenButNeverRotated) {
  fs::create_directories(Dir());
  fs::create_symlink("/dev/null", Path());
  auto file = Make(1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(file->Write(Line(kUnit)).error);
  file->WaitForHousekeepingForTest();
  EXPECT_TRUE(fs::is_symlink(Path()));
  EXPECT_TRUE(fs::is_character_file(Path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1)
      << "a backup was made of the device";
}

TEST_F(RotatingFileTest, HousekeepingFailuresAreIgnored) {
  using namespace std::chrono;
  const std::string old = "service-" + Stamp(48h) + ".log";
  Plant(Dir() + "/" + old, "old\n");
  fs_->FailNth(Op::Remove, 1, std::errc::permission_denied);
  auto file = Make(1);
  file->Write(Line(kUnit));
  file->WaitForHousekeepingForTest();
  EXPECT_TRUE(fs::exists(Dir() + "/" + old));
  file->Write("rotate\n");  // the next run tries again
  file->WaitForHousekeepingForTest();
  EXPECT_FALSE(fs::exists(Dir() + "/" + old));
  EXPECT_EQ(Read(Path()), "rotate\n");
}

TEST_F(RotatingFileTest, EmptyNameFallsBackToTheTemporaryDirectory) {
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  const std::string program = fs::path(program_invocation_name).filename();
  struct Case {
    std::string tmpdir;
    std::string wantDir;
  } cases[] = {{dir_.path(), dir_.path()}, {"", "/tmp"}};
  for (const Case& c : cases) {
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    EXPECT_EQ(RotatingFile({"", 1, 1, 3}).Filename(), c.wantDir + "/" + program + "-rotating.log");
  }
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  RotatingFile file({"", 1, 1, 3});
  file.Write("x\n");
  EXPECT_EQ(Read(file.Filename()), "x\n");
  if (saved) {
    ::setenv("TMPDIR", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace lumivane::logging
