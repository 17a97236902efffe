#include "platform/webview/webkitgtk/WebKitSandbox.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "base/ByteView.h"
#include "base/Environment.h"
#include "base/Log.h"
#include "base/Text.h"
#include "platform/storage/FolderWalk.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/RegularFile.h"
#include "platform/storage/ScopedFd.h"

namespace portico::platform {
namespace {

// How long the trial of bubblewrap may take: it starts one small program.
constexpr std::chrono::milliseconds kTrialLimit{10000};

// The folders given with setReadOnlyFolders().
std::vector<std::filesystem::path>& readOnlyFolders() {
  static auto* folders = new std::vector<std::filesystem::path>();
  return *folders;
}

// The record file given with recordRun(); empty when none.
std::filesystem::path& recordFile() {
  static auto* file = new std::filesystem::path();
  return *file;
}

// The value of `name` in `environment` ("NAME=value" each); none when it is not set.
std::optional<std::string> valueOf(const std::vector<std::string>& environment,
                                   std::string_view name) {
  for (const std::string& variable : environment) {
    if (variable.size() > name.size() && variable.starts_with(name) &&
        variable[name.size()] == '=') {
      return variable.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The process's own environment, as "NAME=value" each.
std::vector<std::string> ownEnvironment() {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable)
    variables.emplace_back(*variable);
  return variables;
}

// The program `name` as WebKit runs it: where the distribution installs it, else in PATH; empty
// when there is none.
std::string programPath(const char* name) {
  const std::string usual = std::string("/usr/bin/") + name;
  if (::access(usual.c_str(), X_OK) == 0) return usual;
  gchar* found = g_find_program_in_path(name);
  std::string path = found != nullptr ? found : "";
  g_free(found);
  return path;
}

// The sound server's sockets PULSE_SERVER names (servers apart by blanks, each maybe after its
// machine's id in braces and "unix:"), which WebKit binds into the sandbox as they are.
std::vector<std::string> soundServerPaths(const std::string& servers) {
  std::vector<std::string> paths;
  size_t at = 0;
  while (at < servers.size()) {
    const size_t end = std::min(servers.find_first_of(" \t", at), servers.size());
    std::string server = servers.substr(at, end - at);
    at = end + 1;
    if (server.starts_with("{")) {
      const size_t close = server.find('}');
      server = close == std::string::npos ? std::string() : server.substr(close + 1);
    }
    if (server.starts_with("unix:")) server = server.substr(5);
    if (server.starts_with("/")) paths.push_back(server);
  }
  return paths;
}

// Runs `argv` with `environment`, its output and errors kept in `errors` (their first line), for
// at most `limit`. True when it ended with status 0; else `errors` says what it said (or why it
// did not run).
bool runBounded(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                std::chrono::milliseconds limit, std::string& errors) {
  int pipe[2] = {-1, -1};
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    errors = std::string("no pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> arguments = argv;
  std::vector<char*> args;
  for (std::string& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);
  std::vector<std::string> variables = environment;
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    errors = argv[0] + " cannot run: " + std::strerror(spawned);
    return false;
  }
  // Read until it has ended (a program it leaves running, such as a bus it started, may hold the
  // pipe open long after), or until the limit.
  (void)::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
  bool closed = false;  // every writer has closed it: nothing more to wait for on it
  auto readWhatIsThere = [&] {
    char buffer[512];
    while (!closed) {
      const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      closed = got == 0;
      if (got <= 0) return;
      if (errors.size() < 2048) errors.append(buffer, static_cast<size_t>(got));
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Checked every 20 ms at most: nothing tells this code of the program's end.
    pollfd readable{pipe[0], POLLIN, 0};
    (void)::poll(&readable, closed ? 0 : 1, static_cast<int>(std::min<int64_t>(left.count(), 20)));
    readWhatIsThere();
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  readWhatIsThere();
  ::close(pipe[0]);
  const bool timedOut = !ended;
  if (timedOut) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
  if (const size_t line = errors.find('\n'); line != std::string::npos) errors.resize(line);
  if (timedOut) {
    errors = argv[0] + " did not end within " + std::to_string(limit.count()) + " ms";
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The address of the accessibility bus, whose D-Bus proxy WebKit starts in a sandbox of its own
// beside the page processes': AT_SPI_BUS_ADDRESS, else what the session's bus launcher answers
// (asked by a D-Bus client of its own, bounded by `limit`); none when neither tells.
std::optional<std::string> accessibilityBusAddress(const std::vector<std::string>& environment,
                                                   std::chrono::milliseconds limit) {
  if (std::optional<std::string> address = valueOf(environment, "AT_SPI_BUS_ADDRESS")) {
    return address;
  }
  const std::string gdbus = programPath("gdbus");
  if (gdbus.empty()) return std::nullopt;
  std::string answer;
  const std::string seconds = std::to_string(std::max<int64_t>(1, limit.count() / 1000));
  if (!runBounded({gdbus, "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                   "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress", "--timeout", seconds},
                  environment, limit, answer)) {
    return std::nullopt;
  }
  // ('unix:path=/run/user/1000/at-spi/bus,guid=...',)
  const size_t open = answer.find("('");
  const size_t close = answer.rfind("',");
  if (open == std::string::npos || close == std::string::npos || close <= open + 2) {
    return std::nullopt;
  }
  return answer.substr(open + 2, close - open - 2);
}

// How long the session bus may take to answer whether it is there.
constexpr std::chrono::milliseconds kSessionBusLimit{5000};

// The variable that names the session bus, read by GLib in this process and in WebKit's.
constexpr const char* kSessionBusVariable = "DBUS_SESSION_BUS_ADDRESS";

// `environment` with the session bus named `address` instead of the one it names.
std::vector<std::string> withSessionBus(std::vector<std::string> environment,
                                        std::string_view address) {
  const std::string prefix = std::string(kSessionBusVariable) + "=";
  std::erase_if(environment,
                [&prefix](const std::string& variable) { return variable.starts_with(prefix); });
  environment.push_back(prefix + std::string(address));
  return environment;
}

// Whether WebKit takes `folder` into the sandbox: an absolute path to a folder that is not the
// whole file system, the home or /home, nor under /proc, /sys or /dev.
bool sandboxable(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return false;
  const std::filesystem::path clean = folder.lexically_normal();
  std::string text = clean.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const char* home = g_get_home_dir();
  if (text == "/" || text == "/home" || (home != nullptr && text == home)) return false;
  for (std::string_view refused : {"/proc", "/sys", "/dev"}) {
    if (text == refused || text.starts_with(std::string(refused) + "/")) return false;
  }
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Removes the folders WebKit made in the runtime folder for the sandboxes of the run whose process
// was `pid` (".flatpak/webkit-<pid>-<n>"). The runtime folder is taken as it is named; everything
// in it is reached through descriptors without following a link (a ".flatpak" that is a link is
// not this run's to clear), and only this user's folders go, emptied by the walk that keeps to
// their mount.
void removeLeftoversOf(pid_t pid) {
  ScopedFd runtime(
      ::open(g_get_user_runtime_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!runtime) return;
  auto openFolder = [&runtime](const char* name) {
    ScopedFd folder(::openat(runtime.get(), name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (folder && (::fstat(folder.get(), &info) != 0 || info.st_uid != ::getuid())) folder.reset();
    return folder;
  };
  if (ScopedFd flatpak = openFolder(".flatpak")) {
    const std::string prefix = "webkit-" + std::to_string(pid) + "-";
    std::vector<std::string> names;
    (void)listNames(flatpak.get(), names);  // none listed, none removed: tried at the next start
    std::erase_if(names, [&prefix](const std::string& name) {
      return name.size() <= prefix.size() || !name.starts_with(prefix) ||
             name.find_first_not_of("0123456789", prefix.size()) != std::string::npos;
    });
    for (const std::string& name : names) {
      struct stat info {};
      if (::fstatat(flatpak.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        continue;
      }
      // What cannot be removed now is tried again at the next start.
      ScopedFd folder = openFolderOnSameMount(flatpak.get(), name, info);
      if (!folder || removeEverythingIn(folder.get()).failed > 0) continue;
      (void)::unlinkat(flatpak.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
  // ".flatpak" itself, and WebKit's "webkitgtk" folder with the file it mounts the accessibility
  // bus's proxy on, stay as WebKit leaves them: other WebKit programs share them, and one whose
  // sandbox starts meanwhile fails when they go from under it.
}

// A run as the record keeps it: its process's id, and what tells that process apart from a later
// one given the same id (the start of the process in clock ticks since the boot, and the boot's
// id), empty when not known.
struct Run {
  pid_t pid = 0;
  std::string identity;
  bool operator<(const Run& other) const { return pid < other.pid; }
};

// The first line of the file `path` (a file of /proc), without its line break; empty when it
// cannot be read.
std::string firstLine(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::string text;
  char buffer[1024];
  while (fd && text.size() < 4096) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

// The runs in the record file `file`, a line each: "<pid>[ <identity>]".
std::set<Run> recordedRuns(const std::filesystem::path& file) {
  std::set<Run> runs;
  base::Result<base::Bytes> bytes = readRegularFile(file, 64 << 10);
  if (!bytes.ok()) return runs;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    Run run;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), run.pid);
    if (error != std::errc() || run.pid <= 0 || run.pid >= (1 << 22)) continue;
    if (next != line.data() + line.size() && *next == ' ') {
      run.identity = std::string(line.substr(static_cast<size_t>(next - line.data()) + 1));
    }
    runs.insert(std::move(run));
  }
  return runs;
}

// Writes `runs` as the record file `file`, durably, through a file beside it renamed over it.
void writeRuns(const std::filesystem::path& file, const std::set<Run>& runs) {
  if (runs.empty()) {
    std::error_code ignored;  // a record left behind is read again and finds nothing to keep
    std::filesystem::remove(file, ignored);
    return;
  }
  std::string text;
  for (const Run& run : runs) {
    text += std::to_string(run.pid) + (run.identity.empty() ? "" : " " + run.identity) + "\n";
  }
  base::Status written =
      writeFileAtomically(file, base::bytesOf(text),
                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!written.ok()) {
    base::log("WebView: the record of the page sandboxes' runs cannot be written: " +
              written.error().localizedDescription());
  }
}

}  // namespace

std::optional<std::string> WebKitSandbox::problem(const std::filesystem::path& runtimeFolder,
                                                  const std::vector<std::string>& environment,
                                                  std::chrono::milliseconds limit) {
  // The whole trial, the accessibility bus's address and each run of bubblewrap, within `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [deadline] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  if (!base::text::isValidUtf8(runtimeFolder.native())) {
    return "the runtime folder " + base::logField(runtimeFolder.native()) +
           " (XDG_RUNTIME_DIR, else the cache folder in the home) is not named in UTF-8";
  }
  const std::string bwrap = programPath("bwrap");
  if (bwrap.empty()) return std::string("bubblewrap (bwrap) is not installed");
  if (programPath("xdg-dbus-proxy").empty()) {
    return std::string("xdg-dbus-proxy is not installed");
  }
  // WebKit binds the folder of the accessibility bus's socket into the sandbox of the bus's
  // proxy, and ends the application when that folder is gone (the bus of a session that ended).
  const std::optional<std::string> accessibilityBus = accessibilityBusAddress(environment, left());
  if (const std::optional<std::string>& address = accessibilityBus) {
    constexpr std::string_view kPath = "unix:path=";
    if (address->starts_with(kPath)) {
      const std::filesystem::path socket =
          address->substr(kPath.size(), address->find(',') - kPath.size());
      struct stat info {};
      if (::stat(socket.parent_path().c_str(), &info) != 0) {
        return "the accessibility bus " + base::logField(socket.native()) +
               " is gone with its folder (AT_SPI_BUS_ADDRESS, else the session's bus launcher, "
               "names it)";
      }
    }
  }
  const char* truth = ::access("/usr/bin/true", X_OK) == 0 ? "/usr/bin/true" : "/bin/true";
  // The namespaces WebKit makes for a page process (its own processes, network and host name;
  // bubblewrap adds a user namespace where it does not run as root), and the files the
  // environment names that it binds there when they exist (the X server's key, the sound
  // server's sockets), any of which stops bubblewrap when it cannot be looked at; where it starts
  // the accessibility bus's proxy, the namespaces of that proxy's sandbox too (processes, host
  // name and System V IPC).
  std::vector<std::vector<std::string>> sandboxes = {
      {"--unshare-uts", "--unshare-pid", "--unshare-net"}};
  if (std::optional<std::string> key = valueOf(environment, "XAUTHORITY");
      key && key->starts_with("/")) {
    sandboxes.front().insert(sandboxes.front().end(), {"--ro-bind-try", *key, *key});
  }
  if (std::optional<std::string> servers = valueOf(environment, "PULSE_SERVER")) {
    for (const std::string& path : soundServerPaths(*servers)) {
      sandboxes.front().insert(sandboxes.front().end(), {"--bind-try", path, path});
    }
  }
  if (accessibilityBus) sandboxes.push_back({"--unshare-uts", "--unshare-pid", "--unshare-ipc"});
  for (const std::vector<std::string>& sandbox : sandboxes) {
    std::vector<std::string> argv = {
        bwrap,   "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
        "/proc", "--tmpfs",           "/tmp"};
    argv.insert(argv.end(), sandbox.begin(), sandbox.end());
    argv.insert(argv.end(), {"--", truth});
    std::string errors;
    if (runBounded(argv, environment, left(), errors)) continue;
    if (errors.starts_with("bwrap: ")) errors = errors.substr(7);
    return "bubblewrap cannot start a sandbox here" +
           (errors.empty() ? std::string() : ": " + base::logField(errors));
  }
  return std::nullopt;
}

namespace {

// Why the single D-Bus address entry `entry` cannot serve WebKit's processes, or nothing (see
// WebKitSandbox::judgeSessionBus), asking the bus within `limit`.
std::optional<std::string> sessionBusEntryProblem(std::string_view entry,
                                                  const std::vector<std::string>& environment,
                                                  std::chrono::milliseconds limit) {
  // WebKit binds the folder of the bus's socket into its sandboxes, as the address writes it;
  // bubblewrap fails on a folder that is not there, and the whole file system is not one to hand
  // a sandbox.
  if (entry.starts_with("unix:")) {
    std::string_view options = entry.substr(5);
    while (!options.empty()) {
      const size_t comma = std::min(options.find(','), options.size());
      const std::string_view option = options.substr(0, comma);
      options = options.substr(std::min(comma + 1, options.size()));
      if (!option.starts_with("path=")) continue;
      const std::string socket(option.substr(5));
      const std::filesystem::path folder = std::filesystem::path(socket).parent_path();
      if (!socket.starts_with("/") || folder.lexically_normal() == "/") {
        return "its socket " + base::logField(socket) +
               " is not in a folder WebKit's sandbox can take";
      }
      struct stat info {};
      if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return "the folder of its socket " + base::logField(socket) + " is not there";
      }
    }
  }
  // Whether a bus answers there: asked by a D-Bus client of its own, which ends within `limit`.
  const std::string gdbus = programPath("gdbus");
  if (gdbus.empty()) return std::nullopt;
  if (limit.count() <= 0) return std::string("no time was left to ask whether a bus answers there");
  const std::string seconds = std::to_string(std::max<int64_t>(1, limit.count() / 1000));
  std::string errors;
  if (!runBounded(
          {gdbus, "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId", "--timeout", seconds},
          withSessionBus(environment, entry), limit, errors)) {
    return "no bus answers there" +
           (errors.empty() ? std::string() : ": " + base::logField(errors));
  }
  return std::nullopt;
}

}  // namespace

WebKitSandbox::SessionBus WebKitSandbox::judgeSessionBus(
    std::string_view address, const std::vector<std::string>& environment,
    std::chrono::milliseconds limit) {
  SessionBus judged;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (size_t at = 0; at <= address.size();) {
    const size_t end = std::min(address.find(';', at), address.size());
    const std::string_view entry = address.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::optional<std::string> problem = sessionBusEntryProblem(entry, environment, left);
    if (!problem) {
      judged.usable = std::string(entry);
      judged.problem.clear();
      return judged;
    }
    if (!judged.problem.empty()) judged.problem += "; ";
    // An entry among several is named with its problem.
    judged.problem += entry.size() == address.size()
                          ? *problem
                          : base::logField(std::string(entry)) + ": " + *problem;
  }
  if (judged.problem.empty()) judged.problem = "the address names no bus";
  return judged;
}

bool WebKitSandbox::forgetUnusableSessionBus() {
  const char* variable = std::getenv(kSessionBusVariable);
  if (variable == nullptr) return true;
  const std::string address = variable;
  const SessionBus judged = judgeSessionBus(address, ownEnvironment(), kSessionBusLimit);
  if (judged.usable == address) return true;
  if (judged.usable.empty()) {
    base::log("WebView: the session bus " + base::logField(address) + " (" + kSessionBusVariable +
              ") cannot be used, " + judged.problem + "; the application goes on as without it.");
    return base::setEnvironmentVariable(kSessionBusVariable, std::nullopt);
  }
  // The entry GLib would connect to, alone: WebKit's sandboxes need no folder of the others.
  base::log("WebView: of the session bus addresses " + base::logField(address) + " (" +
            kSessionBusVariable + "), the application uses " + base::logField(judged.usable) +
            ", the first that answers.");
  return base::setEnvironmentVariable(kSessionBusVariable, judged.usable);
}

const WebKitSandbox::State& WebKitSandbox::state() {
  static const State known = [] {
    State found;
    std::optional<std::string> why =
        problem(g_get_user_runtime_dir(), ownEnvironment(), kTrialLimit);
    found.confined = !why.has_value();
    if (why) {
      found.reason = *why;
      base::log("WebView: pages run without WebKit's sandbox: " + found.reason + ".");
    } else if (std::optional<std::string> weakness = weaknessFor(::geteuid())) {
      found.reason = *weakness;
      base::log("WebView: the pages' sandbox does not hold: " + found.reason + ".");
    } else {
      found.holds = true;
    }
    return found;
  }();
  return known;
}

std::optional<std::string> WebKitSandbox::weaknessFor(uid_t user) {
  if (user != 0) return std::nullopt;
  // Run by root, bubblewrap makes no user namespace, and WebKit asks for none: the page
  // processes run as root in the machine's own user namespace with root's capabilities, and read
  // every file of the system they see (the whole of /etc) as root does.
  return std::string(
      "the application runs as root, so its page processes keep root's user and capabilities and "
      "read what root may of the files they see (/etc/shadow among them); run it as an ordinary "
      "user");
}

bool WebKitSandbox::required() {
  const char* wanted = std::getenv(kRequireVariable);
  return wanted != nullptr && std::string_view(wanted) == "1";
}

void WebKitSandbox::setReadOnlyFolders(std::vector<std::filesystem::path> folders) {
  // The page processes start in another working folder: each is named from the root.
  for (std::filesystem::path& folder : folders) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (!ec) folder = std::move(absolute);
  }
  readOnlyFolders() = std::move(folders);
}

void WebKitSandbox::confine(WebKitWebContext* context,
                            const std::filesystem::path& extensionFolder) {
  if (!state().confined) return;
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // Without its folder inside, the page processes would load no extension: no bridge, no memory
  // limit, no allow-list.
  std::vector<std::filesystem::path> folders = readOnlyFolders();
  folders.insert(folders.begin(), extensionFolder);
  for (const std::filesystem::path& folder : folders) {
    if (!sandboxable(folder)) {
      static std::set<std::string> told;
      if (told.insert(folder.native()).second) {
        base::log("WebView: the page processes' sandbox cannot hold " +
                  base::logField(folder.native()) + "; its pages cannot read it.");
      }
      continue;
    }
    webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
  }
}

void WebKitSandbox::recordRun(const std::filesystem::path& records) {
  recordFile() = records;
  std::set<Run> runs;
  for (const Run& run : recordedRuns(records)) {
    // The home is this run's alone, so a recorded run has ended or is in its last moments (its
    // folders removed already). Its process gone, its folders are removed now. Its id held by a
    // process that is not that run (another program's, or this one), the folders named after
    // the id may be the new process's, and can never be told from the run's: the entry goes.
    // Only the run itself, still ending, stays to be looked at again.
    const std::string identity = runIdentity(run.pid);
    if (identity.empty() && ::kill(run.pid, 0) != 0 && errno == ESRCH) {
      removeLeftoversOf(run.pid);
    } else if (run.pid != ::getpid() && !run.identity.empty() && identity == run.identity) {
      runs.insert(run);
    }
  }
  runs.insert(Run{::getpid(), runIdentity(::getpid())});
  writeRuns(records, runs);
}

std::string WebKitSandbox::runIdentity(pid_t pid) {
  static const std::string boot = firstLine("/proc/sys/kernel/random/boot_id");
  const std::string stat = firstLine("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command's name, which may hold anything but ends at the last ')'.
  const size_t named = stat.rfind(')');
  if (boot.empty() || named == std::string::npos) return {};
  size_t at = named + 1;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return {};
  const std::string start = stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
  if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos) return {};
  return start + " " + boot;
}

void WebKitSandbox::removeLeftovers() {
  removeLeftoversOf(::getpid());
  if (recordFile().empty()) return;
  std::set<Run> runs = recordedRuns(recordFile());
  runs.erase(Run{::getpid(), {}});
  writeRuns(recordFile(), runs);
}

}  // namespace portico::platform
