#include "platform/FileStream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <string>

#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// Whether a program started now would hold a descriptor open on `path`.
bool inheritable(const std::filesystem::path& path) {
  for (const std::string& open : testing::descriptorsWithoutCloseOnExec()) {
    if (open.ends_with(" " + path.string())) return true;
  }
  return false;
}

// The streams read and write as the standard file streams do, through descriptors a program the
// process starts meanwhile does not get.
TEST(FileStreamTest, FilesAreReadAndWrittenThroughDescriptorsClosedOnExec) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "file.bin";
  {
    OutputFileStream out(path);
    ASSERT_TRUE(out);
    EXPECT_FALSE(inheritable(path));
    out << "first line\n" << std::string("\0second", 7);
    out.close();
    EXPECT_TRUE(out);
  }
  {
    InputFileStream in(path);
    ASSERT_TRUE(in);
    EXPECT_FALSE(inheritable(path));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "first line");
    in.seekg(1, std::ios::cur);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "second");
  }
  errno = 0;
  InputFileStream missing(dir.path() / "missing");
  EXPECT_FALSE(missing);
  EXPECT_EQ(errno, ENOENT);
  OutputFileStream nowhere(dir.path() / "no-folder" / "file");
  EXPECT_FALSE(nowhere);
}

}  // namespace
}  // namespace portico::platform
