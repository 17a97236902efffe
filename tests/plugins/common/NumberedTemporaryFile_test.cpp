#include "plugins/common/NumberedTemporaryFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/TempDir.h"

namespace portico::plugins {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(NumberedTemporaryFile, TakesTheFirstFreeNumberAndNeverOverwrites) {
  testing::TempDir dir;
  std::ofstream(dir / "photo_001.jpg") << "one";
  std::ofstream(dir / "photo_002.jpg") << "two";
  const uint8_t bytes[] = {0xff, 0xd8, 0xff};
  auto path = writeNumberedTemporaryFile(dir.path(), "photo_", ".jpg", bytes);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "photo_003.jpg");
  EXPECT_EQ(contents(*path), std::string("\xff\xd8\xff"));
  EXPECT_EQ(contents(dir / "photo_001.jpg"), "one");
  EXPECT_FALSE(writeNumberedTemporaryFile(dir / "missing", "photo_", ".jpg", bytes));
}

}  // namespace
}  // namespace portico::plugins
