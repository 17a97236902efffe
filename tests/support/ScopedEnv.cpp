#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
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
std::map<std::string, std::optional<std::string>>& childOverrides() {
  static std::map<std::string, std::optional<std::string>> overrides;
  return overrides;
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Sets the variable unless other threads run; then the test fails, naming them.
bool setAlone(const std::string& name, const std::optional<std::string>& value) {
  const std::vector<std::string> others = base::otherThreads();
  if (!others.empty()) {
    ADD_FAILURE() << "The test changes the environment (" << name << ") while " << others.size()
                  << " other threads run (" << listed(others)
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

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  changed_ = setAlone(name_, value);
}

void setEnvInOwnTestProcess(const char* name, std::optional<std::string> value) {
  EXPECT_TRUE(inOwnTestProcess()) << name << " is set for the rest of a test program's run";
  (void)setAlone(name, value);  // a refusal has failed the test
}

ScopedEnv::~ScopedEnv() {
  if (!changed_) return;
  const std::vector<std::string> others = base::otherThreads();
  if (others.empty()) {
    (void)base::setEnvironmentVariable(
        name_, old_ ? std::optional<std::string_view>(*old_) : std::nullopt);
    return;
  }
  // The process ends with the test: nothing reads the variable after it.
  if (inOwnTestProcess()) return;
  ADD_FAILURE() << "The test ends with " << others.size() << " other threads running ("
                << listed(others) << "), so " << name_
                << " cannot be restored: run it in a process of its own (runsInFreshProcess()).";
}

ScopedChildEnv::ScopedChildEnv(const char* name, std::optional<std::string> value) : name_(name) {
  std::lock_guard lock(childMutex);
  auto& overrides = childOverrides();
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
    overrides = childOverrides();
  }
  for (const std::string& entry : more) {
    const size_t equals = entry.find('=');
    overrides[std::string(nameOf(entry))] =
        equals == std::string::npos ? std::nullopt : std::optional(entry.substr(equals + 1));
  }
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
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
  return marker != nullptr && *marker != '\0';
}

}  // namespace portico::testing
