/*
 * Checks that a movie's duration and picture size are read correctly, and that malformed input is
 * refused with the expected error code. Sample files are built in memory, some of them altered by
 * overwriting a few bytes, and then read twice: from the bytes through parse and from disk through
 * open. Both routes must agree. A table of cases drives each test, and the case name is printed
 * with a failure to show which sample broke.
 */
#include "platform/media/MovieAsset.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/Assertions.h"
#include "tests/support/MovieFile.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using testing::movieFile;
using testing::TempDir;

// True when `result` failed with `code` of the movie domain.
template <typename R>
::testing::AssertionResult failsWith(const R& result, int64_t code) {
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().domain() == kMovieAssetErrorDomain && result.error().code() == code) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << result.error().domain() << " " << result.error().code();
}

// The span only points into the string, so the string must outlive it; the case tables below keep
// theirs alive for the whole test.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(MovieAssetTest, ReadsDurationAndTheVideoTracksSize) {
  struct Case {
    const char* name;
    std::string file;
    double duration;
    Size size;
  };
  std::string noVideo = movieFile(600, 1200, 640, 480);
  // Both words have four letters, so every box keeps its size and only the handler type changes.
  // The duration still comes out as 1200 / 600 = 2.0.
  noVideo.replace(noVideo.rfind("vide"), 4, "text");
  std::string sizeZeroLast = movieFile(1000, 2500, 320, 240);  // moov last: size 0 = to the end
  sizeZeroLast.replace(sizeZeroLast.rfind("moov") - 4, 4, std::string(4, '\0'));
  const Case cases[] = {
      {"version 0", movieFile(600, 3000, 640, 480), 5.0, {640, 480}},
      {"version 1", movieFile(90000, 90000ull * 7, 1920, 1080, 1), 7.0, {1920, 1080}},
      {"no video track", noVideo, 2.0, {0, 0}},
      {"movie box to the end", sizeZeroLast, 2.5, {320, 240}},
      {"time scale 0", movieFile(0, 3000, 8, 8), 0.0, {8, 8}},
      {"duration unknown", movieFile(600, 0xFFFFFFFF, 8, 8), 0.0, {8, 8}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto parsed = MovieAsset::parse(bytes(c.file));
    ASSERT_OK(parsed) << c.name;
    EXPECT_DOUBLE_EQ(parsed->duration(), c.duration) << c.name;
    EXPECT_EQ(parsed->naturalSize(), c.size) << c.name;
    // The file reader walks to the movie box and reads the same.
    std::ofstream(dir.path() / "m.mov", std::ios::binary | std::ios::trunc) << c.file;
    // The temporary stream above ends with its statement, which flushes and closes the file before
    // it is opened here.
    auto opened = MovieAsset::open(dir.path() / "m.mov");
    ASSERT_OK(opened) << c.name;
    EXPECT_DOUBLE_EQ(opened->duration(), c.duration) << c.name;
    EXPECT_EQ(opened->naturalSize(), c.size) << c.name;
  }
}

TEST(MovieAssetTest, RefusesWhatIsNoMovieAndBoxesThatLie) {
  const std::string good = movieFile(600, 3000, 640, 480);
  std::string noHeader = good;
  noHeader.replace(noHeader.find("mvhd"), 4, "xxxx");
  // Keeps the type and the 16 bytes after it, so the file ends inside the header.
  std::string cutHeader = good.substr(0, good.find("mvhd") + 20);
  std::string lyingSize = good;  // the movie box claims more than the file holds
  lyingSize.replace(lyingSize.find("moov") - 4, 4, std::string("\x7f\xff\xff\xff", 4));
  struct Case {
    const char* name;
    std::string file;
    int64_t code;
  };
  const Case cases[] = {
      {"empty", "", kMovieAssetErrorFormat},
      {"a JPEG", "\xff\xd8\xff\xe0 not a movie", kMovieAssetErrorFormat},
      {"no movie header", noHeader, kMovieAssetErrorFormat},
      {"header cut short", cutHeader, kMovieAssetErrorFormat},
      {"movie box past the end", lyingSize, kMovieAssetErrorFormat},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_TRUE(failsWith(MovieAsset::parse(bytes(c.file)), c.code)) << c.name;
    std::ofstream(dir.path() / "m.mov", std::ios::binary | std::ios::trunc) << c.file;
    EXPECT_TRUE(failsWith(MovieAsset::open(dir.path() / "m.mov"), c.code)) << c.name;
  }
  // A missing file has its own code, distinct from that of a file with bad contents.
  EXPECT_TRUE(failsWith(MovieAsset::open(dir.path() / "none.mov"), kMovieAssetErrorFile));
}

}  // namespace
}  // namespace portico::platform
