#include "platform/webview/webkitgtk/extension/MemoryWatchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "platform/webview/webkitgtk/CgroupMemory.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

namespace portico::platform::page_extension {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr auto kDeadline = std::chrono::seconds(60);

// What the test's copy of this program does (in the environment variables below): it starts a
// watchdog with a limit `limitAbove` MiB over what it owns, hands the view's end of a page socket
// to the test over the unix socket at kSocketVariable, says "ready", and on "go" maps the file at
// kFileVariable (when given) and reads all of it, then owns `allocate` MiB more. It says "held"
// once the watchdog has measured it three times after that (working meanwhile, as the watchdog
// measures a process only as it uses CPU time), and ends. With kRestVariable set it first rests
// instead: it says "resting", waits for a line without working, and says "rested <checks>
// <switches> <cpu>": how often the watchdog measured it and its thread went to sleep or was put
// aside meanwhile, and the CPU time (µs) the process used meanwhile; then it goes on as above.
constexpr const char* kCaseVariable = "PORTICO_WATCHDOG_CASE";  // "<limitAbove> <allocate>"
constexpr const char* kSocketVariable = "PORTICO_WATCHDOG_SOCKET";
constexpr const char* kFileVariable = "PORTICO_WATCHDOG_FILE";
constexpr const char* kRestVariable = "PORTICO_WATCHDOG_REST";

uint64_t ownedNow() { return processOwnedBytesFromFile("/proc/self/status"); }

// The CPU time this process has used (all its threads), in microseconds: the clock the watchdog's
// timer runs on.
uint64_t cpuMicroseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

uint64_t residentNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Reads (or writes) one byte of every page of `pages`, past the address sanitizer: its checks
// would make the process own an eighth as much again in shadow memory.
__attribute__((no_sanitize("address"))) void touch(volatile char* pages, size_t size, bool write) {
  for (size_t at = 0; at < size; at += 4096) {
    if (write) {
      pages[at] = 1;
    } else {
      (void)pages[at];
    }
  }
}

void say(const std::string& line) {
  std::string text = "\n" + line + "\n";
  ASSERT_EQ(::write(STDOUT_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A message of one byte with room for one descriptor, as sent and received over a unix socket.
struct DescriptorMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool sendDescriptor(int socket, int fd) {
  DescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &sent.message, MSG_NOSIGNAL) == 1;
}

int receiveDescriptor(int socket) {
  DescriptorMessage received;
  if (::recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(limit.count())) == 1;
}

// The body of the test's copy of this program (see kCaseVariable); not a test of its own.
TEST(MemoryWatchdogCopy, DISABLED_Run) {
  const char* spec = std::getenv(kCaseVariable);
  const char* socketPath = std::getenv(kSocketVariable);
  ASSERT_TRUE(spec != nullptr && socketPath != nullptr);
  uint64_t limitAbove = 0;
  uint64_t allocate = 0;
  std::istringstream(spec) >> limitAbove >> allocate;
  const uint64_t base = ownedNow();
  const uint64_t limit = base + limitAbove * kMiB;
  ASSERT_TRUE(startMemoryWatchdog(limit, 0));
  int view = newMemoryWatchSocket();
  ASSERT_GE(view, 0);
  int test = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(socketPath);
  ASSERT_EQ(::connect(test, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(sendDescriptor(test, view));
  // As the page extension does: once handed over, the view's end is the view's alone.
  ::close(view);
  say("ready " + std::to_string(base) + " " + std::to_string(limit));
  if (std::getenv(kRestVariable) != nullptr) {
    const uint64_t checksBefore = memoryWatchdogChecks();
    const uint64_t switchesBefore =
        testing::threadContextSwitches(::getpid(), "PorticoMemWatch").value_or(0);
    const uint64_t cpuBefore = cpuMicroseconds();
    say("resting");
    ASSERT_FALSE(testing::readLineStartingWith(STDIN_FILENO, "wake", kDeadline).empty());
    const uint64_t cpu = cpuMicroseconds() - cpuBefore;
    const uint64_t switches =
        testing::threadContextSwitches(::getpid(), "PorticoMemWatch").value_or(0) - switchesBefore;
    say("rested " + std::to_string(memoryWatchdogChecks() - checksBefore) + " " +
        std::to_string(switches) + " " + std::to_string(cpu));
  }
  ASSERT_FALSE(testing::readLineStartingWith(STDIN_FILENO, "go", kDeadline).empty());
  if (const char* file = std::getenv(kFileVariable)) {
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto size = static_cast<size_t>(std::filesystem::file_size(file));
    void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ::close(fd);
    touch(static_cast<volatile char*>(pages), size, false);
  }
  if (allocate != 0) {
    void* owned = ::mmap(nullptr, allocate * kMiB, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(owned, MAP_FAILED);
    touch(static_cast<volatile char*>(owned), allocate * kMiB, true);
  }
  // Works until the watchdog has measured it three more times (each kMemoryWatchCpuMs of CPU).
  const uint64_t measured = memoryWatchdogChecks();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (memoryWatchdogChecks() < measured + 3 && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_GE(memoryWatchdogChecks(), measured + 3);
  say("held " + std::to_string(residentNow()) + " " + std::to_string(ownedNow()));
}

// A copy of this program running MemoryWatchdogCopy.DISABLED_Run, and the view's end of its page
// socket.
struct Watched {
  testing::TestCopy copy;
  int view = -1;
  uint64_t base = 0;   // what it owned as it started its watchdog
  uint64_t limit = 0;  // the limit it started it with
};

// A folder on a file system of files (a page's libraries and fonts), not of memory: the system's
// temporary folder, or this program's own where that is a tmpfs (whose files are shared memory).
std::filesystem::path diskFolder(const testing::TempDir& temporary) {
  struct statfs system {};
  if (::statfs(temporary.str().c_str(), &system) == 0 && system.f_type == TMPFS_MAGIC) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
  }
  return temporary.path();
}

class MemoryWatchdogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (watched_.copy.pid > 0) {
      ::kill(watched_.copy.pid, SIGKILL);
      testing::waitForChild(watched_.copy.pid, kDeadline);
    }
    for (int fd : {watched_.copy.input, watched_.copy.output, watched_.view}) {
      if (fd >= 0) ::close(fd);
    }
    if (!file_.empty()) std::filesystem::remove(file_);
  }

  // Starts the copy with `limitAbove` and `allocate` (MiB), mapping a file of `fileMiB` when not 0,
  // resting first when `rest` (see kRestVariable).
  void start(uint64_t limitAbove, uint64_t allocate, uint64_t fileMiB, bool rest = false) {
    std::vector<std::string> environment = {std::string(kCaseVariable) + "=" +
                                            std::to_string(limitAbove) + " " +
                                            std::to_string(allocate)};
    if (rest) environment.push_back(std::string(kRestVariable) + "=1");
    if (fileMiB != 0) {
      file_ = diskFolder(dir_) / ("watchdog-file-" + std::to_string(::getpid()));
      int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fileMiB * kMiB)), 0);
      ::close(fd);
      environment.push_back(std::string(kFileVariable) + "=" + file_.string());
    }
    const std::string socketPath = (dir_ / ("s" + std::to_string(++started_))).string();
    environment.push_back(std::string(kSocketVariable) + "=" + socketPath);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(socketPath);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    watched_.copy =
        testing::startTestCopy("MemoryWatchdogCopy.DISABLED_Run", environment, dir_ / "copy.err");
    ASSERT_GT(watched_.copy.pid, 0);
    ASSERT_TRUE(readable(listener, kDeadline)) << "the copy never connected";
    int test = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(test, 0);
    watched_.view = readable(test, kDeadline) ? receiveDescriptor(test) : -1;
    ::close(test);
    ASSERT_GE(watched_.view, 0);
    std::istringstream ready(
        testing::readLineStartingWith(watched_.copy.output, "ready", kDeadline).substr(5));
    ready >> watched_.base >> watched_.limit;
    ASSERT_GT(watched_.limit, 0U);
  }

  void go() { ASSERT_EQ(::write(watched_.copy.input, "go\n", 3), 3); }

  std::string errors() {
    std::ifstream in(dir_ / "copy.err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  int started_ = 0;
  std::filesystem::path file_;
  Watched watched_;
};

// A process that maps large files (a page's libraries, ICU data and fonts) and owns little is
// never ended, though its resident memory is far past its limit; one owning just under its limit
// is not ended either.
TEST_F(MemoryWatchdogTest, AProcessMappingLargeFilesButOwningJustUnderItsLimitIsNeverEnded) {
  // Limit: 64 MiB over what it owns; it maps a 256 MiB file, reads all of it, and owns 48 MiB
  // more.
  ASSERT_NO_FATAL_FAILURE(start(64, 48, 256));
  go();
  std::string held = testing::readLineStartingWith(watched_.copy.output, "held", kDeadline);
  ASSERT_FALSE(held.empty()) << errors();
  uint64_t resident = 0;
  uint64_t owned = 0;
  std::istringstream(held.substr(4)) >> resident >> owned;
  EXPECT_GT(resident, watched_.limit + 128 * kMiB) << "the file was not in memory";
  EXPECT_LT(owned, watched_.limit);
  const int status = testing::waitForChild(watched_.copy.pid, kDeadline);
  watched_.copy.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  page_extension::MemoryOveruse record{};
  EXPECT_LE(::recv(watched_.view, &record, sizeof record, MSG_DONTWAIT), 0);
}

// A process that owns more than its limit is ended and tells its view what it measured; so is one
// whose view lowers its limit under what it owns. The process holds no copy of the view's end.
TEST_F(MemoryWatchdogTest, AProcessOwningOverItsLimitIsEndedAndTellsItsView) {
  struct Case {
    const char* name;
    uint64_t limitAbove;  // MiB over what it owns as it starts
    uint64_t allocate;    // MiB it owns then
    uint64_t lowered;     // MiB over what it owned at the start its view lowers the limit to
  };
  const Case cases[] = {
      {"owning just over its limit", 64, 80, 0},
      {"its view lowers the limit under what it owns", 1024, 48, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    watched_ = Watched{};
    ASSERT_NO_FATAL_FAILURE(start(c.limitAbove, c.allocate, 0));
    struct stat view {};
    ASSERT_EQ(::fstat(watched_.view, &view), 0);
    EXPECT_EQ(testing::socketInodes(watched_.copy.pid).count(view.st_ino), 0U)
        << "the watched process kept the view's end";
    uint64_t expectedLimit = watched_.limit;
    if (c.lowered != 0) {
      expectedLimit = watched_.base + c.lowered * kMiB;
      MemoryLimitUpdate update{expectedLimit};
      ASSERT_EQ(::send(watched_.view, &update, sizeof update, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof update));
    }
    go();
    ASSERT_TRUE(readable(watched_.view, kDeadline)) << errors();
    MemoryOveruse record{};
    ASSERT_EQ(::recv(watched_.view, &record, sizeof record, 0),
              static_cast<ssize_t>(sizeof record));
    EXPECT_EQ(record.limitBytes, expectedLimit);
    EXPECT_GT(record.usedBytes, expectedLimit);
    EXPECT_LT(record.usedBytes, watched_.base + (c.allocate + 16) * kMiB);
    const int status = testing::waitForChild(watched_.copy.pid, kDeadline);
    watched_.copy.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
  }
}

// A process at rest is never measured, and its watchdog's thread does not wake, however long it
// rests: the watchdog measures only as the process uses CPU time (at most once per
// kMemoryWatchCpuMs of it, and the copy uses next to none while it waits). A view that lowers the
// limit under what the process owns wakes it, and it ends the process at once, though the
// process goes on resting.
TEST_F(MemoryWatchdogTest, AProcessAtRestIsNotMeasuredUntilItsViewLowersTheLimit) {
  ASSERT_NO_FATAL_FAILURE(start(1024, 0, 0, true));
  ASSERT_FALSE(testing::readLineStartingWith(watched_.copy.output, "resting", kDeadline).empty())
      << errors();
  // Long enough for a watchdog that measures by the clock to have done so many times over.
  EXPECT_TRUE(testing::readLineStartingWith(watched_.copy.output, "never said",
                                            std::chrono::milliseconds(1500))
                  .empty());
  ASSERT_EQ(::write(watched_.copy.input, "wake\n", 5), 5);
  std::istringstream rested(
      testing::readLineStartingWith(watched_.copy.output, "rested", kDeadline).substr(6));
  uint64_t checks = 99;
  uint64_t switches = 99;
  uint64_t cpuMicroseconds = 0;
  rested >> checks >> switches >> cpuMicroseconds;
  // What the copy's own work while it waited may have earned (one expiry of the timer at most,
  // unless it worked far more than it does), and two more for its work just before the rest: an
  // expiry whose signal the watchdog's thread has taken but not yet measured for, and one the
  // kernel signals only at its next tick; on a busy machine both are checked after the rest began.
  const uint64_t earned = cpuMicroseconds / (kMemoryWatchCpuMs * 1000) + 3;
  EXPECT_LE(checks, earned) << "CPU time " << cpuMicroseconds << " µs";
  // A wake may go to sleep twice: once more when it waits for the process's memory map while it
  // reads what the process owns.
  EXPECT_LE(switches, 2 * earned) << "CPU time " << cpuMicroseconds << " µs";

  // The copy now waits for "go" without working; the lowered limit alone ends it.
  MemoryLimitUpdate update{watched_.base / 2};
  ASSERT_EQ(::send(watched_.view, &update, sizeof update, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof update));
  ASSERT_TRUE(readable(watched_.view, kDeadline)) << errors();
  MemoryOveruse record{};
  ASSERT_EQ(::recv(watched_.view, &record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
  EXPECT_EQ(record.limitBytes, watched_.base / 2);
  EXPECT_GT(record.usedBytes, record.limitBytes);
  const int status = testing::waitForChild(watched_.copy.pid, kDeadline);
  watched_.copy.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
}

// What a process owns is its anonymous and shared-memory pages and its swap; the files it maps
// are not its own.
TEST(ProcessOwnedBytesTest, AnonymousSharedMemoryAndSwapNotFiles) {
  // A trivial page's web process: 217 MiB resident, 155 MiB of it files.
  const char* status =
      "Name:\tWebKitWebProces\nVmPeak:\t 3000000 kB\nVmRSS:\t  222208 kB\n"
      "RssAnon:\t   60416 kB\nRssFile:\t  158720 kB\nRssShmem:\t    3072 kB\n"
      "VmSwap:\t    2048 kB\nThreads:\t20\n";
  EXPECT_EQ(processOwnedBytes(status), uint64_t{65536} * 1024);
  EXPECT_EQ(processOwnedBytes("Name:\tx\nVmRSS:\t 100 kB\n"), 0U);
}

}  // namespace
}  // namespace portico::platform::page_extension
