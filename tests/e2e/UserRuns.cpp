/*
 * Lets a test start a program as root or as an ordinary user. runningUser yields the ids and
 * command prefix, or a reason to skip; those ids fit giveTo, which hands folders over, and
 * userSession builds the matching environment. A prefix is set only when the test itself is root,
 * which giveTo also needs to change owners.
 */
#include "tests/e2e/UserRuns.h"

#include <unistd.h>

#include <utility>

#include "tests/support/Processes.h"

namespace portico::testing {

std::string runnerName(const ::testing::TestParamInfo<Runner>& info) {
  return info.param == Runner::kRoot ? "AsRoot" : "AsAnOrdinaryUser";
}

RunningUser runningUser(Runner runner) {
  RunningUser user;
  user.uid = ::getuid();
  user.gid = ::getgid();
  if (runner == Runner::kRoot) {
    if (user.uid != 0) user.cannot = "the test does not run as root";
    return user;
  }
  // Already an ordinary user, say uid 1000: the run keeps the test's own ids and needs no prefix.
  if (user.uid != 0) return user;
  if (runProgram({"setpriv", "--version"}) != 0) {
    user.cannot = "no setpriv to drop root";
    return user;
  }
  user.uid = user.gid = 65534;  // nobody
  // The numbers must match the ids above, or folders given to them would belong to someone else.
  // Without --clear-groups the program would keep root's supplementary groups.
  user.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"};
  return user;
}

void giveTo(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  // lchown changes a symbolic link itself, not its target outside the folder. A failed ASSERT
  // leaves only this function, so the caller goes on.
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
}

std::vector<std::unique_ptr<ScopedChildEnv>> userSession(
    const std::filesystem::path& home, const std::filesystem::path& runtimeFolder,
    const std::filesystem::path& shared, const std::string& display,
    const std::optional<std::string>& sessionBus) {
  std::vector<std::unique_ptr<ScopedChildEnv>> environment;
  // With the XDG_*_HOME variables unset, programs fall back to folders under HOME.
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::optional<std::string>>>{
           {"HOME", home.string()},
           {"XDG_RUNTIME_DIR", runtimeFolder.string()},
           {"PORTICO_SHARED", shared.string()},
           {"DISPLAY", display},
           {"GDK_BACKEND", "x11"},
           {"WAYLAND_DISPLAY", std::nullopt},
           {"XDG_CACHE_HOME", std::nullopt},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"XDG_DATA_HOME", std::nullopt},
           {"DBUS_SESSION_BUS_ADDRESS", sessionBus},
           {"AT_SPI_BUS_ADDRESS", std::nullopt},
           {"XAUTHORITY", std::nullopt}}) {
    environment.push_back(std::make_unique<ScopedChildEnv>(name, value));
  }
  return environment;
}

}  // namespace portico::testing
