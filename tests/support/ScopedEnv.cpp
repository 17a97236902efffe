/*
 * Changes environment variables for tests in two separate ways. For this process, a change goes
 * ahead only when /proc/self/task shows no threads beyond the caller and those recorded at start,
 * so that recording has to come before the tests; otherwise the test fails. For started programs,
 * changes go into an override map behind a mutex and leave environ alone; childEnvironment()
 * merges that map over environ, and environmentPointers() gives the result the shape exec calls
 * take. A marker variable identifies a process running a single test, where a variable may stay
 * unrestored.
 */
#include "tests/support/ScopedEnv.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "base/Environment.h"

extern char** environ;

namespace portico::testing {
namespace {

std::string listed(const std::vector<std::string>& threads) {
  std::string text;
  for (const std::string& thread : threads) text += (text.empty() ? "" : ", ") + thread;
  return text;
}

// What the live ScopedChildEnv objects give the programs a test starts: a value, or nullopt to
// clear the variable. Guarded by childMutex.
std::mutex childMutex;
// The function-local static is built on first use, so objects constructed before main() can use
// the map too.
std::map<std::string, std::optional<std::string>>& childOverrides() {
  static std::map<std::string, std::optional<std::string>> overrides;
  return overrides;
}

// Without a '=', find() gives npos and the whole entry is the name: "A=b=c" and "A" both give "A".
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The threads that ran when main() started (see recordThreadsAtStart()); written once before
// any test runs, read afterwards.
std::set<std::string>& threadsAtStart() {
  static std::set<std::string> ids;
  return ids;
}

// The ids of this process's threads other than the calling one, with their names.
std::map<std::string, std::string> otherThreads() {
  std::map<std::string, std::string> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return threads;
  // The thread id, not the process id: the caller need not be the main thread.
  const std::string self = std::to_string(::syscall(SYS_gettid));
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string id = entry->d_name;
    if (id == "." || id == ".." || id == self) continue;
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + id + "/comm"), name);
    // A thread can end between the listing and this read; its id then serves as its name.
    threads[id] = name.empty() ? id : name;
  }
  ::closedir(tasks);
  return threads;
}

// Sets the variable unless threads of the test run; then the test fails, naming them.
bool setAlone(const std::string& name, const std::optional<std::string>& value) {
  const std::vector<std::string> others = threadsOfTheTest();
  if (!others.empty()) {
    ADD_FAILURE() << "The test changes the environment (" << name << ") while " << others.size()
                  << " threads of its own run (" << listed(others)
                  << "): set it before they start, or hand it to the programs the test starts "
                     "(ScopedChildEnv). The environment stays as it was.";
    return false;
  }
  const bool changed = base::setEnvironmentVariable(
      name, value ? std::optional<std::string_view>(*value) : std::nullopt);
  EXPECT_TRUE(changed) << name << " could not be set";
  return changed;
}

}  // namespace

std::vector<std::string> threadsOfTheTest() {
  std::vector<std::string> names;
  for (const auto& [id, name] : otherThreads()) {
    // Compared by id, because several threads can share one name.
    if (!threadsAtStart().contains(id)) names.push_back(name);
  }
  return names;
}

void recordThreadsAtStart() {
  for (const auto& [id, name] : otherThreads()) threadsAtStart().insert(id);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change, which may invalidate the pointer from getenv(). An unset variable
  // leaves old_ empty, so the destructor clears it again.
  if (const char* old = std::getenv(name)) old_ = old;
  changed_ = setAlone(name_, value);
}

void setEnvInOwnTestProcess(const char* name, std::optional<std::string> value) {
  EXPECT_TRUE(inOwnTestProcess()) << name << " is set for the rest of a test program's run";
  (void)setAlone(name, value);  // a refusal has failed the test
}

ScopedEnv::~ScopedEnv() {
  if (!changed_) return;
  const std::vector<std::string> others = threadsOfTheTest();
  if (others.empty()) {
    (void)base::setEnvironmentVariable(
        name_, old_ ? std::optional<std::string_view>(*old_) : std::nullopt);
    return;
  }
  // The process ends with the test: nothing reads the variable after it.
  if (inOwnTestProcess()) return;
  ADD_FAILURE() << "The test ends with " << others.size() << " threads of its own running ("
                << listed(others) << "), so " << name_
                << " cannot be restored: run it in a process of its own (runsInFreshProcess()).";
}

ScopedChildEnv::ScopedChildEnv(const char* name, std::optional<std::string> value) : name_(name) {
  std::lock_guard lock(childMutex);
  auto& overrides = childOverrides();
  // An entry holding nullopt still fills before_, so an outer object's clearing is put back as a
  // clearing; only a missing entry leaves before_ empty and is erased at the end.
  if (auto it = overrides.find(name_); it != overrides.end()) before_ = it->second;
  overrides[name_] = std::move(value);
}

ScopedChildEnv::~ScopedChildEnv() {
  std::lock_guard lock(childMutex);
  auto& overrides = childOverrides();
  if (before_) {
    overrides[name_] = *before_;
  } else {
    overrides.erase(name_);
  }
}

void setChildEnv(const char* name, std::optional<std::string> value) {
  std::lock_guard lock(childMutex);
  childOverrides()[name] = std::move(value);
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& more) {
  std::map<std::string, std::optional<std::string>> overrides;
  {
    std::lock_guard lock(childMutex);
    // Merging works on a copy, so the lock is held briefly and the entries of `more` affect this
    // call alone.
    overrides = childOverrides();
  }
  for (const std::string& entry : more) {
    const size_t equals = entry.find('=');
    // "A=" sets an empty value, "A" clears the variable, and "A=b=c" gives the value "b=c".
    overrides[std::string(nameOf(entry))] =
        equals == std::string::npos ? std::nullopt : std::optional(entry.substr(equals + 1));
  }
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Overridden names are left out here, so the loop below adds no second entry for them and a
    // cleared one stays absent.
    if (!overrides.contains(std::string(nameOf(*entry)))) environment.emplace_back(*entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) environment.push_back(name + "=" + *value);
  }
  return environment;
}

std::vector<char*> environmentPointers(std::vector<std::string>& environment) {
  std::vector<char*> pointers;
  for (std::string& entry : environment) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool inOwnTestProcess() {
  const char* marker = std::getenv(kOwnTestProcessVariable);
  // A marker that is set but empty counts as unset.
  return marker != nullptr && *marker != '\0';
}

}  // namespace portico::testing
