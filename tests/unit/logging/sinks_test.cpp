#include "logging/sinks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "fakes.h"
#include "support/support.h"

namespace lumivane::logging {
namespace {

using testfakes::RecordingOutput;

// Standard output as the journal sees it: systemd names the stream's file
// in JOURNAL_STREAM, and only a descriptor still on that file gets the
// priority prefix.
class JournalOutput : public RecordingOutput {
 public:
  bool IsJournal() const override { return true; }
};

const Entry kEntry{std::chrono::system_clock::time_point{}, Level::Warning, "queue full"};

// How a test names the JOURNAL_STREAM value it sets.
enum class Names { None, Empty, TheOutput, AnotherFile, OtherInode, TrailingText };

struct JournalCase {
  const char* name;
  Names names;
  bool prefixed;
};

class JournalStreamTest : public ::testing::TestWithParam<JournalCase> {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("JOURNAL_STREAM")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  static std::string DeviceInode(const std::string& path, long inodeOffset = 0) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + inodeOffset);
  }

  testsupport::TempDir dir_;
  std::optional<std::string> saved_;
};

// The decision goes through the real descriptor and environment: the line
// the file receives is either the prefixed line or, byte for byte, the line
// without a journal.
TEST_P(JournalStreamTest, PrefixOnlyWhenTheVariableNamesTheDescriptorsFile) {
  const JournalCase& c = GetParam();
  const std::string outPath = dir_.Write("stdout", "");
  const std::string otherPath = dir_.Write("other", "");
  switch (c.names) {
    case Names::None:
      ::unsetenv("JOURNAL_STREAM");
      break;
    case Names::Empty:
      ::setenv("JOURNAL_STREAM", "", 1);
      break;
    case Names::TheOutput:
      ::setenv("JOURNAL_STREAM", DeviceInode(outPath).c_str(), 1);
      break;
    case Names::AnotherFile:
      ::setenv("JOURNAL_STREAM", DeviceInode(otherPath).c_str(), 1);
      break;
    case Names::OtherInode:
      ::setenv("JOURNAL_STREAM", DeviceInode(outPath, 1).c_str(), 1);
      break;
    case Names::TrailingText:
      ::setenv("JOURNAL_STREAM", (DeviceInode(outPath) + " ").c_str(), 1);
      break;
  }
  const int fd = ::open(outPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    const auto format = std::make_shared<const TextLineFormat>();
    StdoutSink sink(std::make_shared<FdOutput>(fd), format);
    EXPECT_FALSE(sink.Emit(kEntry));
  }
  ::close(fd);
  const std::string plain = TextLineFormat().Render(kEntry);
  EXPECT_EQ(testsupport::ReadFile(outPath), c.prefixed ? "<4>" + plain : plain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalStreamTest,
    ::testing::Values(JournalCase{"NamesTheOutput", Names::TheOutput, true},
                      JournalCase{"NamesAnotherFile", Names::AnotherFile, false},
                      JournalCase{"Unset", Names::None, false},
                      JournalCase{"Empty", Names::Empty, false},
                      JournalCase{"SameDeviceOtherInode", Names::OtherInode, false},
                      JournalCase{"TrailingText", Names::TrailingText, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The journal files each line under its level's priority and takes the
// prefix off, so the text after the prefix is the line as ever.
TEST(JournalPrefixTest, EachLevelCarriesItsPriority) {
  const struct {
    Level level;
    const char* prefix;
  } cases[] = {{Level::Panic, "<2>"},   {Level::Fatal, "<2>"}, {Level::Error, "<3>"},
               {Level::Warning, "<4>"}, {Level::Info, "<6>"},  {Level::Debug, "<7>"},
               {Level::Trace, "<7>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(LevelName(c.level)));
    const auto out = std::make_shared<JournalOutput>();
    StdoutSink sink(out, std::make_shared<const TextLineFormat>());
    const Entry entry{kEntry.time, c.level, "a line"};
    ASSERT_FALSE(sink.Emit(entry));
    EXPECT_EQ(out->data(), c.prefix + TextLineFormat().Render(entry));
    EXPECT_EQ(out->writes(), 1);
  }
}

}  // namespace
}  // namespace lumivane::logging
