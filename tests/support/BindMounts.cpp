#include "tests/support/BindMounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace portico::testing {

int runWithBindMounts(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds,
    const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // As root a mount namespace alone; as another user one owned by a user namespace of the
    // child's own, in which the user is root.
    if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kBindMountsRefused);
      auto writeText = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
      };
      (void)writeText("/proc/self/setgroups", "deny");  // needed only where it exists
      if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        ::_exit(kBindMountsRefused);
      }
    }
    // Private from the start: nothing mounted here reaches the test's own namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kBindMountsRefused);
    }
    for (const auto& [source, target] : binds) {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(kBindMountsRefused);
      }
    }
    ::_exit(work());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace portico::testing
