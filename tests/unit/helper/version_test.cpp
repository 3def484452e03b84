// The version file: whatever lies at its path, start-up gets a text at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "helper/helper.h"
#include "support/support.h"

namespace lumivane::helper {
namespace {

struct VersionCase {
  const char* name;
  // Puts something at `path`, the version file's path in a fresh directory.
  std::function<void(const testsupport::TempDir& dir, const std::string& path)> plant;
  std::string want;
};

auto file(std::string content) {
  return [content](const testsupport::TempDir& dir, const std::string&) {
    dir.Write("version.txt", content);
  };
}

class ReadVersionTable : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ReadVersionTable, ReadsOrGivesAnEmptyText) {
  const testsupport::TempDir dir;
  const std::string path = dir.path() + "/version.txt";
  GetParam().plant(dir, path);
  EXPECT_EQ(ReadVersion(path), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadVersionTable,
    ::testing::Values(
        VersionCase{"version_and_line_feed", file("1.2.3\n"), "1.2.3"},
        VersionCase{"carriage_return_stays", file("1.2.3\r\n"), "1.2.3\r"},
        VersionCase{"every_line_feed_goes", file("\n1\n2\n\n"), "12"},
        VersionCase{"empty_file", file(""), ""},
        VersionCase{"missing", [](const auto&, const auto&) {}, ""},
        VersionCase{"directory",
                    [](const auto&, const std::string& p) { std::filesystem::create_directory(p); },
                    ""},
        // Without a writer, opening a FIFO for reading would wait for ever.
        VersionCase{
            "fifo_without_writer",
            [](const auto&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
        // A device that never ends.
        VersionCase{"endless_device",
                    [](const auto&, const std::string& p) {
                      std::filesystem::create_symlink("/dev/zero", p);
                    },
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane::helper
