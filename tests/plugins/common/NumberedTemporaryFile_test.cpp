/*
 * Checks that writeNumberedTemporaryFile stores bytes under the next free number in a folder and
 * gives no path when the folder is missing.
 */
#include "plugins/common/NumberedTemporaryFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/FileBytes.h"
#include "tests/support/TempDir.h"

namespace portico::plugins {
namespace {

using testing::readFile;

TEST(NumberedTemporaryFile, TakesTheFirstFreeNumberAndNeverOverwrites) {
  testing::TempDir dir;
  // With 001 and 002 taken, the new file must become 003.
  std::ofstream(dir / "photo_001.jpg") << "one";
  std::ofstream(dir / "photo_002.jpg") << "two";
  const uint8_t bytes[] = {0xff, 0xd8, 0xff};
  auto path = writeNumberedTemporaryFile(dir.path(), "photo_", ".jpg", bytes);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "photo_003.jpg");
  // The bytes contain no zero, so the literal keeps all three.
  EXPECT_EQ(readFile(*path), std::string("\xff\xd8\xff"));
  EXPECT_EQ(readFile(dir / "photo_001.jpg"), "one");
  EXPECT_FALSE(writeNumberedTemporaryFile(dir / "missing", "photo_", ".jpg", bytes));
}

}  // namespace
}  // namespace portico::plugins
