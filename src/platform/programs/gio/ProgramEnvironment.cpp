#include "platform/programs/ProgramEnvironment.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/Environment.h"

extern char** environ;

namespace portico::platform {
namespace {

constexpr const char* kBackendVariable = "GSETTINGS_BACKEND";

// Whether keepHelpersOffTheXSessionBus() set the variable (it was not the user's).
bool helpersKeptOff = false;

constexpr const char* kTlsPriorityVariable = "G_TLS_GNUTLS_PRIORITY";
// What GLib's GnuTLS backend uses when the variable is not set (its own default adds %COMPAT to
// the library's default priority).
constexpr const char* kDefaultTlsPriority = "NORMAL:%COMPAT";
// Removed after whatever priority string: GnuTLS reads it from left to right, so a version the
// user's own string adds is taken away again.
constexpr const char* kOlderTlsRemoved = ":-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1:-VERS-DTLS1.0";

// Whether requireTls12OrLater() set the variable, and the user's own value it found (none when
// the variable was not set).
bool tlsPrioritySet = false;
std::optional<std::string> usersTlsPriority;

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
  helpersKeptOff = base::setEnvironmentVariable(kBackendVariable, "memory");
}

bool helpersReadTheUsersSettings() { return !helpersKeptOff; }

void requireTls12OrLater() {
  if (!tlsPrioritySet) {
    if (const char* own = std::getenv(kTlsPriorityVariable)) usersTlsPriority = own;
    tlsPrioritySet = true;
  }
  const std::string base =
      usersTlsPriority && !usersTlsPriority->empty() ? *usersTlsPriority : kDefaultTlsPriority;
  // Refused (and logged) once other threads run: the application calls it before its first.
  (void)base::setEnvironmentVariable(kTlsPriorityVariable, base + kOlderTlsRemoved);
}

std::vector<std::string> userProgramEnvironment() {
  std::vector<std::string> environment;
  const std::string backend = std::string(kBackendVariable) + "=";
  const std::string priority = std::string(kTlsPriorityVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (helpersKeptOff && std::strncmp(*entry, backend.c_str(), backend.size()) == 0) continue;
    if (tlsPrioritySet && std::strncmp(*entry, priority.c_str(), priority.size()) == 0) continue;
    environment.emplace_back(*entry);
  }
  if (tlsPrioritySet && usersTlsPriority) environment.push_back(priority + *usersTlsPriority);
  return environment;
}

}  // namespace portico::platform
