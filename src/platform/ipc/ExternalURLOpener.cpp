#include "platform/ipc/ExternalURLOpener.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "base/Log.h"
#include "base/Thread.h"
#include "platform/programs/ProgramEnvironment.h"

namespace portico::platform {

ProcessURLOpener::ProcessURLOpener(std::vector<std::string> command)
    : command_(command.empty() ? std::vector<std::string>{"xdg-open"} : std::move(command)) {}

void ProcessURLOpener::setExitObserver(std::function<void(int waitStatus)> observer) {
  exitObserver_ = std::move(observer);
}

base::Status spawnDetached(const std::vector<std::string>& arguments,
                           std::function<void(int waitStatus)> exitObserver) {
  if (arguments.empty()) {
    return base::Error::withDescription(kURLOpenerErrorDomain, EINVAL, "No program to start");
  }
  std::vector<char*> argv;
  for (const std::string& part : arguments) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  // The user's environment, not what this program set for its own helpers.
  const std::vector<std::string> environment = userProgramEnvironment();
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The program gets standard input, output and error only: a descriptor a library opened
  // without close-on-exec stays with the process.
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  if (rc != 0) {
    base::logf("Cannot start %s: %s", argv[0], std::strerror(rc));
    return base::Error::withDescription(kURLOpenerErrorDomain, rc,
                                        "Cannot start " + arguments.front());
  }
  // The program may run for as long as the browser or application it starts; reap it off the
  // main thread.
  base::startThread([pid, observer = std::move(exitObserver)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (observer) observer(status);
  }).detach();
  return base::Status::success();
}

base::Status ProcessURLOpener::openExternal(const std::string& url) {
  std::vector<std::string> argv = command_;
  argv.push_back(url);
  return spawnDetached(argv, exitObserver_);
}

}  // namespace portico::platform
