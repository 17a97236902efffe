#include "tests/support/Processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

namespace portico::testing {

int runInChildProcesses(int count, const std::function<int(int index)>& body) {
  std::vector<pid_t> children;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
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
    if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
    found.insert(std::to_string(fd) + " " + target.string());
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
      found.insert(std::strtoull(target.c_str() + 8, nullptr, 10));
    }
  }
  return found;
}

int runProgram(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
  if (arguments.empty()) return -1;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  // The wait runs on a thread of its own so that it can be given up at the limit.
  std::future<int> ended = std::async(std::launch::async, [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  });
  if (ended.wait_for(limit) == std::future_status::ready) return ended.get();
  ::kill(pid, SIGKILL);
  ended.wait();
  return -1;
}

int runTestInFreshProcess(const std::string& name, std::chrono::seconds limit) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return -1;
  return runProgram({self, "--gtest_filter=" + name}, limit);
}

bool updateDesktopDatabase(const std::filesystem::path& applications) {
  int status = runProgram({"update-desktop-database", "-q", applications.string()});
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runsInFreshProcess() {
  constexpr const char* kMarker = "PORTICO_FRESH_PROCESS";
  const char* marker = std::getenv(kMarker);
  if (marker != nullptr && *marker != '\0') return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  ::setenv(kMarker, "1", 1);
  int status = runTestInFreshProcess(name);
  ::unsetenv(kMarker);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << name << " failed in its own process (wait status " << status << ")";
  return false;
}

}  // namespace portico::testing
