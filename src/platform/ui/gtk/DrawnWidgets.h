#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/ui/DrawnViews.h"
#include "platform/ui/gtk/GtkShell.h"

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

class AlertDialogs;
class PresentedScreens;
class WindowLayers;

// What the GTK shell drew, read from its widgets as GTK laid them out. A widget is seen when it is
// mapped, allocated more than a pixel each way, lies (or, inside a scrolled window, its scrolled
// window lies) at least in part where the shell's window shows on the desktop (visibleOnDesktop:
// not where it lies off the screen or under another program's window, nowhere while it is
// minimised, withdrawn or on another workspace), and that part is not covered by an opaque layer
// above its own in the shell's overlay: a presented screen, another window's screen, or an
// alert's dialog. What a window's canvas paints is seen likewise where its rectangle lies. An
// alert is seen while its dialog shows on the desktop. A model window is seen while any of its
// layer shows, together with the screens presented in it when it is the shown window. Frames
// are in the coordinates of the model window whose layer holds the widget (the shown window's for
// presented screens). Where the desktop shows the shell's windows is read once per update(), and
// at the first question without one. Holds the shell's parts without owning them: the shell
// takes it off the Application before they go. Main thread only.
class DrawnWidgets final : public DrawnViews {
 public:
  // The parts of a shell showing its window `top`, whose overlay holds the layers.
  struct Parts {
    GtkWidget* top = nullptr;
    GtkWidget* overlay = nullptr;
    const WindowLayers* windows = nullptr;
    const PresentedScreens* screens = nullptr;
    const AlertDialogs* alerts = nullptr;
    const GtkShell::WidgetOf* widgetOf = nullptr;
    // Draws the model's present state and lays the window out now.
    std::function<void()> update;
  };

  explicit DrawnWidgets(Parts parts);
  ~DrawnWidgets() override;

  void update() override;
  std::optional<Place> placeOf(const std::shared_ptr<const void>& object) override;
  std::optional<Place> placeOfWebView(WebView& webView) override;
  std::optional<Place> paintedPlace(const std::shared_ptr<Window>& window,
                                    const Rect& rect) override;
  std::optional<Place> placeOfWindow(const std::shared_ptr<Window>& window) override;

 private:
  // Where the desktop shows the shell's window and its dialogs, as last read.
  struct OnDesktop;
  const OnDesktop& onDesktop();
  // Whether a person can see some of the alert's dialog `dialog`.
  bool dialogSeen(GtkWidget* dialog);
  std::optional<Place> placeOfWidget(GtkWidget* widget);

  Parts parts_;
  std::unique_ptr<OnDesktop> onDesktop_;
};

}  // namespace portico::platform
