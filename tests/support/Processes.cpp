/*
 * Starts child processes for tests, waits for them within a time limit, and reads what /proc tells
 * about processes, threads and descriptors. Programs and copies of this test program are spawned
 * with an environment made by childEnvironment(). waitForChild() gives their wait status, or -1
 * after killing one that overran; it rests on waitForProcessEnd(), which watches without reaping,
 * so the status is still there to collect. A copy from startTestCopy() is left running instead,
 * for the caller to talk to through two pipes.
 */
#include "tests/support/Processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/support/ScopedEnv.h"

namespace portico::testing {

// The children run side by side and are then reaped in the order of their start, without a time
// limit. A failed fork counts as one failure, like a child that exits with another status than 0
// or is killed by a signal.
int runInChildProcesses(int count, const std::function<int(int index)>& body) {
  std::vector<pid_t> children;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    // _exit() rather than exit(): the child must not run the test program's exit handlers or write
    // out its inherited copy of unflushed output.
    if (pid == 0) ::_exit(body(i));
    if (pid < 0) {
      ++failures;
    } else {
      children.push_back(pid);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failures;
    }
  }
  return failures;
}

// The count includes the descriptor that lists the folder, so it is good for comparing two counts
// rather than as an exact number.
int openFileDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

std::set<std::string> descriptorsWithoutCloseOnExec() {
  std::set<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    // The listing's own descriptor is close-on-exec; one closed meanwhile answers -1.
    const int flags = ::fcntl(fd, F_GETFD);
    // Descriptors 0 to 2 are left out because programs are meant to inherit them.
    if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    std::error_code linkError;
    std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    // A file removed meanwhile is still the one open (another program, such as a second test run
    // in the same build folder, may remove what this process inherited).
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    found.insert(std::to_string(fd) + " " + target);
  }
  return found;
}

std::set<uint64_t> socketInodes(int pid) {
  std::set<uint64_t> found;
  std::error_code error;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (!linkError && target.rfind("socket:[", 0) == 0) {
      // The link reads "socket:[12345]": the number starts after the 8 characters of "socket:[",
      // and the conversion stops at ']'.
      found.insert(std::strtoull(target.c_str() + 8, nullptr, 10));
    }
  }
  return found;
}

namespace {

// Every process: its pid, its parent's and its name (from /proc/<pid>/stat).
std::vector<std::tuple<int, int, std::string>> allProcesses() {
  std::vector<std::tuple<int, int, std::string>> all;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const int pid = std::atoi(entry.path().filename().c_str());
    // Entries of /proc that are no process, such as "meminfo", convert to 0.
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold anything; the fields follow the last ')'.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // From the last ')' it is a space, the state letter and another space to the parent's id,
    // hence 4. In "42 (a) b) S 7" the name is "a) b" up to the last ')', and the parent is 7.
    all.emplace_back(pid, std::atoi(line.c_str() + close + 4),
                     line.substr(open + 1, close - open - 1));
  }
  return all;
}

}  // namespace

std::vector<std::pair<int, std::string>> childProcesses(int parent) {
  std::vector<std::pair<int, std::string>> found;
  for (const auto& [pid, of, name] : allProcesses()) {
    if (of == parent) found.emplace_back(pid, name);
  }
  return found;
}

std::vector<std::pair<int, std::string>> descendantProcesses(int ancestor) {
  // The tree from `ancestor` down, level by level.
  const std::vector<std::tuple<int, int, std::string>> all = allProcesses();
  std::vector<std::pair<int, std::string>> found;
  std::vector<int> parents{ancestor};
  // parents is both the list of those found and the queue still to visit; it grows inside the
  // loop, so it is walked by index, as an iterator would not survive push_back. With 1 the parent
  // of 2 and 3, and 2 the parent of 4, the result for 1 is 2, 3, 4.
  for (size_t at = 0; at < parents.size(); ++at) {
    for (const auto& [pid, parent, name] : all) {
      if (parent == parents[at] && pid != ancestor) {
        found.emplace_back(pid, name);
        parents.push_back(pid);
      }
    }
  }
  return found;
}

// Threads that share the name are added together; no value means that none has it, which differs
// from a count of 0.
std::optional<uint64_t> threadContextSwitches(int pid, std::string_view thread) {
  std::optional<uint64_t> switches;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != thread) continue;
    std::ifstream status(task.path() / "status");
    uint64_t count = 0;
    constexpr std::string_view kField = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      // Matched at the start of the line, so that "nonvoluntary_ctxt_switches:" is not counted
      // too.
      if (line.starts_with(kField)) count += std::strtoull(line.c_str() + kField.size(), nullptr, 10);
    }
    switches = switches.value_or(0) + count;
  }
  return switches;
}

// Only threads alive at this moment are summed, so the total can fall when a thread ends. One
// whose file cannot be read adds 0.
uint64_t processRunNanoseconds(int pid) {
  uint64_t total = 0;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    // "run-time wait-time timeslices", the first in nanoseconds.
    uint64_t run = 0;
    std::ifstream(task.path() / "schedstat") >> run;
    total += run;
  }
  return total;
}

// Gives a wait status, to be read with WIFEXITED and the like, or -1 when there is nothing to run,
// the spawn fails or the limit passes. The arguments are copied because argv needs writable
// strings.
int runProgram(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
  if (arguments.empty()) return -1;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> envp = environmentPointers(environment);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return waitForChild(pid, limit);
}

bool waitForProcessEnd(int pid, std::chrono::milliseconds limit) {
  // A process descriptor polls readable once the process has ended, whoever its parent is.
  // (By the system call: glibc 2.36 declares pidfd_open() without C linkage for C++.)
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // No such process means that it has ended and been reaped already; other errors tell nothing
  // about it and give false.
  if (process < 0) return errno == ESRCH;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd ended{process, POLLIN, 0};
  int ready = 0;
  while (true) {
    // Worked out anew on each round, so that interrupting signals do not lengthen the wait.
    // Rounding up keeps a remaining 0.4 ms from becoming a poll of 0, and the lower bound of 0
    // matters because a negative timeout would make poll() wait forever.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = ::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) break;
  }
  ::close(process);
  return ready > 0;
}

int waitForChild(int pid, std::chrono::milliseconds limit) {
  const bool ended = waitForProcessEnd(pid, limit);
  // Killed before the waitpid() below, which has no limit of its own and would otherwise block on
  // a child that still runs. Reaping it also leaves no zombie behind.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended ? status : -1;
}

namespace {

// The environment of a copy of this program that runs one test: childEnvironment(`environment`)
// less GoogleTest's sharding (the copy runs its test whatever shard this program runs), with
// kOwnTestProcessVariable telling it that it runs alone.
std::vector<std::string> copyEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> more = environment;
  more.push_back(std::string(kOwnTestProcessVariable) + "=1");
  std::vector<std::string> variables = childEnvironment(more);
  // Erased after the merge, so that sharding variables given in `environment` go as well.
  std::erase_if(variables, [](const std::string& variable) {
    return variable.starts_with("GTEST_SHARD_INDEX=") ||
           variable.starts_with("GTEST_TOTAL_SHARDS=") ||
           variable.starts_with("GTEST_SHARD_STATUS_FILE=");
  });
  return variables;
}

}  // namespace

int runTestInFreshProcess(const std::string& name, std::chrono::seconds limit,
                          const std::vector<std::string>& environment) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return -1;
  // The name goes in as a filter, and disabled tests are allowed so that a DISABLED_ one named
  // here runs instead of being passed over.
  std::vector<std::string> arguments = {self, "--gtest_filter=" + name,
                                        "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = copyEnvironment(environment);
  std::vector<char*> envp = environmentPointers(variables);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return waitForChild(pid, limit);
}

TestCopy startTestCopy(const std::string& name, const std::vector<std::string>& environment,
                       const std::filesystem::path& errors) {
  TestCopy copy;
  std::error_code ec;
  std::vector<std::string> arguments = {
      std::filesystem::read_symlink("/proc/self/exe", ec).string(), "--gtest_filter=" + name,
      "--gtest_also_run_disabled_tests"};
  if (ec) return copy;
  std::vector<std::string> variables = copyEnvironment(environment);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = environmentPointers(variables);

  // Named from this side: this process writes to toCopy[1] and reads from fromCopy[0].
  // Close-on-exec keeps the copy from inheriting these ends; holding toCopy[1] itself, it would
  // never see the end of its input.
  int toCopy[2] = {-1, -1};
  int fromCopy[2] = {-1, -1};
  if (::pipe2(toCopy, O_CLOEXEC) != 0) return copy;
  if (::pipe2(fromCopy, O_CLOEXEC) != 0) {
    ::close(toCopy[0]);
    ::close(toCopy[1]);
    return copy;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toCopy[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromCopy[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The copy's ends are closed on this side whether or not the spawn worked: with fromCopy[1] open
  // here, reading the output would not reach its end after the copy exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toCopy[0]);
  ::close(fromCopy[1]);
  if (spawned != 0) {
    ::close(toCopy[1]);
    ::close(fromCopy[0]);
    return copy;
  }
  copy.pid = pid;
  copy.input = toCopy[1];
  copy.output = fromCopy[0];
  return copy;
}

// Reads one byte at a time, so that what follows the returned line stays in the pipe for the next
// call. Lines before it are dropped: for the prefix "port ", the text "hello", newline, "port 80",
// newline gives "port 80". The result is empty at the limit, at the end of input or on an error,
// even when part of a line has come.
std::string readLineStartingWith(int fd, std::string_view prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    char c = 0;
    if (ready <= 0 || ::read(fd, &c, 1) != 1) return {};
    if (c != '\n') {
      line += c;
    } else if (line.starts_with(prefix)) {
      return line;
    } else {
      line.clear();
    }
  }
}

bool updateDesktopDatabase(const std::filesystem::path& applications) {
  int status = runProgram({"update-desktop-database", "-q", applications.string()});
  // -1 is ruled out first, since it is no wait status that the macros could read.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Called from inside a running test, whose name it takes. In the copy it returns true and the body
// goes on; in the first process it waits for the copy, records a failure on the calling test if
// the copy failed, and returns false, upon which the body is to be skipped.
bool runsInFreshProcess() {
  if (inOwnTestProcess()) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  int status = runTestInFreshProcess(name);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << name << " failed in its own process (wait status " << status << ")";
  return false;
}

}  // namespace portico::testing
