// The page processes of a real WebKitGTK view under a memory cgroup (a fixture of its files). Needs
// a display (the suite runs under Xvfb) and skips without one.
#include "platform/webview/webkitgtk/WebProcessMemoryWatch.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/webview/webkitgtk/CgroupMemory.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

// A namespace of its own: the suite's files are compiled together.
namespace portico::platform::memory_watch_test {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Generous: the first page may have to start WebKit's processes.
constexpr Duration kLimit = std::chrono::seconds(60);

// The web processes of this program.
std::set<int> webProcesses() {
  std::set<int> found;
  for (const auto& [pid, name] : testing::descendantProcesses(::getpid())) {
    if (name.starts_with("WebKitWebProces")) found.insert(pid);
  }
  return found;
}

// How many times the memory watchdog thread of web process `pid` has gone to sleep; none while
// the process has no such thread or is gone.
std::optional<uint64_t> watchdogSwitches(int pid) {
  return testing::threadContextSwitches(pid, "PorticoMemWatch");
}

// Whether process `pid` is gone (or ended and not yet reaped).
bool gone(int pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// Real web views showing trivial pages in windows of their own.
class PageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    loop_ = GlibRunLoop::createForMainThread();
  }
  void TearDown() override {
    views_.clear();
    for (GtkWidget* window : windows_) gtk_widget_destroy(window);
    loop_.reset();
  }

  // A new view showing a trivial page; counts its process's ends in `ends_`.
  void showTrivialPage() {
    std::shared_ptr<WebKitGtkWebView> view = WebKitGtkWebView::create();
    auto loaded = std::make_shared<bool>(false);
    WebViewDelegate delegate;
    delegate.webViewDidFinishLoad = [loaded] { *loaded = true; };
    delegate.webContentProcessDidTerminate = [this](WebProcessEnd) { ++ends_; };
    view->setDelegate(std::move(delegate));
    // Shown, as the application's pages are: a page that is drawn owns more.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 480);
    gtk_container_add(GTK_CONTAINER(window), view->widget());
    gtk_widget_show_all(window);
    windows_.push_back(window);
    view->loadHTMLString("<html><body><p>page</p></body></html>",
                         *net::URL::parse("http://127.0.0.1/"));
    ASSERT_TRUE(loop_->runUntil([&] { return *loaded; }, kLimit)) << "the page did not load";
    views_.push_back(std::move(view));
  }

  // Runs the main loop until the web processes started since `since` are past their watchdogs'
  // grace time, with room for the measure at its end.
  void waitPastGrace(std::chrono::steady_clock::time_point since) {
    const auto past = since + std::chrono::milliseconds(page_extension::kMemoryWatchGraceMs + 500);
    loop_->runUntil([&] { return std::chrono::steady_clock::now() >= past; }, kLimit);
  }

  // Keeps every view's page at work until `done` holds (false when kLimit passes first): a script
  // busy for 300 ms of the clock is handed to each page again each time that much has passed. On
  // a busy machine a page gets only a share of the time its script runs for, and the watchdog
  // wakes by the process's CPU time.
  bool keepPagesWorkingUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& view : views_) {
        view->evaluateJavaScript("var end = Date.now() + 300; while (Date.now() < end) {}");
      }
      if (loop_->runUntil(done, std::chrono::milliseconds(300))) return true;
    }
    return false;
  }

  std::unique_ptr<GlibRunLoop> loop_;
  std::vector<std::shared_ptr<WebKitGtkWebView>> views_;
  std::vector<GtkWidget*> windows_;
  int ends_ = 0;
};

// A page at rest costs its process no wake-up of ours: the watchdog's thread sleeps until the
// process works, and then wakes at most once per kMemoryWatchCpuMs of the process's CPU time.
TEST_F(PageProcessTest, ThePageProcessesWatchdogSleepsWhileThePageRests) {
  const std::set<int> before = webProcesses();
  const auto shown = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(showTrivialPage());
  int pid = 0;
  for (int process : webProcesses()) {
    if (!before.contains(process)) pid = process;
  }
  ASSERT_GT(pid, 0);
  waitPastGrace(shown);
  const std::optional<uint64_t> switches = watchdogSwitches(pid);
  ASSERT_TRUE(switches.has_value()) << "the page's process has no watchdog";
  const uint64_t ran = testing::processRunNanoseconds(pid);
  // Long enough for a watchdog that measures by the clock to have done so many times over.
  loop_->runUntil([] { return false; }, std::chrono::seconds(2));
  const uint64_t work = testing::processRunNanoseconds(pid) - ran;
  // Wakes the process's work earned, and three more whose CPU time may fall just outside the span
  // measured: one at its end (after the last reading), and two at its start (one the watchdog's
  // thread has been signalled for but not yet slept after, one the kernel signals only at its next
  // tick). A wake may go to sleep twice: once more when it waits for the process's memory map
  // while it reads what the process owns.
  const uint64_t earned = work / (uint64_t{page_extension::kMemoryWatchCpuMs} * 1000000) + 3;
  EXPECT_LE(watchdogSwitches(pid).value_or(0) - *switches, 2 * earned)
      << "the process worked " << work / 1000 << " µs";

  // A page at work is watched: it is measured many times.
  const uint64_t resting = watchdogSwitches(pid).value_or(0);
  EXPECT_TRUE(
      keepPagesWorkingUntil([&] { return watchdogSwitches(pid).value_or(0) >= resting + 10; }))
      << "the watchdog did not watch the working page";
  EXPECT_EQ(ends_, 0);
}

// A cgroup of 300 MiB whose other processes own 250 MiB: what is left for the pages (less the
// reserve) is far below what a page needs, however many page processes share it.
class TightCgroupTest : public PageProcessTest {
 protected:
  void SetUp() override {
    PageProcessTest::SetUp();
    if (IsSkipped()) return;
    auto write = [this](const std::string& path, const std::string& content) {
      std::filesystem::create_directories((cgroups_.path() / path).parent_path());
      std::ofstream(cgroups_.path() / path) << content;
    };
    write("proc/cgroup", "0::/app.slice/app\n");
    write("proc/mountinfo",
          "30 24 0:26 / " + cgroups_.str() + "/unified rw - cgroup2 cgroup2 rw\n");
    write("unified/app.slice/memory.max", std::to_string(300 * kMiB) + "\n");
    write("unified/app.slice/memory.stat", "anon " + std::to_string(250 * kMiB) + "\nshmem 0\n");
    write("unified/app.slice/app/memory.max", "max\n");
    write("unified/app.slice/app/memory.events", "oom 0\noom_kill 0\n");
    WebProcessMemoryWatch::setProcSelf(cgroups_.path() / "proc");
  }
  void TearDown() override {
    PageProcessTest::TearDown();
    WebProcessMemoryWatch::setProcSelf(std::nullopt);
  }

  testing::TempDir cgroups_;
};

// Under a cgroup that leaves each page process less than a page needs, the pages are not ended
// as their watchdogs' grace time runs out: they keep their context's limit, the cgroup's own
// limit acts, and the log says so once, however many page processes start.
TEST_F(TightCgroupTest, APageLivesAndTheLogSaysOnceThatTheCgroupLeavesTooLittle) {
  testing::LogCapture log;
  log.start();
  const std::set<int> before = webProcesses();
  const auto shown = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(showTrivialPage());
  ASSERT_NO_FATAL_FAILURE(showTrivialPage());
  std::vector<int> started;
  for (int pid : webProcesses()) {
    if (!before.contains(pid)) started.push_back(pid);
  }
  ASSERT_FALSE(started.empty());
  // Past their grace time, each page works a while, and each process's watchdog measures it many
  // times meanwhile (or the process has ended).
  waitPastGrace(shown);
  std::vector<uint64_t> switches;
  for (int pid : started) switches.push_back(watchdogSwitches(pid).value_or(0));
  auto measured = [&](size_t i) {
    return gone(started[i]) || watchdogSwitches(started[i]).value_or(0) >= switches[i] + 10;
  };
  keepPagesWorkingUntil([&] {
    for (size_t i = 0; i < started.size(); ++i) {
      if (!measured(i)) return false;
    }
    return true;
  });
  for (size_t i = 0; i < started.size(); ++i) {
    const int pid = started[i];
    SCOPED_TRACE("web process " + std::to_string(pid));
    ASSERT_TRUE(measured(i)) << "the watchdog did not run";
    EXPECT_FALSE(gone(pid)) << "the page's process was ended";
    // The least share a page process is held to leaves a trivial page room.
    const uint64_t owned = processOwnedBytesFromFile("/proc/" + std::to_string(pid) + "/status");
    EXPECT_LT(owned, kPageProcessShareMinBytes / 3 * 2);
    std::cout << "a trivial page's process owns " << (owned >> 20) << " MiB\n";
  }
  EXPECT_EQ(ends_, 0);
  size_t said = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("the memory cgroup leaves the page processes too little") != std::string::npos) {
      ++said;
    }
    EXPECT_EQ(line.find("exceeded its memory limit"), std::string::npos) << line;
  }
  EXPECT_EQ(said, 1U);
}

}  // namespace
}  // namespace portico::platform::memory_watch_test
