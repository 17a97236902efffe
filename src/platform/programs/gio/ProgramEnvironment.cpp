#include "platform/programs/ProgramEnvironment.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/Environment.h"
#include "base/Log.h"

extern char** environ;

namespace portico::platform {
namespace {

constexpr const char* kBackendVariable = "GSETTINGS_BACKEND";

// Whether keepHelpersOffTheXSessionBus() set the variable (it was not the user's).
bool helpersKeptOff = false;

constexpr const char* kSessionBusVariable = "DBUS_SESSION_BUS_ADDRESS";
// The address nameTheXSessionBus() set the variable to; empty while it set none.
std::string namedXSessionBus;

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

// Whether useAppHomeWhereTheUsersFolderIsMissing() set HOME, and the user's own value it found
// (none when HOME was not set).
bool homeReplaced = false;
std::optional<std::string> usersHome;

// The user's folder as GLib's g_get_home_dir() finds it (HOME when set, else the password
// database's entry), without asking GLib, which keeps the first answer for the process's life.
std::string usersFolderAsGlibFindsIt() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return "";
  }
  return found->pw_dir;
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// How long the lookup of the display's session bus may take, D-Bus starting it included.
constexpr std::chrono::milliseconds kSessionBusLookupLimit{10000};

// The address GLib finds for the session bus, looked for in a copy of this process, so that the
// pipes of D-Bus's dbus-launch live only there (see nameTheXSessionBus()) and the lookup has a
// deadline. The copy runs only the thread that made it and calls nothing another thread of this
// process could hold a lock of (GLib's bus lookup, which runs dbus-launch). Nothing, and `why`,
// when none is found within `limit` (the copy is then ended).
std::optional<std::string> lookUpSessionBusApart(std::chrono::milliseconds limit,
                                                 std::string& why) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    why = std::string("no pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::close(ends[0]);
    GError* error = nullptr;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // '+' and the address, or '-' and why there is none.
    std::string answer =
        found != nullptr ? std::string("+") + found
                         : std::string("-") + (error != nullptr ? error->message : "none started");
    for (size_t written = 0; written < answer.size();) {
      const ssize_t n = ::write(ends[1], answer.data() + written, answer.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  if (copy < 0) {
    why = std::string("no process for the lookup: ") + std::strerror(errno);
    ::close(ends[0]);
    return std::nullopt;
  }
  std::string answer;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{ends[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[512];
    const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    answer.append(chunk, static_cast<size_t>(n));
    if (answer.size() > 64 * 1024) break;
  }
  ::close(ends[0]);
  if (!ended) ::kill(copy, SIGKILL);
  int status = 0;
  while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    why = "D-Bus did not answer within " + std::to_string(limit.count() / 1000) + " s";
    return std::nullopt;
  }
  if (answer.size() > 1 && answer[0] == '+') return answer.substr(1);
  why = answer.size() > 1 ? answer.substr(1) : "the lookup ended without an answer";
  return std::nullopt;
}

}  // namespace

bool useAppHomeWhereTheUsersFolderIsMissing(const std::filesystem::path& appHome) {
  if (homeReplaced) return true;
  const std::string folder = usersFolderAsGlibFindsIt();
  struct stat info {};
  if (!folder.empty() && folder.front() == '/' && ::stat(folder.c_str(), &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    return true;
  }
  std::error_code ec;
  const std::filesystem::path home = std::filesystem::absolute(appHome, ec);
  if (ec) return false;
  if (const char* own = std::getenv("HOME")) usersHome = own;
  if (!base::setEnvironmentVariable("HOME", home.native())) return false;
  homeReplaced = true;
  // GLib keeps the user's folder it found first: a change it has not seen would not hold here.
  if (home.native() != g_get_home_dir()) return false;
  base::log("The user's folder " +
            (folder.empty() ? std::string("(none)") : base::logField(folder)) +
            " is not a folder that exists; the application and WebKit's processes use the app "
            "home " +
            base::logField(home.native()) + " as theirs (HOME).");
  return true;
}

bool sessionBusEndsWithTheXServer() {
  if (!isSet("DISPLAY")) return false;
  if (isSet(kSessionBusVariable)) {
    return !namedXSessionBus.empty() && namedXSessionBus == std::getenv(kSessionBusVariable);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return true;
  struct stat bus {};
  return !(::stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode));
}

bool keepHelpersOffTheXSessionBus() {
  if (helpersKeptOff || isSet(kBackendVariable) || !sessionBusEndsWithTheXServer()) return true;
  // GLib makes a process's backend once, from the environment of that moment.
  g_object_unref(g_settings_backend_get_default());
  helpersKeptOff = base::setEnvironmentVariable(kBackendVariable, "memory");
  return helpersKeptOff;
}

bool nameTheXSessionBus() {
  if (!namedXSessionBus.empty() || !sessionBusEndsWithTheXServer()) return true;
  std::string why;
  const std::optional<std::string> address = lookUpSessionBusApart(kSessionBusLookupLimit, why);
  if (!address) {
    base::log("D-Bus: no session bus for the display: " + why);
    return true;
  }
  if (!base::setEnvironmentVariable(kSessionBusVariable, *address)) return false;
  namedXSessionBus = *address;
  return true;
}

bool helpersReadTheUsersSettings() { return !helpersKeptOff; }

bool requireTls12OrLater() {
  if (!tlsPrioritySet) {
    if (const char* own = std::getenv(kTlsPriorityVariable)) usersTlsPriority = own;
    tlsPrioritySet = true;
  }
  const std::string base =
      usersTlsPriority && !usersTlsPriority->empty() ? *usersTlsPriority : kDefaultTlsPriority;
  return base::setEnvironmentVariable(kTlsPriorityVariable, base + kOlderTlsRemoved);
}

std::vector<std::string> userProgramEnvironment() {
  std::vector<std::string> environment;
  const std::string backend = std::string(kBackendVariable) + "=";
  const std::string priority = std::string(kTlsPriorityVariable) + "=";
  const std::string home = "HOME=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (helpersKeptOff && std::strncmp(*entry, backend.c_str(), backend.size()) == 0) continue;
    if (tlsPrioritySet && std::strncmp(*entry, priority.c_str(), priority.size()) == 0) continue;
    if (homeReplaced && std::strncmp(*entry, home.c_str(), home.size()) == 0) continue;
    environment.emplace_back(*entry);
  }
  if (tlsPrioritySet && usersTlsPriority) environment.push_back(priority + *usersTlsPriority);
  if (homeReplaced && usersHome) environment.push_back(home + *usersHome);
  return environment;
}

}  // namespace portico::platform
