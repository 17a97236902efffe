#include "platform/webview/webkitgtk/PageDrops.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "base/Log.h"

namespace portico::platform {
namespace {

// The file a file: address names, or empty: two spellings of one file's address (one escapes
// what the other does not) name the same file.
std::string fileNamed(const std::string& uri) {
  gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  std::string named = path != nullptr ? path : "";
  g_free(path);
  return named;
}

// `uri` as the engine spells an address it loads: the scheme and host in lower case, no default
// port, "/" for an empty path, spaces and other bytes a path may not hold escaped. A dropped link
// is loaded in that spelling, whichever the dragging program used. What does not parse stays as
// it is.
std::string canonical(const std::string& uri) {
  constexpr auto kFlags = static_cast<GUriFlags>(
      G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_SCHEME_NORMALIZE | G_URI_FLAGS_ENCODED_PATH |
      G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_FRAGMENT);
  GUri* parsed = g_uri_parse(uri.c_str(), kFlags, nullptr);
  if (parsed == nullptr) return uri;
  const char* host = g_uri_get_host(parsed);
  gchar* lowerHost = host != nullptr ? g_ascii_strdown(host, -1) : nullptr;
  GUri* lowered =
      g_uri_build(g_uri_get_flags(parsed), g_uri_get_scheme(parsed), g_uri_get_userinfo(parsed),
                  lowerHost, g_uri_get_port(parsed), g_uri_get_path(parsed),
                  g_uri_get_query(parsed), g_uri_get_fragment(parsed));
  gchar* spelled = g_uri_to_string(lowered);
  std::string result = spelled != nullptr ? spelled : uri;
  g_free(spelled);
  g_uri_unref(lowered);
  g_free(lowerHost);
  g_uri_unref(parsed);
  return result;
}

bool sameAddress(const std::string& dropped, const std::string& uri) {
  if (dropped == uri || canonical(dropped) == canonical(uri)) return true;
  const std::string file = fileNamed(uri);
  return !file.empty() && file == fileNamed(dropped);
}

}  // namespace

PageDrops::PageDrops(WebKitWebView* view, std::chrono::milliseconds kept)
    : view_(view), kept_(kept) {
  // Before WebKit's own handling: the addresses are known before the page hears of the drop.
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&PageDrops::onDragData), this);
}

PageDrops::~PageDrops() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (pruneSource_ != 0) g_source_remove(pruneSource_);
}

void PageDrops::onDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer self) noexcept {
  try {
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (bytes == nullptr || length <= 0) return;
    static_cast<PageDrops*>(self)->keep(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a drag's addresses were not kept: ") + e.what());
  }
}

void PageDrops::keep(std::string_view text) {
  prune();
  const auto now = std::chrono::steady_clock::now();
  // A list of addresses (text/uri-list), a link with its title on the next line (_NETSCAPE_URL),
  // or text that may be an address: each line may be the one WebKit loads.
  bool tooLong = false;
  for (size_t lines = 0; !text.empty() && lines < kMostLines; ++lines) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;  // a uri-list's comment
    if (line.size() > kLongestLine) {
      tooLong = true;
      continue;
    }
    dragged_.push_back({std::string(line), now});
  }
  if (tooLong) {
    base::log("WebView: a dragged line longer than " + std::to_string(kLongestLine) +
              " bytes is not kept");
  }
  if (dragged_.size() > kMostKept) {
    dragged_.erase(dragged_.begin(), dragged_.end() - kMostKept);
  }
  prune();
}

gboolean PageDrops::onPrune(gpointer self) noexcept {
  auto* drops = static_cast<PageDrops*>(self);
  drops->pruneSource_ = 0;
  drops->prune();
  return G_SOURCE_REMOVE;
}

void PageDrops::prune() {
  const auto now = std::chrono::steady_clock::now();
  const size_t before = dragged_.size();
  std::erase_if(dragged_, [&](const Dragged& each) { return now - each.at >= kept_; });
  // The timer armed stands while nothing went: it is due no later than the oldest kept (one that
  // fires early only prunes and arms again).
  if (pruneSource_ != 0 && dragged_.size() == before) return;
  if (pruneSource_ != 0) g_source_remove(pruneSource_);
  pruneSource_ = 0;
  if (dragged_.empty()) return;
  // The oldest goes first: the timer wakes when it is due, and again for the next.
  const auto due = dragged_.front().at + kept_ - now;
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(due).count();
  pruneSource_ = g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(delay) + 1,
                                    &PageDrops::onPrune, this, nullptr);
}

bool PageDrops::dropped(const std::string& uri) {
  prune();
  return std::any_of(dragged_.begin(), dragged_.end(),
                     [&](const Dragged& each) { return sameAddress(each.uri, uri); });
}

}  // namespace portico::platform
