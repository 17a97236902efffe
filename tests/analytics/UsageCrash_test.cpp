#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "analytics/UsageCrashReporter.h"
#include "tests/analytics/UsageFixture.h"

namespace portico::analytics {
namespace {

class UsageCrashTest : public UsageFixture {
 protected:
  // Runs `crash` in a child that has started an agent; returns the signal the child died of.
  int crashInChild(const std::function<void()>& crash) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      UsageAgent& agent = make();
      agent.startWithAppKey(kAppKey, 0, closedBaseURL());
      agent.waitUntilIdle();
      crash();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
  }

  // The next start's batch: its one error record.
  base::DictionaryRef nextStartsErrorRecord() {
    start(0);
    auto batches = server_.uploadsTo("/usage/uploadlog.php");
    EXPECT_EQ(batches.size(), 1u);
    if (batches.empty()) return nullptr;
    base::ArrayRef errors = batches[0].content->get("errorInfo").asArray();
    EXPECT_TRUE(errors && errors->count() == 1);
    return errors && errors->count() == 1 ? errors->at(0).asDictionary() : nullptr;
  }
};

std::string textOf(const base::DictionaryRef& d, std::string_view key) {
  base::Value v = d ? d->get(key) : base::Value();
  return v.isString() ? std::string(*v.asString()) : std::string();
}

TEST_F(UsageCrashTest, AnUncaughtExceptionIsReportedAtTheNextStart) {
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Thrown on a thread of its own, where nothing catches it.
  int signal = crashInChild([] { std::thread([] { throw std::runtime_error("boom"); }).join(); });
  EXPECT_EQ(signal, SIGABRT);
  base::DictionaryRef record = nextStartsErrorRecord();
  ASSERT_TRUE(record);
  std::string stack = textOf(record, "stacktrace");
  EXPECT_TRUE(stack.starts_with("std::runtime_error: boom\n")) << stack;
  EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 2);  // frames follow
  EXPECT_EQ(textOf(record, "appkey"), kAppKey);
  EXPECT_EQ(textOf(record, "deviceid"), "iPhone7,2");
  EXPECT_EQ(textOf(record, "os_version"), "8.4");
  EXPECT_EQ(textOf(record, "activity"), "com.portico.demo");
  // The crash time (the real clock), as local time text of the fixture's UTC zone.
  std::string time = textOf(record, "time");
  ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
  platform::LocalTime t = clock_->localTime(before);
  EXPECT_EQ(time.substr(0, 4), std::to_string(t.year));
  // The file is gone once archived: a further start reports nothing.
  agent_.reset();
  start(0);
  EXPECT_EQ(server_.uploadsTo("/usage/uploadlog.php").size(), 1u);
}

TEST_F(UsageCrashTest, ASignalIsReportedByName) {
  int signal = crashInChild([] { ::raise(SIGSEGV); });
  EXPECT_EQ(signal, SIGSEGV);
  base::DictionaryRef record = nextStartsErrorRecord();
  ASSERT_TRUE(record);
  EXPECT_TRUE(textOf(record, "stacktrace").starts_with("SIGSEGV\n"))
      << textOf(record, "stacktrace");
}

TEST_F(UsageCrashTest, TheHandlersGoWithTheAgent) {
  {
    UsageAgent& agent = start(0);
    (void)agent;
    EXPECT_TRUE(UsageCrashReporter::isInstalled());
  }
  agent_.reset();
  EXPECT_FALSE(UsageCrashReporter::isInstalled());
}

}  // namespace
}  // namespace portico::analytics
