#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "analytics/UsageCrashReporter.h"
#include "base/Thread.h"
#include "platform/storage/Sandbox.h"
#include "tests/analytics/UsageFixture.h"
#include "tests/support/Faults.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::analytics {
namespace {

// A crash runs in a copy of this program started for it (DISABLED_CrashAsTold): a process of
// its own, started single-threaded, whatever threads the tests before left in this one. The
// copy is told by its environment which crash to make, where the reporter writes, and whether a
// library's handlers go over the reporter's.
constexpr const char* kCrashVariable = "PORTICO_CRASH";
constexpr const char* kCrashFileVariable = "PORTICO_CRASH_FILE";
constexpr const char* kUnderLibraryVariable = "PORTICO_CRASH_UNDER_LIBRARY";

// Bounds the copy's start, up to the crash.
constexpr std::chrono::seconds kStartLimit{120};

// A library's handlers installed over the reporter's, the way JavaScriptCore installs its own for
// SIGSEGV and SIGBUS: they take nothing for themselves here and call the action they replaced.
struct sigaction replacedActions[NSIG];

void libraryHandler(int signal, siginfo_t* info, void* context) {
  const struct sigaction& next = replacedActions[signal];
  if ((next.sa_flags & SA_SIGINFO) != 0) {
    next.sa_sigaction(signal, info, context);
  } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
    next.sa_handler(signal);
  }
}

void installLibraryHandlers() {
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction action {};
    action.sa_sigaction = libraryHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &replacedActions[signal]);
  }
}

// Points the stack and frame pointers at the unmapped first page, then faults: the handler runs
// on its alternate stack, but a walk of the crashed thread's stack reads from that page and faults
// inside the handler. SIGILL by an undefined instruction, else SIGSEGV by a read.
[[noreturn]] void faultOnAWreckedStack(bool illegalInstruction) {
#if defined(__x86_64__)
  if (illegalInstruction) {
    asm volatile("mov $0x100, %%rsp\n\tmov $0x100, %%rbp\n\tud2" : : : "memory");
  } else {
    asm volatile("mov $0x100, %%rsp\n\tmov $0x100, %%rbp\n\tmovq (%%rsp), %%rax"
                 :
                 :
                 : "memory", "rax");
  }
#elif defined(__aarch64__)
  if (illegalInstruction) {
    asm volatile("mov x29, #0x100\n\tmov sp, x29\n\tudf #0" : : : "memory");
  } else {
    asm volatile("mov x29, #0x100\n\tmov sp, x29\n\tldr x0, [sp]" : : : "memory", "x0");
  }
#endif
  __builtin_trap();
}

constexpr bool kCanWreckTheStack =
#if defined(__x86_64__) || defined(__aarch64__)
    true;
#else
    false;
#endif

// The crashes a copy makes, by name.
const std::map<std::string, std::function<void()>, std::less<>>& crashes() {
  static const auto* table = new std::map<std::string, std::function<void()>, std::less<>>{
      {"SIGSEGV sent", [] { ::kill(::getpid(), SIGSEGV); }},
      {"SIGBUS sent", [] { ::kill(::getpid(), SIGBUS); }},
      {"SIGILL sent", [] { ::kill(::getpid(), SIGILL); }},
      {"SIGFPE sent", [] { ::kill(::getpid(), SIGFPE); }},
      {"SIGABRT sent", [] { ::kill(::getpid(), SIGABRT); }},
      {"a read through null", testing::readThroughNull},
      {"a jump to 0", testing::jumpToZero},
      {"a stack overflow", [] { testing::overflowStack(0); }},
      {"a stack overflow on a started thread",
       [] { base::startThread([] { testing::overflowStack(0); }).join(); }},
      {"an undefined instruction on a wrecked stack", [] { faultOnAWreckedStack(true); }},
      {"a read on a wrecked stack", [] { faultOnAWreckedStack(false); }},
      // GLib's fatal error, as WebKit's launcher logs it when a web process dies at its start; on
      // a thread of the program's own and on one GLib started.
      {"a g_error",
       [] { g_error("readPIDFromPeer: Unexpected short read from PID socket.\n(Investigate)"); }},
      {"a g_error on a GLib thread",
       [] {
         GThread* thread = g_thread_new(
             "fails",
             [](gpointer) -> gpointer {
               g_log("Portico-Test", G_LOG_LEVEL_ERROR, "the %s failed", "device");
               return nullptr;
             },
             nullptr);
         g_thread_join(thread);
       }},
      // Thrown on a thread of its own, where nothing catches it.
      {"an uncaught exception",
       [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }},
  };
  return *table;
}

// How a copy that crashed ended.
struct CrashEnd {
  int waitStatus = -1;  // -1: not started, or still running kCrashLimit after its crash (killed)
  std::string output;   // what it wrote on stderr
  int64_t before = 0;   // the clock's seconds around its crash
  int64_t after = 0;
};

int64_t unixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes the crash `crash` in a copy of this program whose reporter writes to `file`, with a
// library's handlers over the reporter's when `underLibrary`, and waits for the copy's end.
CrashEnd crashInCopy(const std::string& crash, const std::filesystem::path& file,
                     bool underLibrary = false) {
  CrashEnd end;
  testing::TempDir dir;
  const std::filesystem::path output = dir / "output";
  const testing::ScopedChildEnv sanitizer("ASAN_OPTIONS", testing::asanOptionsForACrash());
  testing::TestCopy copy = testing::startTestCopy(
      "UsageCrashReporterTest.DISABLED_CrashAsTold",
      {std::string(kCrashVariable) + "=" + crash,
       std::string(kCrashFileVariable) + "=" + file.string(),
       std::string(kUnderLibraryVariable) + "=" + (underLibrary ? "1" : "0")},
      output);
  if (copy.pid < 0) {
    ADD_FAILURE() << "cannot start a copy of the test program";
    return end;
  }
  const bool ready = !testing::readLineStartingWith(copy.output, "ready", kStartLimit).empty();
  end.before = unixSecondsNow();
  if (ready) {
    EXPECT_EQ(::write(copy.input, "go\n", 3), 3);
  } else {
    ADD_FAILURE() << "the copy did not get ready";
  }
  end.waitStatus = testing::waitForChild(
      copy.pid, ready ? testing::kCrashLimit : std::chrono::milliseconds(kStartLimit));
  end.after = unixSecondsNow();
  ::close(copy.input);
  ::close(copy.output);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  end.output = text.str();
  return end;
}

// In a copy started by crashInCopy(): installs the reporter as the agent does (and a library's
// handlers over it when told), says "ready", and crashes as told once "go" comes on stdin.
TEST(UsageCrashReporterTest, DISABLED_CrashAsTold) {
  const char* crash = std::getenv(kCrashVariable);
  const char* file = std::getenv(kCrashFileVariable);
  const char* underLibrary = std::getenv(kUnderLibraryVariable);
  ASSERT_TRUE(crash != nullptr && file != nullptr) << "run only by crashInCopy()";
  auto found = crashes().find(crash);
  ASSERT_NE(found, crashes().end()) << crash;
  ::prctl(PR_SET_DUMPABLE, 0);  // no core file
  UsageCrashReporter::install(file);
  if (underLibrary != nullptr && std::string_view(underLibrary) == "1") installLibraryHandlers();
  std::cout << "ready" << std::endl;
  ASSERT_FALSE(testing::readLineStartingWith(STDIN_FILENO, "go", kStartLimit).empty());
  found->second();
  FAIL() << "still running after " << crash;
}

size_t occurrences(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Checks that `end` is the end of a copy by `signal` after one report, on stderr and in `report`,
// with the crash time and `name` (and the stack frames after it when `withFrames`).
void expectEndedBy(const CrashEnd& end, const std::optional<UsageCrashReporter::Crash>& report,
                   int signal, const std::string& name, bool withFrames) {
  ASSERT_NE(end.waitStatus, -1) << "not ended " << testing::kCrashLimit.count()
                                << " ms after the crash; output:\n"
                                << end.output.substr(0, 3000);
  EXPECT_TRUE(WIFSIGNALED(end.waitStatus) && WTERMSIG(end.waitStatus) == signal)
      << "wait status " << end.waitStatus;
  EXPECT_EQ(occurrences(end.output, "CRASH: "), 1u) << end.output.substr(0, 3000);
  EXPECT_NE(end.output.find("CRASH: " + name + "\n"), std::string::npos) << end.output;
  ASSERT_TRUE(report) << "no report";
  EXPECT_GE(report->unixSeconds, end.before);
  EXPECT_LE(report->unixSeconds, end.after);
  if (withFrames) {
    EXPECT_TRUE(report->text.starts_with(name + "\n")) << report->text;
    EXPECT_GT(std::count(report->text.begin(), report->text.end(), '\n'), 1);
  } else {
    // The walk faulted: no frame was written.
    EXPECT_EQ(report->text, name);
  }
}

// Each signal, sent or from a real fault (a stack overflow too, on the main thread and on a thread
// the program started), with the reporter's handlers in force and under a library's that call them
// (installed without SA_ONSTACK, as JavaScriptCore's are): the process ends by that signal within
// kCrashLimit, the report written once.
TEST(UsageCrashReporterTest, ACrashEndsTheProcessByItsSignalAfterOneReport) {
  struct Case {
    const char* crash;
    int signal;
    const char* name;
  };
  const Case cases[] = {
      {"SIGSEGV sent", SIGSEGV, "SIGSEGV"},
      {"SIGBUS sent", SIGBUS, "SIGBUS"},
      {"SIGILL sent", SIGILL, "SIGILL"},
      {"SIGFPE sent", SIGFPE, "SIGFPE"},
      {"SIGABRT sent", SIGABRT, "SIGABRT"},
      {"a read through null", SIGSEGV, "SIGSEGV"},
      {"a jump to 0", SIGSEGV, "SIGSEGV"},
      {"a stack overflow", SIGSEGV, "SIGSEGV"},
      {"a stack overflow on a started thread", SIGSEGV, "SIGSEGV"},
  };
  for (bool underLibrary : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.crash) + (underLibrary ? ", under a library's handlers" : ""));
      testing::TempDir dir;
      CrashEnd end = crashInCopy(c.crash, dir / "crash", underLibrary);
      expectEndedBy(end, UsageCrashReporter::takeCrash(dir / "crash"), c.signal, c.name, true);
    }
  }
}

// GLib's fatal error ends the process by SIGTRAP, after one report that holds the message GLib
// logged (with its domain, on one line).
TEST(UsageCrashReporterTest, AGlibFatalErrorIsReportedWithItsMessageAndEndsBySigtrap) {
  struct Case {
    const char* crash;
    const char* message;
  };
  const Case cases[] = {
      {"a g_error",
       "Fatal log message: readPIDFromPeer: Unexpected short read from PID socket. (Investigate)"},
      {"a g_error on a GLib thread", "Fatal log message: Portico-Test: the device failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    testing::TempDir dir;
    CrashEnd end = crashInCopy(c.crash, dir / "crash");
    std::optional<UsageCrashReporter::Crash> report = UsageCrashReporter::takeCrash(dir / "crash");
    expectEndedBy(end, report, SIGTRAP, "SIGTRAP", true);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->text.starts_with("SIGTRAP\n" + std::string(c.message) + "\n"))
        << report->text;
    EXPECT_NE(end.output.find("CRASH: SIGTRAP\n" + std::string(c.message) + "\nStack Trace: "),
              std::string::npos)
        << end.output.substr(0, 3000);
  }
}

// A crash whose stack the walk cannot read: the walk faults inside the handler, the report
// already holds the signal and the time, and the process ends by the first signal, at once.
TEST(UsageCrashReporterTest, AFaultInsideTheReportLeavesTheSignalAndTimeAndEndsByTheFirstSignal) {
  if (!kCanWreckTheStack) GTEST_SKIP() << "no wrecked-stack fault for this processor";
  struct Case {
    const char* crash;
    int signal;
    const char* name;
  };
  const Case cases[] = {
      {"an undefined instruction on a wrecked stack", SIGILL, "SIGILL"},
      {"a read on a wrecked stack", SIGSEGV, "SIGSEGV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    testing::TempDir dir;
    CrashEnd end = crashInCopy(c.crash, dir / "crash");
    expectEndedBy(end, UsageCrashReporter::takeCrash(dir / "crash"), c.signal, c.name, false);
  }
}

class UsageCrashTest : public UsageFixture {
 protected:
  // Makes `crash` in a copy of this program whose reporter writes where this fixture's agent
  // keeps its crash file; returns the signal the copy ended by.
  int crashInCopy(const std::string& crash) {
    CrashEnd end =
        analytics::crashInCopy(crash, platform().sandbox->cachesDirectory() / kUsageCrashFileName);
    EXPECT_NE(end.waitStatus, -1) << end.output.substr(0, 3000);
    return WIFSIGNALED(end.waitStatus) ? WTERMSIG(end.waitStatus) : -1;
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
  int signal = crashInCopy("an uncaught exception");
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
  int signal = crashInCopy("SIGSEGV sent");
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
