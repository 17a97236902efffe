#include "platform/webview/webkitgtk/WebProcessMemoryWatch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <string>
#include <string_view>

#include "base/Log.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"
#include "platform/webview/webkitgtk/WebViewAllowList.h"

namespace portico::platform {
namespace {

constexpr const char* kLimitKey = "portico-memory-limit";

// A web process is about to start: it loads the page extension with the context's memory limit
// and the allow-list data of the context's restricted pages.
void onInitializeWebExtensions(WebKitWebContext* context, gpointer) noexcept {
  try {
    webkit_web_context_set_web_extensions_directory(context,
                                                    WebViewAllowList::extensionFolder().c_str());
    const auto* limit =
        static_cast<const uint64_t*>(g_object_get_data(G_OBJECT(context), kLimitKey));
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(t@(ssa(tbas)))",  // page_extension::kDataType
                               static_cast<guint64>(limit != nullptr ? *limit : 0),
                               WebViewAllowList::extensionData(context)));
  } catch (const std::exception& e) {
    // The process gets neither the watchdog nor the allow-lists: its restricted pages stay
    // unannounced, and their views keep their content rules.
    base::log(std::string("WebView: the page extension gets no data: ") + e.what());
  }
}

// `bytes` in whole megabytes, as text.
std::string megabytes(uint64_t bytes) {
  char text[24];
  auto [end, error] = std::to_chars(text, text + sizeof text, bytes >> 20);
  return std::string(text, error == std::errc() ? end : text);
}

}  // namespace

void WebProcessMemoryWatch::setUpContext(WebKitWebContext* context, uint64_t limitBytes) {
  g_object_set_data_full(G_OBJECT(context), kLimitKey, new uint64_t(limitBytes),
                         [](gpointer limit) { delete static_cast<uint64_t*>(limit); });
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(&onInitializeWebExtensions),
                   nullptr);
}

WebProcessMemoryWatch::WebProcessMemoryWatch(WebKitWebView* view) : view_(view) {
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&onUserMessageReceived), this);
}

WebProcessMemoryWatch::~WebProcessMemoryWatch() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (socket_ >= 0) ::close(socket_);
}

WebProcessEnd WebProcessMemoryWatch::endOfProcess(WebProcessEnd reported) {
  if (socket_ < 0) return reported;
  page_extension::MemoryOveruse record{};
  // Peeked, not taken: every view of the process reads its own copy of the one socket.
  ssize_t got = ::recv(socket_, &record, sizeof record, MSG_PEEK | MSG_DONTWAIT);
  ::close(socket_);
  socket_ = -1;
  if (got != static_cast<ssize_t>(sizeof record)) return reported;
  base::log("WebView: the page's process used " + megabytes(record.usedBytes) +
            " MB, over its limit of " + megabytes(record.limitBytes) + " MB, and was ended");
  return WebProcessEnd::ExceededMemoryLimit;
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
    if (self->socket_ >= 0) ::close(self->socket_);
    self->socket_ = socket;
  }
  return TRUE;
}

}  // namespace portico::platform
