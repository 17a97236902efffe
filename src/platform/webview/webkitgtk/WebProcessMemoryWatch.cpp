#include "platform/webview/webkitgtk/WebProcessMemoryWatch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "platform/webview/webkitgtk/CgroupMemory.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"
#include "platform/webview/webkitgtk/WebViewAllowList.h"

namespace portico::platform {
namespace {

constexpr const char* kLimitKey = "portico-memory-limit";

// The watches of the live views.
std::vector<WebProcessMemoryWatch*>& liveWatches() {
  static auto* watches = new std::vector<WebProcessMemoryWatch*>();
  return *watches;
}

// The /proc folder whose cgroups the page processes run in (see setProcSelf()).
std::filesystem::path& procSelf() {
  static auto* folder = new std::filesystem::path("/proc/self");
  return *folder;
}

// Whether the log has said that the cgroup leaves the page processes too little, since it last
// left them enough (or its files were last chosen with setProcSelf()).
bool& tooLittleLogged() {
  static bool logged = false;
  return logged;
}

// The memory limit `context` was set up with, in bytes; 0: none.
uint64_t contextLimit(WebKitWebContext* context) {
  const auto* limit =
      context != nullptr
          ? static_cast<const uint64_t*>(g_object_get_data(G_OBJECT(context), kLimitKey))
          : nullptr;
  return limit != nullptr ? *limit : 0;
}

// `bytes` in whole megabytes, as text.
std::string megabytes(uint64_t bytes) {
  char text[24];
  auto [end, error] = std::to_chars(text, text + sizeof text, bytes >> 20);
  return std::string(text, error == std::errc() ? end : text);
}

// The process at the other end of `socket` (the web process made the pair); 0 when unknown.
pid_t peerProcess(int socket) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
  return credentials.pid;
}

}  // namespace

void WebProcessMemoryWatch::setUpContext(WebKitWebContext* context, uint64_t limitBytes) {
  g_object_set_data_full(G_OBJECT(context), kLimitKey, new uint64_t(limitBytes),
                         [](gpointer limit) { delete static_cast<uint64_t*>(limit); });
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(&onInitializeWebExtensions),
                   nullptr);
}

// A web process is about to start: it loads the page extension with its memory limit (the
// context's, or its share of the cgroup's when smaller: the live processes' shares shrink to make
// room for it) and the allow-list data of the context's restricted pages.
void WebProcessMemoryWatch::onInitializeWebExtensions(WebKitWebContext* context,
                                                      gpointer) noexcept {
  try {
    webkit_web_context_set_web_extensions_directory(context,
                                                    WebViewAllowList::extensionFolder().c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(t@(ssa(tbas)))",  // page_extension::kDataType
                               static_cast<guint64>(shareLimits(context, 1)),
                               WebViewAllowList::extensionData(context)));
  } catch (const std::exception& e) {
    // The process gets neither the watchdog nor the allow-lists: its restricted pages stay
    // unannounced, and their views keep their content rules.
    base::log(std::string("WebView: the page extension gets no data: ") + e.what());
  }
}

uint64_t WebProcessMemoryWatch::shareLimits(WebKitWebContext* context, unsigned starting) {
  std::optional<CgroupMemoryUse> cgroup = cgroupMemoryUse(procSelf());
  // The live page processes (views that share one count it once) and what they own.
  std::set<pid_t> processes;
  unsigned unknown = 0;
  uint64_t pagesOwned = 0;
  for (const WebProcessMemoryWatch* watch : liveWatches()) {
    if (watch->socket_ < 0) continue;
    if (watch->process_ <= 0) {
      ++unknown;
    } else if (processes.insert(watch->process_).second && cgroup) {
      pagesOwned +=
          processOwnedBytesFromFile("/proc/" + std::to_string(watch->process_) + "/status");
    }
  }
  const auto count = static_cast<unsigned>(processes.size()) + unknown + starting;
  const uint64_t share = cgroup ? pageProcessShareBytes(*cgroup, pagesOwned, count) : 0;
  // Whether the share is too small to be applied to a process with a limit; none when no
  // process has one.
  std::optional<bool> tooLittle;
  auto limitFor = [&](WebKitWebContext* of) -> uint64_t {
    uint64_t ceiling = contextLimit(of);
    if (ceiling == 0) return 0;
    tooLittle = tooLittle.value_or(false) ||
                (cgroup && share < kPageProcessShareMinBytes && share < ceiling);
    return pageProcessLimitBytes(ceiling, cgroup, pagesOwned, count);
  };
  for (WebProcessMemoryWatch* watch : liveWatches()) {
    if (watch->socket_ < 0) continue;
    uint64_t limit = limitFor(webkit_web_view_get_context(watch->view_));
    if (limit == 0 || limit == watch->sentLimit_) continue;
    page_extension::MemoryLimitUpdate update{limit};
    // A whole record or none; never waits (the watchdog wakes for it and reads it at once).
    if (::send(watch->socket_, &update, sizeof update, MSG_DONTWAIT | MSG_NOSIGNAL) ==
        static_cast<ssize_t>(sizeof update)) {
      watch->sentLimit_ = limit;
    }
  }
  const uint64_t limit = context != nullptr ? limitFor(context) : 0;
  if (tooLittle) {
    // Said once while it lasts: the page processes are not held to a share that would end each
    // page as it starts.
    if (*tooLittle && !tooLittleLogged()) {
      base::log("WebView: the memory cgroup leaves the page processes too little (" +
                megabytes(share) + " MB each of its limit of " + megabytes(cgroup->limitBytes) +
                " MB, under the " + megabytes(kPageProcessShareMinBytes) +
                " MB a page needs): they are left to the cgroup's own limit");
    }
    tooLittleLogged() = *tooLittle;
  }
  return limit;
}

void WebProcessMemoryWatch::setProcSelf(std::optional<std::filesystem::path> folder) {
  procSelf() = folder.value_or("/proc/self");
  tooLittleLogged() = false;
}

WebProcessMemoryWatch::WebProcessMemoryWatch(WebKitWebView* view)
    : view_(view), oomKills_(cgroupOomKills(procSelf())) {
  liveWatches().push_back(this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&onUserMessageReceived), this);
}

WebProcessMemoryWatch::~WebProcessMemoryWatch() {
  g_signal_handlers_disconnect_by_data(view_, this);
  std::erase(liveWatches(), this);
  if (socket_ >= 0) {
    closeSocket();
    shareLimitsAfterChange();
  }
}

void WebProcessMemoryWatch::shareLimitsAfterChange() noexcept {
  try {
    shareLimits(nullptr, 0);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: the page processes' memory limits stay as they were: ") +
              e.what());
  }
}

void WebProcessMemoryWatch::closeSocket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  process_ = 0;
  sentLimit_ = 0;
}

WebProcessEnd WebProcessMemoryWatch::endOfProcess(WebProcessEnd reported) {
  page_extension::MemoryOveruse record{};
  ssize_t got = -1;
  // A process that ends with a limit of the view's unread reports its end first (ECONNRESET, once),
  // and then what it wrote.
  for (int tries = 0; socket_ >= 0 && tries < 3; ++tries) {
    got = ::recv(socket_, &record, sizeof record, MSG_DONTWAIT);
    if (got >= 0 || (errno != ECONNRESET && errno != EINTR)) break;
  }
  if (socket_ >= 0) {
    closeSocket();
    // The processes left may use the room this one had.
    shareLimitsAfterChange();
  }
  std::optional<uint64_t> kills = cgroupOomKills(procSelf());
  const bool killedByKernel = kills && oomKills_ && *kills > *oomKills_;
  oomKills_ = kills;
  if (got == static_cast<ssize_t>(sizeof record)) {
    base::log("WebView: the page's process used " + megabytes(record.usedBytes) +
              " MB, over its limit of " + megabytes(record.limitBytes) + " MB, and was ended");
    return WebProcessEnd::ExceededMemoryLimit;
  }
  if (reported == WebProcessEnd::Crashed && killedByKernel) {
    // The kernel ends a process of a cgroup that has reached its limit (SIGKILL, which WebKit
    // reports as a crash): most likely the page's, the largest in it.
    base::log("WebView: the kernel ended the page's process: the application's memory is used up");
    return WebProcessEnd::ExceededMemoryLimit;
  }
  return reported;
}

gboolean WebProcessMemoryWatch::onUserMessageReceived(WebKitWebView*, WebKitUserMessage* message,
                                                      gpointer data) noexcept {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string_view(name) != page_extension::kMemoryWatch) return FALSE;
  auto* self = static_cast<WebProcessMemoryWatch*>(data);
  GUnixFDList* descriptors = webkit_user_message_get_fd_list(message);
  // A copy of the descriptor, close-on-exec (GLib makes it so).
  int socket = descriptors != nullptr && g_unix_fd_list_get_length(descriptors) == 1
                   ? g_unix_fd_list_get(descriptors, 0, nullptr)
                   : -1;
  if (socket >= 0) {
    // From the process that shows the page now: the one before has gone, or will go unseen.
    self->closeSocket();
    self->socket_ = socket;
    self->process_ = peerProcess(socket);
    self->oomKills_ = cgroupOomKills(procSelf());
    // It started with its share; the shares of all are set again with it counted.
    shareLimitsAfterChange();
  }
  return TRUE;
}

}  // namespace portico::platform
