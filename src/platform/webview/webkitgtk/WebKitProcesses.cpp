#include "platform/webview/webkitgtk/WebKitProcesses.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {
namespace {

// The start of the file at `path` (at most `most` bytes); empty when it cannot be read.
std::string readStart(const std::filesystem::path& path, size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(most, '\0');
  size_t got = 0;
  while (got < most) {
    const ssize_t n = ::read(fd, text.data() + got, most - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

// Whether the process `pid` has ended: gone, or a zombie its parent has not reaped yet.
bool ended(const std::string& pid) {
  const std::string stat = readStart(std::filesystem::path("/proc") / pid / "stat", 512);
  // "pid (name) state ...": the name may hold anything, so the state follows its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// The folder of WebKit's helper programs (WebKitWebProcess, WebKitNetworkProcess, ...): the
// library's folder's "webkit2gtk-4.1", found from the library loaded in this process.
const std::filesystem::path& webKitProgramFolder() {
  static const std::filesystem::path folder = [] {
    Dl_info library{};
    if (::dladdr(reinterpret_cast<void*>(&webkit_get_major_version), &library) == 0 ||
        library.dli_fname == nullptr) {
      return std::filesystem::path();
    }
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::canonical(library.dli_fname, ec);
    return ec ? std::filesystem::path() : file.parent_path() / "webkit2gtk-4.1";
  }();
  return folder;
}

// The programs WebKit starts its sandboxes with: bubblewrap and the D-Bus proxy.
const std::vector<std::filesystem::path>& sandboxPrograms() {
  static const std::vector<std::filesystem::path> programs = [] {
    std::vector<std::filesystem::path> found;
    for (const char* name : {"bwrap", "xdg-dbus-proxy"}) {
      for (const std::filesystem::path& path :
           {std::filesystem::path("/usr/bin") / name, std::filesystem::path("/bin") / name}) {
        std::error_code ec;
        std::filesystem::path real = std::filesystem::canonical(path, ec);
        if (!ec) found.push_back(std::move(real));
      }
      if (gchar* inPath = g_find_program_in_path(name)) {
        std::error_code ec;
        std::filesystem::path real = std::filesystem::canonical(inPath, ec);
        if (!ec) found.push_back(std::move(real));
        g_free(inPath);
      }
    }
    return found;
  }();
  return programs;
}

// The program process `pid` runs: its executable as the kernel names it (without the mark of a
// file replaced since it started); else, where the kernel does not show it to this process (a
// set-user-id bubblewrap), the first word of its command.
std::filesystem::path programOf(const std::string& pid) {
  std::error_code ec;
  std::string program =
      std::filesystem::read_symlink(std::filesystem::path("/proc") / pid / "exe", ec).native();
  if (ec) {
    const std::string command = readStart(std::filesystem::path("/proc") / pid / "cmdline", 4096);
    program = command.substr(0, command.find('\0'));
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
  return program;
}

// Whether this process's child `pid` is one of WebKit's: it runs one of WebKit's helper programs,
// or bubblewrap or the D-Bus proxy, which only WebKit starts and leaves running (for a sandboxed
// page process and its bus).
bool isWebKits(const std::string& pid) {
  const std::filesystem::path program = programOf(pid);
  if (program.empty()) return false;
  if (!webKitProgramFolder().empty() && program.parent_path() == webKitProgramFolder()) return true;
  const std::vector<std::filesystem::path>& sandbox = sandboxPrograms();
  return std::find(sandbox.begin(), sandbox.end(), program) != sandbox.end();
}

// The parent of process `pid` from its /proc stat; -1 when it cannot be read.
long parentOf(const std::string& pid) {
  const std::string stat = readStart(std::filesystem::path("/proc") / pid / "stat", 512);
  // "pid (name) state ppid ...": the name may hold anything, so the fields follow its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return std::strtol(stat.c_str() + close + 4, nullptr, 10);
}

// The children of this process, from the lists the kernel keeps per thread of their parent; none
// when it keeps none (a kernel built without them).
std::optional<std::vector<std::string>> listedChildren() {
  std::vector<std::string> pids;
  std::error_code ec;
  bool listed = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::filesystem::path file = task.path() / "children";
    if (::access(file.c_str(), R_OK) != 0) continue;
    listed = true;
    const std::string children = readStart(file, 64 * 1024);
    size_t at = 0;
    while (at < children.size()) {
      const size_t end = std::min(children.find(' ', at), children.size());
      std::string pid = children.substr(at, end - at);
      at = end + 1;
      if (!pid.empty() && std::find(pids.begin(), pids.end(), pid) == pids.end()) {
        pids.push_back(std::move(pid));
      }
    }
  }
  if (!listed) return std::nullopt;
  return pids;
}

// The children of this process: as the kernel lists them, else every process whose parent it is.
std::vector<std::string> children() {
  if (std::optional<std::vector<std::string>> listed = listedChildren()) return *listed;
  std::vector<std::string> pids;
  const long self = static_cast<long>(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().native();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (parentOf(name) == self) pids.push_back(name);
  }
  return pids;
}

// The children of this process that are WebKit's and still run.
std::vector<std::string> runningWebKitChildren() {
  std::vector<std::string> pids;
  for (std::string& pid : children()) {
    if (isWebKits(pid) && !ended(pid)) pids.push_back(std::move(pid));
  }
  return pids;
}

gboolean markDue(gpointer flag) noexcept {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool waitForWebKitProcessesToEnd(std::chrono::milliseconds limit) {
  if (runningWebKitChildren().empty()) return true;
  RunLoop::DispatchHold hold(RunLoop::main());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Nothing announces a child's end to this code: the processes are looked at again every few
  // milliseconds, while WebKit's own sources (its messages, its reaping of the children) run.
  constexpr std::chrono::milliseconds kInterval{10};
  while (std::chrono::steady_clock::now() < deadline) {
    bool due = false;
    GSource* wake = g_timeout_source_new(static_cast<guint>(kInterval.count()));
    g_source_set_callback(wake, &markDue, &due, nullptr);
    g_source_attach(wake, g_main_context_default());
    while (!due) g_main_context_iteration(g_main_context_default(), TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
    if (runningWebKitChildren().empty()) return true;
  }
  base::log("WebKit's processes did not end within " + std::to_string(limit.count()) +
            " ms; what the pages stored last may be lost.");
  return false;
}

}  // namespace portico::platform
