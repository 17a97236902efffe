/*
 * Checks how a URL gets from one process into the AppRouter of another. sendIncomingURL writes one
 * datagram to a Unix socket; the listener reads it when the loop runs and hands it to the router,
 * whose handler fills received_. Tests therefore send first, then run the loop until enough
 * deliveries are there. The remaining tests cover where the socket file lies, who may use it and
 * when it is removed, and the lock file beside it that lets one instance hold a socket path at a
 * time.
 */
#include "platform/ipc/IncomingURLListener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/ipc/AppRouter.h"
#include "platform/ipc/InstanceLock.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/Assertions.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;

class IncomingURLListenerTest : public ::testing::Test {
 protected:
  IncomingURLListenerTest()
      : loop_(std::make_shared<FakeRunLoop>()), router_(loop_, "com.portico.app") {
    // Set before any listener exists, so each URL the loop delivers ends up in received_ in order
    // of arrival.
    router_.setIncomingURLHandler([this](const std::string& url, const std::string& source) {
      received_.push_back({url, source});
    });
  }

  // The count is the total held in received_, not the number of new ones, so a second wait asks
  // for 2 unless the list was cleared. Returns false when the time runs out.
  bool waitForDeliveries(size_t count) {
    return loop_->runUntil([&] { return received_.size() >= count; }, seconds(10));
  }

  testing::TempDir dir_;
  fs::path socket_ = dir_ / "app.sock";
  std::shared_ptr<FakeRunLoop> loop_;
  AppRouter router_;
  std::vector<std::pair<std::string, std::string>> received_;
};

TEST_F(IncomingURLListenerTest, URLsFromAnotherProcessReachTheRouter) {
  auto listener = IncomingURLListener::create(*loop_, socket_, router_);
  ASSERT_OK(listener);
  struct stat st;
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  // No permission bit for group or others: only the owner can send to this socket.
  EXPECT_EQ(st.st_mode & 077, 0u);

  const std::string url = "wx123://pay/?ret=0&x=$(id) 中";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it skips the exit handlers and static destructors it copied
  // from the test process. Its exit code carries the result back.
  if (pid == 0) _exit(sendIncomingURL(socket_, url, "com.parley").ok() ? 0 : 1);
  int status = 0;
  // The sender can finish before the loop has run, because the datagram waits in the socket's
  // queue.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(waitForDeliveries(1));
  EXPECT_EQ(received_[0], (std::pair<std::string, std::string>{url, "com.parley"}));
  ASSERT_OK(sendIncomingURL(socket_, "own://second", ""));  // source unknown
  ASSERT_TRUE(waitForDeliveries(2));
  // An unknown source arrives as an empty string and does not make the message malformed.
  EXPECT_EQ(received_[1], (std::pair<std::string, std::string>{"own://second", ""}));
}

TEST_F(IncomingURLListenerTest, MalformedMessagesAreDropped) {
  auto listener = IncomingURLListener::create(*loop_, socket_, router_);
  ASSERT_OK(listener);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_.c_str());
  // A message is the source, a NUL and the URL. The first of these has no NUL, the second has
  // nothing after it, and the third is ten bytes over the limit.
  const std::string noSeparator = "own://x";
  const std::string noURL = std::string("com.parley") + '\0';
  const std::string oversized(IncomingURLListener::kMaxMessage + 10, 'a');
  for (const std::string* bad : {&noSeparator, &noURL, &oversized}) {
    sendto(fd, bad->data(), bad->size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  close(fd);
  // Sent last on purpose. Datagrams on a Unix socket keep their order, so once this one has
  // arrived the earlier ones have been dealt with.
  ASSERT_OK(sendIncomingURL(socket_, "own://good", "com.parley"));
  ASSERT_TRUE(waitForDeliveries(1));
  // Gives any further delivery the chance to show up before the exact count is checked.
  loop_->runUntilIdle();
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].first, "own://good");
}

TEST_F(IncomingURLListenerTest, SocketLifetime) {
  EXPECT_FALSE(sendIncomingURL(socket_, "own://x", "").ok());  // nobody listens
  {
    // The inner scope ends the listener's life, and its destructor removes the socket file.
    auto first = IncomingURLListener::create(*loop_, socket_, router_);
    ASSERT_OK(first);
  }
  EXPECT_FALSE(fs::exists(socket_));  // removed with the listener

  // A socket file left behind by a process that ended is replaced.
  int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_.c_str());
  // Binding creates the file, and closing the descriptor does not remove it, which leaves just
  // what a process that ended abruptly leaves.
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  auto second = IncomingURLListener::create(*loop_, socket_, router_);
  ASSERT_OK(second);
  ASSERT_OK(sendIncomingURL(socket_, "own://again", "x"));
  // Shows that the new listener really receives at this path and did not merely start.
  ASSERT_TRUE(waitForDeliveries(1));

  // Anything other than a socket is never removed.
  const fs::path file = dir_ / "file.sock";
  std::ofstream(file) << "keep";
  EXPECT_FALSE(IncomingURLListener::create(*loop_, file, router_).ok());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(sendIncomingURL(dir_ / std::string(200, 'p'), "own://x", "").ok());
}

// A shared folder whose socket path is longer than a socket's address holds (108 bytes) still
// carries URLs from another process; the socket file is where the path says, private as ever, and
// goes with the listener.
TEST_F(IncomingURLListenerTest, URLsArriveWhateverTheSharedFoldersLength) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  // Even the shortest is enough: 90 bytes, "/apps/" with 6 and "com.portico.app" with 15 make 111,
  // more than the 108 bytes of an address.
  for (size_t length : {90, 200, 1000}) {
    SCOPED_TRACE(length);
    // Made of parts of at most 200 bytes, as a file system takes them.
    fs::path shared = dir_ / ("shared" + std::to_string(length));
    // Adds parts until the length is reached. From 30 bytes towards 1000, four parts of 200 with
    // their separators give 834, and a last part of 166 gives 1001; the separator may carry it one
    // byte past the goal.
    while (shared.native().size() < length) {
      shared /= std::string(std::min<size_t>(200, length - shared.native().size()), 's');
    }
    testing::ScopedEnv env("PORTICO_SHARED", shared.string());
    auto path = IncomingURLListener::defaultSocketPath("com.portico.app", dir_ / "home");
    ASSERT_OK(path);
    // Makes sure that the case is really the one meant: the path does not fit into a socket
    // address.
    EXPECT_GT(path->native().size(), sizeof(sockaddr_un::sun_path));
    auto listener = IncomingURLListener::create(*loop_, *path, router_);
    ASSERT_OK(listener);
    struct stat st;
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);

    const std::string url = "portico-app://long/" + std::to_string(length);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(sendIncomingURL(*path, url, "com.parley").ok() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Drops the URL of the previous pass. Nothing of this pass is lost, since the loop has not run
    // since the child sent its message.
    received_.clear();
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(received_[0], (std::pair<std::string, std::string>{url, "com.parley"}));
    // Resets the pointer held inside the result, which destroys the listener; the socket file must
    // go with it, long path or not.
    listener->reset();
    EXPECT_FALSE(fs::exists(*path));
  }
}

TEST(IncomingURLListenerPathTest, OneSocketPerBundleAndHomeInThePrivateAppsFolder) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  testing::TempDir dir;
  testing::ScopedEnv shared("PORTICO_SHARED", dir.str());
  auto path = IncomingURLListener::defaultSocketPath("com.portico.app", dir / "home");
  ASSERT_OK(path);
  EXPECT_EQ(path->parent_path(), dir.path() / "apps");
  EXPECT_TRUE(path->filename().string().starts_with("com.portico.app")) << *path;
  // Two spellings of one home are one application; another home or bundle is another.
  fs::create_directories(dir / "home");
  fs::create_symlink(dir / "home", dir / "link");
  // The same folder through a link and a trailing dot: the home is resolved before it goes into
  // the name. Without that, two instances of one application could each have their own socket.
  EXPECT_EQ(*IncomingURLListener::defaultSocketPath("com.portico.app", dir / "link" / "."), *path);
  EXPECT_NE(*IncomingURLListener::defaultSocketPath("com.portico.app", dir / "other"), *path);
  EXPECT_NE(*IncomingURLListener::defaultSocketPath("com.portico.other", dir / "home"), *path);
  // An identifier with "../" and 300 more characters, and a home path of 3000. Neither may move
  // the socket out of the apps folder or make its path too long for an address.
  auto hostile = IncomingURLListener::defaultSocketPath("../" + std::string(300, 'x'),
                                                        "/" + std::string(3000, 'h'));
  ASSERT_OK(hostile);
  EXPECT_EQ(hostile->parent_path(), dir.path() / "apps");
  EXPECT_LT(hostile->native().size(), sizeof(sockaddr_un::sun_path));
}

TEST(InstanceLockTest, OneHolderAtATimeAndTheLockEndsWithItsHolder) {
  testing::TempDir dir;
  // The lock file has the socket's name with the extension replaced, so it lies in the same
  // folder.
  const fs::path path = InstanceLock::pathForSocket(dir / "app.sock");
  EXPECT_EQ(path, dir / "app.lock");
  auto first = InstanceLock::acquire(path);
  ASSERT_OK(first);
  // Two levels of answer: an error means the lock could not be tried, while a good result with an
  // empty pointer means that another holder has it.
  ASSERT_TRUE(*first);
  // Another process finds it held (flock locks belong to the open file, so a child that
  // opens the file anew competes like another instance).
  auto heldElsewhere = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      auto other = InstanceLock::acquire(path);
      // 2 stands for an error, 0 for a lock that was obtained and 1 for one that is held. A lock
      // obtained here ends with the child, so it does not get in the way of later checks.
      _exit(!other.ok() ? 2 : (*other ? 0 : 1));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(heldElsewhere(), 1);
  // Destroys the holder, and the next process can take the lock although the file may still be
  // there.
  first->reset();
  EXPECT_EQ(heldElsewhere(), 0);
  // A link in its place is not followed.
  fs::remove(path);
  // The target does not exist. Following the link would create it, which the last check would
  // notice.
  fs::create_symlink(dir / "elsewhere", path);
  EXPECT_FALSE(InstanceLock::acquire(path).ok());
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace portico::platform
