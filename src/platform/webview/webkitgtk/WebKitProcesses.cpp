#include "platform/webview/webkitgtk/WebKitProcesses.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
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

// Whether this process's child `pid` is one of WebKit's: its command names one of WebKit's
// programs (WebKitNetworkProcess, WebKitWebProcess, ...), itself or inside the sandbox that
// starts it.
bool isWebKits(const std::string& pid) {
  const std::string command =
      readStart(std::filesystem::path("/proc") / pid / "cmdline", 64 * 1024);
  return command.find("WebKit") != std::string::npos;
}

// The children of this process that are WebKit's and still run. Children are listed per thread
// of their parent.
std::vector<std::string> runningWebKitChildren() {
  std::vector<std::string> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string children = readStart(task.path() / "children", 64 * 1024);
    size_t at = 0;
    while (at < children.size()) {
      const size_t end = std::min(children.find(' ', at), children.size());
      std::string pid = children.substr(at, end - at);
      at = end + 1;
      if (pid.empty() || std::find(pids.begin(), pids.end(), pid) != pids.end()) continue;
      if (isWebKits(pid) && !ended(pid)) pids.push_back(std::move(pid));
    }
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
