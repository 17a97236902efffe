#include "container/PorticoSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/TempDir.h"

namespace portico::container {
namespace {

namespace fs = std::filesystem;

// A settings file with "LogOutput" and "indexurl".
std::string settingsText(bool logOutput, const std::string& page) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>LogOutput</key><" +
         std::string(logOutput ? "true" : "false") + "/><key>indexurl</key><string>" + page +
         "</string><key>PushFunctionName</key><dict><key>Normal</key><string>onPush</string>"
         "</dict></dict></plist>\n";
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class PorticoSettingsTest : public ::testing::Test {
 protected:
  portico::testing::TempDir dir;
  fs::path file = dir.path() / "Portico.plist";
  PorticoSettings settings{file};
};

TEST_F(PorticoSettingsTest, ReadsTheFileOnceWhileItStaysTheSame) {
  write(file, settingsText(false, "a.html"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(settings.isLogOutput());
    EXPECT_EQ(settings.startPage(), "a.html");
    EXPECT_EQ(settings.getPushFunction("Normal"), "onPush");
    EXPECT_EQ(settings.getPushFunction("Close"), "");
  }
  EXPECT_EQ(settings.readCount(), 1u);
  // The dictionary handed out is the kept one, and immutable.
  EXPECT_EQ(settings.dictionary(), settings.dictionary());
}

TEST_F(PorticoSettingsTest, AnswersAsAFreshReadWhenTheFileChanges) {
  // Missing: every key's default, nothing read.
  EXPECT_EQ(settings.dictionary(), nullptr);
  EXPECT_TRUE(settings.isLogOutput());
  EXPECT_FALSE(settings.isUsingRPush());
  EXPECT_EQ(settings.startPage(), "index.html");
  EXPECT_EQ(settings.readCount(), 0u);

  // Appears.
  write(file, settingsText(false, "a.html"));
  EXPECT_EQ(settings.startPage(), "a.html");

  // Rewritten in place with another size.
  write(file, settingsText(true, "longer.html"));
  EXPECT_TRUE(settings.isLogOutput());
  EXPECT_EQ(settings.startPage(), "longer.html");

  // Rewritten in place with the same size; its modification time is all that differs.
  fs::file_time_type before = fs::last_write_time(file);
  write(file, settingsText(true, "longel.html"));
  fs::last_write_time(file, before + std::chrono::seconds(1));
  EXPECT_EQ(settings.startPage(), "longel.html");

  // Replaced by another file of the same size and modification time.
  fs::path next = dir.path() / "next.plist";
  write(next, settingsText(true, "longer.html"));
  fs::last_write_time(next, fs::last_write_time(file));
  fs::rename(next, file);
  EXPECT_EQ(settings.startPage(), "longer.html");

  // Not a property list: read as an empty file, again once it is mended.
  write(file, "not a property list");
  EXPECT_EQ(settings.dictionary(), nullptr);
  EXPECT_TRUE(settings.isLogOutput());
  write(file, settingsText(false, "b.html"));
  EXPECT_EQ(settings.startPage(), "b.html");

  // Removed: the defaults again.
  fs::remove(file);
  EXPECT_EQ(settings.startPage(), "index.html");
  EXPECT_EQ(settings.readCount(), 6u);
}

}  // namespace
}  // namespace portico::container
