#include "base/Environment.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/Log.h"

namespace portico::base {

std::vector<std::string> otherThreads() {
  std::vector<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  const std::string self = std::to_string(::syscall(SYS_gettid));
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string id = entry->d_name;
    if (id == "." || id == ".." || id == self) continue;
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + id + "/comm"), name);
    names.push_back(name.empty() ? id : name);
  }
  ::closedir(tasks);
  return names;
}

bool setEnvironmentVariable(std::string_view name, std::optional<std::string_view> value) {
  const std::vector<std::string> others = otherThreads();
  if (!others.empty()) {
    std::string listed;
    for (const std::string& thread : others) listed += (listed.empty() ? "" : ", ") + thread;
    log("Environment: " + logField(name) + " stays as it is: " + std::to_string(others.size()) +
        " other threads run (" + logField(listed) + ").");
    return false;
  }
  const std::string variable(name);
  if (value) return ::setenv(variable.c_str(), std::string(*value).c_str(), 1) == 0;
  return ::unsetenv(variable.c_str()) == 0;
}

}  // namespace portico::base
