#include "base/Environment.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

namespace portico::base {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The environment changes while the process runs alone, and not while another thread runs: the
// refusal leaves the variable as it was and says so in the log, naming the thread.
TEST(EnvironmentTest, ChangesOnlyWhileTheProcessRunsAlone) {
  if (!testing::runsInFreshProcess()) return;
  constexpr const char* kName = "PORTICO_ENVIRONMENT_TEST";
  ASSERT_EQ(otherThreads(), std::vector<std::string>());
  ASSERT_TRUE(setEnvironmentVariable(kName, "first"));
  EXPECT_EQ(variable(kName), "first");

  std::promise<void> release;
  std::promise<void> started;
  std::thread other([&] {
    pthread_setname_np(pthread_self(), "env-reader");
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  EXPECT_EQ(otherThreads(), std::vector<std::string>{"env-reader"});
  testing::LogCapture log;
  log.start();
  for (const std::optional<std::string_view> value :
       {std::optional<std::string_view>("second"), std::optional<std::string_view>()}) {
    EXPECT_FALSE(setEnvironmentVariable(kName, value));
    EXPECT_EQ(variable(kName), "first");
  }
  EXPECT_TRUE(
      log.contains("Environment: PORTICO_ENVIRONMENT_TEST stays as it is: 1 other threads "
                   "run (env-reader)."));
  release.set_value();
  other.join();

  EXPECT_TRUE(setEnvironmentVariable(kName, std::nullopt));
  EXPECT_EQ(variable(kName), std::nullopt);
}

// A test's change of the environment beside a thread of its own fails the test, naming the
// thread, and leaves the environment as it was; the programs it starts get theirs all the same.
TEST(EnvironmentTest, ATestThatChangesItBesideItsThreadsFails) {
  if (!testing::runsInFreshProcess()) return;
  constexpr const char* kName = "PORTICO_ENVIRONMENT_TEST";
  std::promise<void> release;
  std::promise<void> started;
  std::thread other([&] {
    pthread_setname_np(pthread_self(), "test-server");
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  EXPECT_NONFATAL_FAILURE({ testing::ScopedEnv changed(kName, "changed"); },
                          "while 1 other threads run (test-server)");
  EXPECT_EQ(variable(kName), std::nullopt);
  {
    testing::ScopedChildEnv given(kName, "given");
    const std::vector<std::string> environment = testing::childEnvironment();
    EXPECT_NE(std::find(environment.begin(), environment.end(), "PORTICO_ENVIRONMENT_TEST=given"),
              environment.end());
  }
  EXPECT_EQ(variable(kName), std::nullopt);
  release.set_value();
  other.join();
}

// The application changes its environment through setEnvironmentVariable() alone, which refuses
// once threads run: no other source calls the C library's functions that change it.
TEST(EnvironmentTest, NoOtherCodeOfTheApplicationChangesTheEnvironment) {
  const char* source = std::getenv("PORTICO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path src = std::filesystem::path(source) / "src";
  const std::regex changes(
      R"((^|[^\w.>])(setenv|unsetenv|putenv|clearenv|g_setenv|g_unsetenv)\s*\()");
  std::string found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".h" && extension != ".c") continue;
    if (entry.path() == src / "base" / "Environment.cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string code = line.substr(0, line.find("//"));
      if (code.find("env") != std::string::npos && std::regex_search(code, changes)) {
        found += entry.path().lexically_relative(src).string() + ":" + std::to_string(number) +
                 ": " + line + "\n";
      }
    }
  }
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace portico::base
