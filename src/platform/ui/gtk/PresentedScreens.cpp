#include "platform/ui/gtk/PresentedScreens.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "platform/ui/Application.h"
#include "platform/ui/DisplayList.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/gtk/BarButtons.h"
#include "platform/ui/gtk/PaintedLayer.h"
#include "platform/ui/gtk/SameObject.h"
#include "platform/ui/gtk/ScreenBox.h"

namespace portico::platform {

PresentedScreens::Screen::~Screen() {
  // The box and the canvas let go of their web views before the layer's widgets go.
  box.reset();
  canvas.reset();
  if (stack != nullptr) gtk_widget_destroy(stack);
}

PresentedScreens::PresentedScreens(GtkWidget* overlay, std::shared_ptr<Application> application,
                                   PictureCache& pictures, const GtkShell::WidgetOf& widgetOf,
                                   std::function<void()> redraw)
    : overlay_(overlay),
      application_(std::move(application)),
      pictures_(pictures),
      widgetOf_(widgetOf),
      redraw_(std::move(redraw)) {}

PresentedScreens::~PresentedScreens() { clear(); }

void PresentedScreens::clear() { screens_.clear(); }

void PresentedScreens::sync(const std::vector<std::shared_ptr<ViewController>>& presented) {
  auto shows = [](const std::unique_ptr<Screen>& screen, const auto& controller) {
    return sameObject(screen->controller, std::weak_ptr<ViewController>(controller));
  };
  std::erase_if(screens_, [&](const std::unique_ptr<Screen>& screen) {
    return screen->controller.expired() ||
           std::none_of(presented.begin(), presented.end(),
                        [&](const auto& c) { return shows(screen, c); });
  });
  for (const auto& controller : presented) {
    auto found = std::find_if(screens_.begin(), screens_.end(),
                              [&](const auto& s) { return shows(s, controller); });
    Screen& screen = found != screens_.end() ? **found : add(controller);
    screen.box->refresh(*controller);
  }
}

PresentedScreens::Screen& PresentedScreens::add(const std::shared_ptr<ViewController>& controller) {
  auto screen = std::make_unique<Screen>();
  screen->owner = this;
  screen->controller = controller;
  screen->box = std::make_unique<ScreenBox>(pictures_, widgetOf_);
  if (dynamic_cast<NavigationController*>(controller.get()) != nullptr) {
    screen->box->addBar();
    // The painted views start below the bar's real height (larger text makes it taller).
    for (GtkWidget* top : {screen->box->bar(), screen->box->titleLine()}) {
      g_signal_connect(top, "size-allocate", G_CALLBACK(&PresentedScreens::onBarAllocated),
                       screen.get());
    }
  }
  // The screen's own views are painted over its bar and web view.
  screen->stack = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(screen->stack), screen->box->box());
  screen->canvas = std::make_unique<PaintedLayer>(screen->stack, pictures_, widgetOf_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), screen->stack);
  gtk_widget_show(screen->box->box());
  gtk_widget_show(screen->stack);
  screens_.push_back(std::move(screen));
  return *screens_.back();
}

void PresentedScreens::onBarAllocated(GtkWidget*, void*, void* data) noexcept {
  auto* screen = static_cast<Screen*>(data);
  if (screen->box->barHeight() != screen->barHeight) screen->owner->redraw_();
}

void PresentedScreens::draw(Size window) {
  for (const std::unique_ptr<Screen>& screen : screens_) {
    std::shared_ptr<ViewController> controller = screen->controller.lock();
    if (!controller || !screen->canvas) continue;
    std::shared_ptr<ViewController> shown = controller;
    if (auto* navigation = dynamic_cast<NavigationController*>(controller.get())) {
      if (auto top = navigation->topViewController()) shown = std::move(top);
    }
    // The box follows changes of the views as well as of the screens (a view added, a text
    // changed); it makes nothing anew where nothing changed.
    screen->box->refresh(*controller);
    if (screen->box->bar() != nullptr) syncBarButtons(screen->box->bar());
    if (!shown->isViewLoaded()) continue;
    // Changes of the screen's views are drawn as changes inside a window are.
    std::shared_ptr<View> treeRoot = shown->view();
    while (auto parent = treeRoot->superview()) treeRoot = parent;
    treeRoot->setShowingApplication(application_);
    screen->barHeight = screen->box->barHeight();
    const Size area{window.width, std::max(0.0, window.height - screen->barHeight)};
    // Laid out for the area when the screen first shows, when it shows another controller (a
    // navigation's new top) and when the area changed size.
    if (screen->laidOutFor != area ||
        !sameObject(screen->laidOut, std::weak_ptr<ViewController>(shown))) {
      screen->laidOutFor = area;
      screen->laidOut = shown;
      controller->viewWillTransitionToSize(area);
    }
    shown->view()->layoutIfNeeded();
    // The screen's own web view is its page, in the box beneath its views; what the box's column
    // shows is not painted again at its (empty) frame.
    const auto& own = shown->view()->webViews();
    screen->canvas->show(screen->box->paintedPart(
        DisplayList::build(shown->view(), {0, double(screen->barHeight)},
                           own.empty() ? nullptr : own.front().get())));
  }
}

GtkWidget* PresentedScreens::widgetOf(const std::shared_ptr<const void>& object) const {
  if (!object) return nullptr;
  for (const std::unique_ptr<Screen>& screen : screens_) {
    if (GtkWidget* found = screen->box->widgetOf(object)) return found;
    if (GtkWidget* found = screen->canvas ? screen->canvas->widgetOf(object) : nullptr) {
      return found;
    }
  }
  return nullptr;
}

void PresentedScreens::raise() {
  for (const std::unique_ptr<Screen>& screen : screens_) {
    gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), screen->stack, -1);
  }
}

}  // namespace portico::platform
