#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ScopedEnv.h"

namespace portico::testing {

// Who runs the application in a test that starts it as root and as an ordinary user (the test's
// own user when it is not root, else nobody, whom setpriv makes the program's user).
enum class Runner { kRoot, kOrdinaryUser };

// "AsRoot" or "AsAnOrdinaryUser", for INSTANTIATE_TEST_SUITE_P.
std::string runnerName(const ::testing::TestParamInfo<Runner>& info);

// The user a run of the application is made as, and the words that start a program as that user
// (none when it is the test's own).
struct RunningUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> prefix;
  // Why the run cannot be made here (empty when it can): skip the test with it.
  std::string cannot;
};

RunningUser runningUser(Runner runner);

// Gives the folder `path` and everything in it to the user `uid`.
void giveTo(const std::filesystem::path& path, uid_t uid, gid_t gid);

// A desktop session of the user's own, for the programs the test starts while it lasts: their
// home, runtime folder and shared folder, the X display `display` and nothing of the desktop the
// test runs in (its session bus is `sessionBus`, none when empty).
std::vector<std::unique_ptr<ScopedChildEnv>> userSession(
    const std::filesystem::path& home, const std::filesystem::path& runtimeFolder,
    const std::filesystem::path& shared, const std::string& display,
    const std::optional<std::string>& sessionBus = std::nullopt);

}  // namespace portico::testing
