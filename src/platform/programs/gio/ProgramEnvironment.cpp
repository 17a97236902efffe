#include "platform/programs/ProgramEnvironment.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace portico::platform {
namespace {

constexpr const char* kBackendVariable = "GSETTINGS_BACKEND";

// Whether keepHelpersOffTheXSessionBus() set the variable (it was not the user's).
bool helpersKeptOff = false;

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool sessionBusEndsWithTheXServer() {
  if (!isSet("DISPLAY") || isSet("DBUS_SESSION_BUS_ADDRESS")) return false;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return true;
  struct stat bus {};
  return !(::stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode));
}

void keepHelpersOffTheXSessionBus() {
  if (helpersKeptOff || isSet(kBackendVariable) || !sessionBusEndsWithTheXServer()) return;
  // GLib makes a process's backend once, from the environment of that moment.
  g_object_unref(g_settings_backend_get_default());
  ::setenv(kBackendVariable, "memory", 1);
  helpersKeptOff = true;
}

bool helpersReadTheUsersSettings() { return !helpersKeptOff; }

std::vector<std::string> userProgramEnvironment() {
  std::vector<std::string> environment;
  const std::string backend = std::string(kBackendVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (helpersKeptOff && std::strncmp(*entry, backend.c_str(), backend.size()) == 0) continue;
    environment.emplace_back(*entry);
  }
  return environment;
}

}  // namespace portico::platform
