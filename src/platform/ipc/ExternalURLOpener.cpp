#include "platform/ipc/ExternalURLOpener.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "base/Log.h"

extern char** environ;

namespace portico::platform {

ProcessURLOpener::ProcessURLOpener(std::vector<std::string> command)
    : command_(command.empty() ? std::vector<std::string>{"xdg-open"} : std::move(command)) {}

void ProcessURLOpener::setExitObserver(std::function<void(int waitStatus)> observer) {
  exitObserver_ = std::move(observer);
}

base::Status ProcessURLOpener::openExternal(const std::string& url) {
  std::vector<char*> argv;
  for (const std::string& part : command_) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(const_cast<char*>(url.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    base::logf("Cannot start %s: %s", argv[0], std::strerror(rc));
    return base::Error::withDescription(kURLOpenerErrorDomain, rc,
                                        "Cannot start " + command_.front());
  }
  // The opener may run for as long as the browser it starts; reap it off the main thread.
  std::thread([pid, observer = exitObserver_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (observer) observer(status);
  }).detach();
  return base::Status::success();
}

}  // namespace portico::platform
