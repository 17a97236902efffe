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
// window lies) at least in part inside the shell's window, and that part is not covered by an
// opaque layer above its own in the shell's overlay: a presented screen, another window's
// screen, or an alert's dialog. What a window's canvas paints is seen likewise where its
// rectangle lies. An alert is seen while its dialog is mapped. Frames are in the coordinates of
// the model window whose layer holds the widget (the shown window's for presented screens).
// Holds the shell's parts without owning them: the shell takes it off the Application before
// they go. Main thread only.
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

  explicit DrawnWidgets(Parts parts) : parts_(std::move(parts)) {}

  void update() override;
  std::optional<Place> placeOf(const std::shared_ptr<const void>& object) override;
  std::optional<Place> placeOfWebView(WebView& webView) override;
  std::optional<Place> paintedPlace(const std::shared_ptr<Window>& window,
                                    const Rect& rect) override;
  std::optional<Place> placeOfWindow(const std::shared_ptr<Window>& window) override;

 private:
  std::optional<Place> placeOfWidget(GtkWidget* widget) const;

  Parts parts_;
};

}  // namespace portico::platform
