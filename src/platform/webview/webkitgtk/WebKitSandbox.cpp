#include "platform/webview/webkitgtk/WebKitSandbox.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>
#include <utility>

#include "base/Log.h"
#include "base/Text.h"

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

// When this run first turned the sandbox on for a context (the wall clock's seconds, as files are
// stamped); 0 before.
time_t& firstConfined() {
  static time_t when = 0;
  return when;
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
// was `pid` (".flatpak/webkit-<pid>-<n>"); only folders of this user's, never through a link.
void removeLeftoversOf(pid_t pid) {
  const std::filesystem::path flatpak =
      std::filesystem::path(g_get_user_runtime_dir()) / ".flatpak";
  const std::string prefix = "webkit-" + std::to_string(pid) + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(flatpak, ec)) {
    const std::string name = entry.path().filename().native();
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid()) {
      continue;
    }
    std::error_code ignored;  // what cannot be removed now is tried again at the next start
    std::filesystem::remove_all(entry.path(), ignored);
  }
  // The empty file WebKit mounts the accessibility bus's proxy on, when this run made it (another
  // program's running sandboxes may use one made before).
  const std::filesystem::path placeholder =
      std::filesystem::path(g_get_user_runtime_dir()) / "webkitgtk" / "at-spi-bus";
  struct stat info {};
  if (pid == ::getpid() && firstConfined() != 0 && ::lstat(placeholder.c_str(), &info) == 0 &&
      S_ISREG(info.st_mode) && info.st_size == 0 && info.st_uid == ::getuid() &&
      info.st_mtime >= firstConfined() - 1) {
    (void)::unlink(placeholder.c_str());
  }
  // The folders themselves go once nothing else is in them (other programs' sandboxes use them).
  (void)::rmdir(flatpak.c_str());
  (void)::rmdir((std::filesystem::path(g_get_user_runtime_dir()) / "webkitgtk").c_str());
}

// The runs in the record file `file`.
std::set<pid_t> recordedRuns(const std::filesystem::path& file) {
  std::set<pid_t> runs;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const long pid = std::strtol(line.c_str(), nullptr, 10);
    if (pid > 0 && pid < (1L << 22)) runs.insert(static_cast<pid_t>(pid));
  }
  return runs;
}

// Writes `runs` as the record file `file`, through a file beside it renamed over it.
void writeRuns(const std::filesystem::path& file, const std::set<pid_t>& runs) {
  if (runs.empty()) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return;
  }
  std::filesystem::path fresh = file;
  fresh += ".new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    for (pid_t pid : runs) out << pid << '\n';
    if (!out) return;
  }
  if (::rename(fresh.c_str(), file.c_str()) != 0) (void)::unlink(fresh.c_str());
}

}  // namespace

std::optional<std::string> WebKitSandbox::problem(const std::filesystem::path& runtimeFolder,
                                                  const std::vector<std::string>& environment,
                                                  std::chrono::milliseconds limit) {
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
  if (std::optional<std::string> address = accessibilityBusAddress(environment, limit)) {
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
  // The namespaces WebKit makes for a page process, and the sound server's sockets it binds.
  std::vector<std::string> argv = {bwrap,
                                   "--die-with-parent",
                                   "--unshare-uts",
                                   "--unshare-ipc",
                                   "--unshare-pid",
                                   "--unshare-net",
                                   "--unshare-cgroup-try",
                                   "--ro-bind",
                                   "/",
                                   "/",
                                   "--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc",
                                   "--tmpfs",
                                   "/tmp"};
  if (std::optional<std::string> servers = valueOf(environment, "PULSE_SERVER")) {
    for (const std::string& path : soundServerPaths(*servers)) {
      argv.insert(argv.end(), {"--bind-try", path, path});
    }
  }
  argv.insert(argv.end(), {"--", truth});
  std::string errors;
  if (runBounded(argv, environment, limit, errors)) return std::nullopt;
  if (errors.starts_with("bwrap: ")) errors = errors.substr(7);
  return "bubblewrap cannot start a sandbox here" +
         (errors.empty() ? std::string() : ": " + base::logField(errors));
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
    }
    return found;
  }();
  return known;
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
  if (firstConfined() == 0) firstConfined() = ::time(nullptr);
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
  std::set<pid_t> runs = recordedRuns(records);
  for (auto it = runs.begin(); it != runs.end();) {
    // The home is this run's alone: a recorded run has ended, unless its process's id has gone
    // to another program meanwhile, whose folders these may be (they are tried next time).
    const bool gone = ::kill(*it, 0) != 0 && errno == ESRCH;
    if (gone) removeLeftoversOf(*it);
    it = gone || *it == ::getpid() ? runs.erase(it) : std::next(it);
  }
  runs.insert(::getpid());
  writeRuns(records, runs);
}

void WebKitSandbox::removeLeftovers() {
  removeLeftoversOf(::getpid());
  if (recordFile().empty()) return;
  std::set<pid_t> runs = recordedRuns(recordFile());
  runs.erase(::getpid());
  writeRuns(recordFile(), runs);
}

}  // namespace portico::platform
