#include "base/Environment.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

extern char** environ;

namespace portico::base {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// A thread that a library starts as it loads, before main(), as the web engine's allocator does
// in the program people run: it waits until the process ends.
std::thread& threadFromTheLoad() {
  static std::thread thread([] {
    pthread_setname_np(pthread_self(), "at-load");
    static std::promise<void> never;
    never.get_future().wait();
  });
  return thread;
}
[[maybe_unused]] const bool kStartedAtLoad = (threadFromTheLoad().detach(), true);

// The environment changes whatever threads run, and a thread reading it meanwhile (getenv, or a
// walk over the whole array as GLib's g_get_environ() makes) sees it before or after each change,
// whole: never an entry freed or moved under it (which the sanitizer build reports).
TEST(EnvironmentTest, ChangesWhileOtherThreadsReadItWhole) {
  constexpr const char* kName = "PORTICO_ENVIRONMENT_TEST";
  const std::string first(200, 'a');
  const std::string second(300, 'b');
  std::atomic<bool> done = false;
  std::atomic<int> wrong = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const char* value = std::getenv(kName);
      if (value != nullptr && value != first && value != second) ++wrong;
      size_t length = 0;
      for (char** entry = environ; *entry != nullptr; ++entry) length += std::strlen(*entry);
      if (length == 0) ++wrong;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::optional<std::string_view> value =
        i % 3 == 0 ? std::nullopt : std::optional<std::string_view>(i % 3 == 1 ? first : second);
    ASSERT_TRUE(setEnvironmentVariable(kName, value));
    EXPECT_EQ(variable(kName), value ? std::optional<std::string>(*value) : std::nullopt);
  }
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(setEnvironmentVariable(kName, std::nullopt));
  EXPECT_EQ(variable(kName), std::nullopt);
}

// A name the environment cannot hold is refused, and the environment stays as it was.
TEST(EnvironmentTest, RefusesWhatTheEnvironmentCannotHold) {
  constexpr const char* kName = "PORTICO_ENVIRONMENT_TEST";
  ASSERT_TRUE(setEnvironmentVariable(kName, "kept"));
  for (const auto& [name, value] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"", "x"},
           {"A=B", "x"},
           {std::string_view("A\0B", 3), "x"},
           {kName, std::string_view("x\0y", 3)}}) {
    EXPECT_FALSE(setEnvironmentVariable(name, value)) << name;
  }
  EXPECT_EQ(variable(kName), "kept");
  EXPECT_EQ(variable("A"), std::nullopt);
  EXPECT_TRUE(setEnvironmentVariable(kName, std::nullopt));
}

// A test's change of the environment beside a thread of its own fails the test, naming the
// thread, and leaves the environment as it was; the programs it starts get theirs all the same.
// A thread that ran before main() is not the test's.
TEST(EnvironmentTest, ATestThatChangesItBesideItsThreadsFails) {
  if (!testing::runsInFreshProcess()) return;
  constexpr const char* kName = "PORTICO_ENVIRONMENT_TEST";
  EXPECT_EQ(testing::threadsOfTheTest(), std::vector<std::string>());
  {
    testing::ScopedEnv beside(kName, "beside the load's thread");
    EXPECT_EQ(variable(kName), "beside the load's thread");
  }
  EXPECT_EQ(variable(kName), std::nullopt);
  std::promise<void> release;
  std::promise<void> started;
  std::thread other([&] {
    pthread_setname_np(pthread_self(), "test-server");
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  EXPECT_NONFATAL_FAILURE({ testing::ScopedEnv changed(kName, "changed"); },
                          "while 1 threads of its own run (test-server)");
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

// The application changes its environment through setEnvironmentVariable() alone: no other
// source calls the C library's functions that change it.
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
