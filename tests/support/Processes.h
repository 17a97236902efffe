#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portico::testing {

// Forks `count` child processes, each running `body` with its index (0 to count - 1) and ending
// with the exit status `body` returns, without running destructors. Waits for all of them and
// returns how many did not exit with status 0. Call from a single-threaded test.
int runInChildProcesses(int count, const std::function<int(int index)>& body);

// The number of file descriptors this process has open now.
int openFileDescriptorCount();

// This process's descriptors above 2 that lack close-on-exec (those a program it starts would
// hold), each as its number and what it is open on: "7 socket:[81234]", "9 /tmp/out.raw" (a file
// removed meanwhile under the path it had).
std::set<std::string> descriptorsWithoutCloseOnExec();

// The inodes of the sockets the process `pid` holds (its /proc/<pid>/fd entries
// "socket:[inode]"); empty when the process is gone.
std::set<uint64_t> socketInodes(int pid);

// The processes whose parent is the process `parent`: pid and name (the kernel's, at most 15
// characters: "WebKitWebProces").
std::vector<std::pair<int, std::string>> childProcesses(int parent);

// The processes below the process `ancestor` (its children, theirs, ...): pid and name, as
// childProcesses() gives them. WebKit's page processes are found through it: each runs in a
// sandbox, under two bubblewrap processes.
std::vector<std::pair<int, std::string>> descendantProcesses(int ancestor);

// The voluntary context switches of the threads of process `pid` named `thread` (the kernel's
// name, at most 15 characters), added up: how often they went to sleep. A thread the scheduler
// puts aside while it runs (a busy machine) does not count: that says nothing of how often it
// woke. None when the process has no such thread.
std::optional<uint64_t> threadContextSwitches(int pid, std::string_view thread);

// The CPU time the live threads of process `pid` have used (their run time, from the scheduler's
// statistics, in nanoseconds); 0 when the process is gone.
uint64_t processRunNanoseconds(int pid);

// Runs `argv` (argv[0] looked up in PATH when it holds no '/') to its end and returns its wait
// status; -1 when it cannot be started or runs past `limit` (it is then killed).
int runProgram(const std::vector<std::string>& argv,
               std::chrono::seconds limit = std::chrono::seconds(60));

// Waits at most `limit` for the process `pid` (any process, not only a child of this one) to end.
// True once it has ended or when there is no such process.
bool waitForProcessEnd(int pid, std::chrono::milliseconds limit);

// The wait status of this process's child `pid` once it ends, waiting at most `limit`; -1 when it
// runs past `limit` (it is then killed and reaped).
int waitForChild(int pid, std::chrono::milliseconds limit);

// Makes the MIME cache (mimeinfo.cache) of the desktop entries in the folder `applications`, as
// installing a desktop entry does: GIO finds which applications handle a type (a URL scheme's
// "x-scheme-handler/...") only through it. True when update-desktop-database succeeded.
bool updateDesktopDatabase(const std::filesystem::path& applications);

// Runs the test `name` ("Suite.Test"; a disabled test too) of this program in a fresh copy of it,
// for code that reads the environment once per process (GIO reads the XDG folders once), started
// with childEnvironment(`environment`) less GoogleTest's sharding, and kOwnTestProcessVariable
// set. The copy is killed when it runs
// past `limit`. Returns its wait status, or -1 when it cannot be started or was killed. The test
// being run in the copy tells it is there by the environment it was given.
int runTestInFreshProcess(const std::string& name,
                          std::chrono::seconds limit = std::chrono::seconds(60),
                          const std::vector<std::string>& environment = {});

// A copy of this program started by startTestCopy(): its process id and this process's ends of
// the pipes to its stdin and from its stdout (close-on-exec), the caller's to close.
struct TestCopy {
  int pid = -1;  // -1: it could not be started (and there are no pipes)
  int input = -1;
  int output = -1;
};

// Starts a copy of this program that runs only the test `name` ("Suite.Test"; a disabled test
// too), with childEnvironment(`environment`) ("NAME=value" each), less GoogleTest's sharding,
// and kOwnTestProcessVariable set, and its stderr going to the file `errors`. Wait for it with
// waitForChild().
TestCopy startTestCopy(const std::string& name, const std::vector<std::string>& environment,
                       const std::filesystem::path& errors);

// Reads lines from `fd` until one starts with `prefix` and returns it (without its line break);
// empty when `fd` ends or `limit` passes first.
std::string readLineStartingWith(int fd, std::string_view prefix, std::chrono::milliseconds limit);

// For a test whose code reads the environment once per process (GIO and its XDG folders), or
// that sets it (ScopedEnv): in the test program's own process, runs the current test again in a
// fresh copy (see above; kOwnTestProcessVariable tells the copy), adds a failure unless it passes
// there, and returns false — the test then returns at once; in the copy, returns true and the
// test goes on, with no thread of its own running yet. Call first thing in the test body.
bool runsInFreshProcess();

}  // namespace portico::testing

namespace portico::testing {

// Makes each test of the test suite `suite` (a fixture's name; a parameterised suite's name
// without its instantiation's prefix) run in a fresh copy of the test program, fixture and all,
// where it starts with no thread of its own: for fixtures that set the environment (ScopedEnv
// members) before their threads start. The program's main runs the suite's tests after the
// others, each in its copy (runTestInFreshProcess), and fails when one fails there. Use through
// PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS; returns true.
bool runEachTestInItsOwnProcess(const char* suite);

// Runs this program's tests as RUN_ALL_TESTS() does, those of the suites named through
// runEachTestInItsOwnProcess() each in its own copy; what main() returns.
int runAllTests();

}  // namespace portico::testing

#define PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(suite)                \
  [[maybe_unused]] static const bool portico_own_process_##suite = \
      ::portico::testing::runEachTestInItsOwnProcess(#suite)
