#include "platform/device/SampleFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Assertions.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// Sample files are read whole with a bound: only regular files of at most 16 MiB, and nothing
// that could block or never end (a device, a pipe without a writer) is opened for long.
// Sample numbers are written in the C form under a locale with a decimal comma.
TEST(SampleFilesTest, NumbersAreWrittenInTheCFormUnderACommaLocale) {
  portico::testing::CommaLocale comma;
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  EXPECT_EQ(sampleNumberText(39.916527), "39.916527");
  EXPECT_EQ(sampleNumberText(1.0 / 3), "0.3333333333");
  EXPECT_EQ(sampleNumberText(-2.5e12), "-2.5e+12");
}

TEST(SampleFilesTest, OnlyRegularFilesOfAtMost16MiBAreRead) {
  testing::TempDir dir;
  std::ofstream(dir / "limit.txt") << std::string(kMaxSampleFileBytes, '#');
  std::ofstream(dir / "over.txt") << std::string(kMaxSampleFileBytes + 1, '#');
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "limit.txt", dir / "link.txt");

  ASSERT_OK(readSampleFile(dir / "limit.txt", "Test"));
  EXPECT_EQ(readSampleFile(dir / "link.txt", "Test")->size(), kMaxSampleFileBytes);
  ASSERT_OK(checkSampleFile(dir / "link.txt", "Test"));

  struct Case {
    std::filesystem::path path;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "/dev/zero is a device, not a file"},
      {dir / "pipe", (dir / "pipe").string() + " is a pipe (FIFO), not a file"},
      {dir.path(), dir.str() + " is a folder, not a file"},
      {dir / "over.txt", (dir / "over.txt").string() + " is larger than 16 MiB"},
      {dir / "missing.txt",
       (dir / "missing.txt").string() + " cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> read = readSampleFile(c.path, "Test");
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().domain(), "Test");
    EXPECT_EQ(read.error().localizedDescription(), c.problem);
    base::Status checked = checkSampleFile(c.path, "Test");
    ASSERT_FALSE(checked.ok()) << c.path;
    EXPECT_EQ(checked.error().localizedDescription(), c.problem);
  }
}

TEST(SampleFilesTest, LinesComeTrimmedWithTheirNumbersWithoutCommentsOrBlanks) {
  testing::TempDir dir;
  std::ofstream(dir / "s.txt") << "# header\n  1 2 3  \n\n\t# note\n4,5,6\r\n7 8 9";
  std::vector<std::string> seen;
  ASSERT_OK(readSampleLines(dir / "s.txt", "Test", [&](std::string_view line, size_t number) {
    seen.push_back(std::to_string(number) + ":" + std::string(line));
    return number < 5;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"2:1 2 3", "5:4,5,6"}));
}

}  // namespace
}  // namespace portico::platform
