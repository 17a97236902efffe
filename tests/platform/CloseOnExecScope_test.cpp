#include "platform/CloseOnExecScope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace portico::platform {
namespace {

bool closesOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What a library opens without close-on-exec during the scope gets the flag when the scope ends,
// whatever kind of descriptor it is.
TEST(CloseOnExecScopeTest, DescriptorsOpenedDuringTheScopeGetTheFlag) {
  struct Case {
    const char* what;
    std::function<std::vector<int>()> open;
  } cases[] = {
      {"a socket pair",
       [] {
         int ends[2] = {-1, -1};
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
         return std::vector<int>{ends[0], ends[1]};
       }},
      {"a pipe",
       [] {
         int ends[2] = {-1, -1};
         EXPECT_EQ(::pipe(ends), 0);
         return std::vector<int>{ends[0], ends[1]};
       }},
      {"a file", [] { return std::vector<int>{::open("/dev/null", O_RDONLY)}; }},
      {"an event counter", [] { return std::vector<int>{::eventfd(0, 0)}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> opened;
    {
      CloseOnExecScope scope;
      opened = c.open();
      for (int fd : opened) ASSERT_FALSE(closesOnExec(fd));
    }
    for (int fd : opened) {
      EXPECT_TRUE(closesOnExec(fd));
      ::close(fd);
    }
  }
}

// A descriptor the process had without the flag before the scope (one it means to hand to a
// program) keeps it; one closed during the scope and opened again at the same number on another
// file is new and gets the flag.
TEST(CloseOnExecScopeTest, OnlyWhatIsNewIsMarked) {
  const int kept = ::open("/dev/null", O_RDONLY);
  const int reused = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(kept, 0);
  ASSERT_GE(reused, 0);
  {
    CloseOnExecScope scope;
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::dup2(ends[0], reused), reused);
    ::close(ends[0]);
    ::close(ends[1]);
  }
  EXPECT_FALSE(closesOnExec(kept));
  EXPECT_TRUE(closesOnExec(reused));
  ::close(kept);
  ::close(reused);
}

}  // namespace
}  // namespace portico::platform
