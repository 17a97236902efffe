// The usage agent's crash reporter in a process that shows a page: the application installs the
// reporter before its web view, and JavaScriptCore then installs its SIGSEGV and SIGBUS handlers
// over the reporter's (when the page's first script returns its value) and calls them from its own.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/UsageCrashReporter.h"
#include "base/Thread.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/Faults.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

using analytics::UsageCrashReporter;

// Set in the copy of this program that crashes: the crash file's path, and the crash (a name in
// crashes()).
constexpr const char* kReportVariable = "PORTICO_CRASH_REPORT";
constexpr const char* kCrashVariable = "PORTICO_CRASH";
// Bounds the wait for the crashed process's WebKit processes, which end once their connections to
// it close.
constexpr std::chrono::seconds kWebKitLimit{20};

// The crashes a copy makes, by name: real faults, on the main thread and on a thread the program
// started.
const std::map<std::string, std::function<void()>, std::less<>>& crashes() {
  static const auto* table = new std::map<std::string, std::function<void()>, std::less<>>{
      {"a read through null", readThroughNull},
      {"a stack overflow", [] { overflowStack(0); }},
      {"a stack overflow on a started thread",
       [] { base::startThread([] { overflowStack(0); }).join(); }},
  };
  return *table;
}

void sigsegvAction(struct sigaction* action) { ::sigaction(SIGSEGV, nullptr, action); }

bool sameHandler(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_flags == b.sa_flags && a.sa_sigaction == b.sa_sigaction;
}

class CrashReportTest : public E2EFixture {
 protected:
  // In the crashing copy: installs the reporter, shows a page and runs a script as the
  // application does, tells its child processes on stdout ("ready <JavaScriptCore's handler is
  // over the reporter's: 0 or 1> <pid> <name>..."), waits for "go" on stdin, then makes the crash
  // `crash`.
  void crashUnderWebKit(const std::filesystem::path& report, const std::string& crash) {
    auto found = crashes().find(crash);
    ASSERT_NE(found, crashes().end()) << crash;
    UsageCrashReporter::install(report);
    struct sigaction reporters {};
    sigsegvAction(&reporters);

    TempDir data;
    auto view = showPageInNewWebView(data.path());
    ASSERT_TRUE(view);
    ASSERT_EQ(view->stringByEvaluatingJavaScriptFromString("String(6 * 7)"), "42");

    struct sigaction inForce {};
    sigsegvAction(&inForce);
    std::cout << "ready " << (sameHandler(reporters, inForce) ? 0 : 1);
    for (auto [pid, name] : descendantProcesses(::getpid())) {
      std::replace(name.begin(), name.end(), ' ', '_');
      std::cout << " " << pid << " " << name;
    }
    std::cout << std::endl;
    ASSERT_FALSE(readLineStartingWith(STDIN_FILENO, "go", kLimit).empty());
    ::prctl(PR_SET_DUMPABLE, 0);  // no core file
    found->second();
    FAIL() << "still running after " << crash;
  }

  // In the test program's own process: makes the crash `crash` in a copy of this test, and checks
  // its end (see the test).
  void crashInCopy(const std::string& crash) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    TempDir dir;
    const std::filesystem::path report = dir / "crash";
    const std::filesystem::path errors = dir / "stderr";
    const ScopedChildEnv sanitizer("ASAN_OPTIONS", asanOptionsForACrash());
    TestCopy copy = startTestCopy(std::string(test->test_suite_name()) + "." + test->name(),
                                  {std::string(kReportVariable) + "=" + report.string(),
                                   std::string(kCrashVariable) + "=" + crash},
                                  errors);
    ASSERT_NE(copy.pid, -1) << "cannot start a copy of the test program";

    std::istringstream ready(readLineStartingWith(copy.output, "ready", kLimit));
    std::string word;
    int replaced = -1;
    ready >> word >> replaced;
    std::vector<std::pair<int, std::string>> webKit;
    int pid = 0;
    std::string name;
    while (ready >> pid >> name) webKit.emplace_back(pid, name);
    if (word != "ready") {
      ::close(copy.input);
      ::close(copy.output);
      waitForChild(copy.pid, kCrashLimit);
      FAIL() << "the copy did not show its page";
    }
    EXPECT_EQ(replaced, 1) << "JavaScriptCore's SIGSEGV handler is not over the reporter's";
    EXPECT_FALSE(webKit.empty()) << "WebKit started no process";

    ASSERT_EQ(::write(copy.input, "go\n", 3), 3);
    const int status = waitForChild(copy.pid, kCrashLimit);
    ::close(copy.input);
    ::close(copy.output);
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    const std::string stderrText = text.str();
    ASSERT_NE(status, -1) << "still running " << kCrashLimit.count()
                          << " ms after the fault; stderr ends:\n"
                          << stderrText.substr(stderrText.size() > 2000 ? stderrText.size() - 2000
                                                                        : 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "wait status " << status;
    size_t reports = 0;
    for (size_t at = stderrText.find("CRASH: "); at != std::string::npos;
         at = stderrText.find("CRASH: ", at + 1)) {
      ++reports;
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_NE(stderrText.find("CRASH: SIGSEGV\nStack Trace: \n"), std::string::npos) << stderrText;
    std::optional<UsageCrashReporter::Crash> crashed = UsageCrashReporter::takeCrash(report);
    ASSERT_TRUE(crashed) << "no report";
    EXPECT_TRUE(crashed->text.starts_with("SIGSEGV\n")) << crashed->text;
    EXPECT_GT(std::count(crashed->text.begin(), crashed->text.end(), '\n'), 1) << "no frames";
    EXPECT_GE(crashed->unixSeconds, before);

    for (const auto& [webKitPid, webKitName] : webKit) {
      EXPECT_TRUE(waitForProcessEnd(webKitPid, kWebKitLimit))
          << webKitName << " (" << webKitPid << ") outlived the crashed process";
    }
  }
};

// A real fault in a process with a web view, JavaScriptCore's handlers over the reporter's: a
// read through null, and a stack overflow on the main thread and on a thread the program started.
// The report is written once, the process ends by SIGSEGV within kCrashLimit, and WebKit's
// processes end with it.
TEST_F(CrashReportTest, AFaultUnderJavaScriptCoresHandlersEndsTheProcessAndWebKits) {
  if (const char* report = std::getenv(kReportVariable)) {
    const char* crash = std::getenv(kCrashVariable);
    crashUnderWebKit(report, crash != nullptr ? crash : "");
    return;
  }
  for (const auto& entry : crashes()) {
    SCOPED_TRACE(entry.first);
    crashInCopy(entry.first);
  }
}

}  // namespace
}  // namespace portico::testing
