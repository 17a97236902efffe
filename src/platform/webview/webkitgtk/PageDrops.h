#pragma once

// What a WebKit web view's page is given by drags from other programs. A file or a link dropped on
// the page reaches its drop handlers (dragenter, dragover, drop), as in any web view; but where the
// page does not take the drop, WebKit would load the dropped address as the page: a file page
// dropped from the desktop would open as the application's page with the rights of the pages the
// view shows (the bundle's read access to files), and a link would leave the application's pages.
// No view of the application loads what is dropped on it: the addresses a drag brought to the
// view are kept for a while (kKept, then forgotten on time whether or not anything asks), and a
// navigation of the page to one of them that no document of the page started is the engine's load
// of a drop (see NavigationRules). What is kept is bounded: a drag's data is another program's.
// Main thread only.

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace portico::platform {

class PageDrops {
 public:
  // Watches the drags over `view`, which outlives this object, keeping their addresses for `kept`
  // (kKept but in tests).
  explicit PageDrops(WebKitWebView* view, std::chrono::milliseconds kept = kKept);
  ~PageDrops();
  PageDrops(const PageDrops&) = delete;
  PageDrops& operator=(const PageDrops&) = delete;

  // Whether `uri` (as WebKit spells it) was brought by a drag onto the view in the last `kept`.
  bool dropped(const std::string& uri);
  // How many addresses are kept now (for tests).
  size_t keptCount() const { return dragged_.size(); }

  // Keeps the addresses of a drag's data, `text` (one a line), as the view's drag handler does.
  void keep(std::string_view text);

  // How long a dragged address is kept: the engine loads a dropped one as soon as the page has let
  // the drop go, a moment after it.
  static constexpr std::chrono::seconds kKept{10};
  // The longest line kept: any file's address (a path of PATH_MAX bytes, each escaped) and any
  // link a person drags. A longer line is not kept; the engine's load of it, if any, is decided
  // as any navigation is (the allow-list).
  static constexpr size_t kLongestLine = 16 * 1024;
  // The most lines of one drag, and the most addresses kept in all.
  static constexpr size_t kMostLines = 64;
  static constexpr size_t kMostKept = 256;

 private:
  static void onDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                         guint, gpointer self) noexcept;
  static gboolean onPrune(gpointer self) noexcept;
  // Forgets what was kept longer than kKept, and arms the timer for the next to go.
  void prune();

  struct Dragged {
    std::string uri;
    std::chrono::steady_clock::time_point at;
  };
  WebKitWebView* view_;
  std::chrono::milliseconds kept_;
  std::vector<Dragged> dragged_;  // oldest first
  guint pruneSource_ = 0;
};

}  // namespace portico::platform
