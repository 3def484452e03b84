#include "logging/rotating_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    EXPECT_EQ(RotatingFile({"x.log", c.mb, 1, 3}, env).MaxBytes(), c.want) << c.mb;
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

TEST_F(RotatingFileTest, RotatedFileKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the right to change ownership";
  auto file = Make(1);
  file->Write(Line(60));
  ASSERT_EQ(::chown(Path().c_str(), 4321, 8765), 0);
  file->Write(Line(60));  // rotates
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(Read(Path()), Line(60));
}

// Each failure loses the line for this file only; the next line starts over.
TEST_F(RotatingFileTest, FailuresLoseOneLineAndTheNextRetries) {
  struct Case {
    const char* name;
    Op op;
    int nth;  // counted from the first call of `op` in this case
    std::errc error;
    bool existing;  // a full file is there before the first line
    std::vector<std::string> wantNames;
    std::string wantCurrent;
    std::size_t partial = 0;  // bytes a failing write still writes
  } cases[] = {
      {"mkdir_fails",
       Op::MkdirAll,
       1,
       std::errc::permission_denied,
       false,
       {"service.log"},
       "second\n"},
      {"lookup_fails",
       Op::Stat,
       1,
       std::errc::permission_denied,
       false,
       {"service.log"},
       "second\n"},
      {"disk_full",
       Op::Write,
       1,
       std::errc::no_space_on_device,
       false,
       {"service.log"},
       "second\n"},
      // The disk fills up within the line: its fragment is taken back out.
      {"disk_full_midway",
       Op::Write,
       1,
       std::errc::no_space_on_device,
       false,
       {"service.log"},
       "second\n",
       2},
      // The backup rename fails once: the full file stays, the next line rotates it.
      {"rename_fails",
       Op::Rename,
       1,
       std::errc::no_space_on_device,
       true,
       {"service-2024-04-25T13-36-20.000.log", "service.log"},
       "second\n"},
      // Ownership cannot be copied: the fresh empty file is there and is used next.
      {"chown_fails",
       Op::Chown,
       1,
       std::errc::operation_not_permitted,
       true,
       {"service-2024-04-25T13-36-20.000.log", "service.log"},
       "second\n"},
      // The existing file cannot be opened for appending: a new file replaces it.
      {"append_open_fails",
       Op::Open,
       1,
       std::errc::permission_denied,
       false,
       {"service.log"},
       "first\nsecond\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs_ = std::make_shared<FaultyFileSystem>();
    if (c.existing) Plant(Path(), Line(kUnit));
    auto file = Make(1);
    if (c.op == Op::Open) {
      // Open the file once, then meet a failing append-open on a new writer.
      file->Write("first\n");
      file = Make(1);
    }
    fs_->FailNth(c.op, fs_->Calls(c.op) + c.nth, c.error, false, c.partial);
    const auto r = file->Write("lost\n");
    if (c.op == Op::Open) {
      EXPECT_FALSE(r.error);  // a new file took the place of the unopenable one
      EXPECT_EQ(Names().size(), 2u);
      continue;
    }
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.written, 0u);
    file->Write("second\n");
    EXPECT_EQ(Names(), c.wantNames);
    EXPECT_EQ(Read(Path()), c.wantCurrent);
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
  file->WaitForHousekeeping();
  EXPECT_FALSE(fs::exists(Dir()));
  EXPECT_EQ(fs_->Calls(Op::ReadDir), 0);  // housekeeping starts with the first line
  file->Write("a\n");
  file->WaitForHousekeeping();
  EXPECT_EQ(fs_->Calls(Op::ReadDir), 1);
}

TEST_F(RotatingFileTest, NeverTakesTheNumberOfAClosedStandardOutput) {
  auto file = Make(1);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ::close(1);
  file->Write("a\n");
  file->WaitForHousekeeping();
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
    file->WaitForHousekeeping();
    std::vector<std::string> want = c.kept;
    want.push_back("service.log");
    want.push_back("service-2020-01-01T00-00-00.000.log");
    EXPECT_THAT(Names(), UnorderedElementsAreArray(want));
  }
}

TEST_F(RotatingFileTest, FiveRotationsLeaveThreeNewestBackups) {
  auto file = Make(1);
  std::vector<std::string> backups;
  file->Write(Line(kUnit, '0'));
  for (int i = 1; i <= 5; ++i) {
    clock_->Advance(std::chrono::seconds(1));
    backups.push_back(RotatingFile::BackupName("service.log", (*clock_)()));
    file->Write(Line(kUnit, static_cast<char>('0' + i)));
    file->WaitForHousekeeping();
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
    file->WaitForHousekeeping();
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
  file->WaitForHousekeeping();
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
  file->WaitForHousekeeping();
  EXPECT_TRUE(fs::exists(Dir() + "/" + old));
  file->Write("rotate\n");  // the next run tries again
  file->WaitForHousekeeping();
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
