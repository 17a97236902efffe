#pragma once

// What a WebKit web view's page is given by drags from other programs. A file or a link dropped on
// the page reaches its drop handlers (dragenter, dragover, drop), as in any web view; but where the
// page does not take the drop, WebKit would load the dropped address as the page: a file page
// dropped from the desktop would open as the application's page with the rights of the pages the
// view shows (the bundle's read access to files), and a link would leave the application's pages.
// No view of the application loads what is dropped on it: the addresses a drag brought to the
// view are kept for a while (kKept), and a navigation of the page to one of them, which the page's
// own script did not start by a link, form or history move, is the engine's load of a drop. Main
// thread only.

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <vector>

namespace portico::platform {

class PageDrops {
 public:
  // Watches the drags over `view`, which outlives this object.
  explicit PageDrops(WebKitWebView* view);
  ~PageDrops();
  PageDrops(const PageDrops&) = delete;
  PageDrops& operator=(const PageDrops&) = delete;

  // Whether `uri` (as WebKit spells it) was brought by a drag onto the view in the last kKept.
  bool dropped(const std::string& uri) const;

  // How long a dragged address is kept: the engine loads a dropped one as soon as the page has let
  // the drop go, a moment after it.
  static constexpr std::chrono::seconds kKept{10};

 private:
  static void onDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                         guint, gpointer self) noexcept;
  void keep(const GtkSelectionData* data);

  struct Dragged {
    std::string uri;
    std::chrono::steady_clock::time_point at;
  };
  WebKitWebView* view_;
  std::vector<Dragged> dragged_;
};

}  // namespace portico::platform
