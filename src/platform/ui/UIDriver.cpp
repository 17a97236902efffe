#include "platform/ui/UIDriver.h"

#include <functional>

#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/webview/WebView.h"

namespace portico::platform {
namespace {

base::Error driverError(std::string message) {
  return base::Error::withDescription(kUIDriverErrorDomain, 1, std::move(message));
}

// A button of a screen with what pressing it does; press() is false when it is disabled.
struct Pressable {
  std::string name;
  std::function<bool()> press;
  bool enabled = true;
};

Pressable pressableItem(const std::shared_ptr<BarButtonItem>& item) {
  std::weak_ptr<BarButtonItem> weak = item;
  return {item->displayName(),
          [weak] {
            auto held = weak.lock();
            return held && held->press();
          },
          item->isEnabled()};
}

void collectButtons(const std::shared_ptr<View>& view, std::vector<Pressable>& out) {
  if (view->isHidden()) return;
  if (auto button = std::dynamic_pointer_cast<Button>(view)) {
    std::weak_ptr<Button> weak = button;
    out.push_back({button->displayName(),
                   [weak] {
                     auto held = weak.lock();
                     return held && held->press();
                   },
                   button->isEnabled()});
  }
  if (auto toolbar = std::dynamic_pointer_cast<Toolbar>(view)) {
    for (const auto& item : toolbar->items()) {
      if (!item || item->isSpace()) continue;
      if (item->customView()) {
        collectButtons(item->customView(), out);
      } else {
        out.push_back(pressableItem(item));
      }
    }
  }
  for (const auto& child : view->subviews()) collectButtons(child, out);
}

template <typename T>
std::shared_ptr<T> findFirst(const std::shared_ptr<View>& view,
                             const std::function<bool(T&)>& accept) {
  if (view->isHidden()) return nullptr;
  if (auto found = std::dynamic_pointer_cast<T>(view); found && accept(*found)) return found;
  for (const auto& child : view->subviews()) {
    if (auto found = findFirst<T>(child, accept)) return found;
  }
  return nullptr;
}

void collectFields(const std::shared_ptr<View>& view,
                   std::vector<std::shared_ptr<TextField>>& out) {
  if (auto field = std::dynamic_pointer_cast<TextField>(view)) out.push_back(field);
  for (const auto& child : view->subviews()) collectFields(child, out);
}

void collectRows(const std::shared_ptr<View>& view, std::vector<Pressable>& out) {
  if (auto table = std::dynamic_pointer_cast<TableView>(view); table && table->selectsRows()) {
    std::weak_ptr<TableView> weak = table;
    const auto& sections = table->sections();
    for (size_t s = 0; s < sections.size(); ++s) {
      for (size_t r = 0; r < sections[s].cells.size(); ++r) {
        const auto& cell = sections[s].cells[r];
        out.push_back({TableView::rowText(cell), [weak, s, r] {
                         auto held = weak.lock();
                         return held && held->selectRow(static_cast<int>(s), static_cast<int>(r));
                       }});
      }
    }
    return;
  }
  for (const auto& child : view->subviews()) collectRows(child, out);
}

struct Entry {
  UIDriver::Screen screen;
  std::shared_ptr<View> view;  // the shown controller's view, when loaded
  std::vector<Pressable> rows;
  std::vector<Pressable> buttons;
  std::vector<std::shared_ptr<TextField>> fields;
};

Entry describe(ViewController& controller) {
  Entry entry;
  ViewController* shown = &controller;
  if (auto* navigation = dynamic_cast<NavigationController*>(&controller)) {
    if (auto top = navigation->topViewController()) {
      shown = top.get();
      // A pushed screen without a left item of its own shows the bar's back item there.
      std::shared_ptr<BarButtonItem> left = top->navigationItem().leftBarButtonItem;
      if (!left) left = navigation->backBarButtonItem();
      for (const auto& item : {left, top->navigationItem().rightBarButtonItem}) {
        if (!item || navigation->isNavigationBarHidden()) continue;
        entry.buttons.push_back(pressableItem(item));
      }
    }
  }
  entry.screen.kind = UIDriver::Screen::Kind::Controller;
  entry.screen.popover = controller.popoverAnchor();
  entry.screen.className = shown->className();
  entry.screen.title = shown->navigationItem().title.value_or(shown->title());
  entry.view = shown->isViewLoaded() ? shown->view() : nullptr;
  entry.screen.prompt = shown->navigationItem().prompt;
  if (shown->isViewLoaded()) {
    collectButtons(shown->view(), entry.buttons);
    entry.fields = UIDriver::textFields(shown->view());
    collectRows(shown->view(), entry.rows);
    for (const Pressable& row : entry.rows) entry.screen.rows.push_back(row.name);
    for (const auto& f : entry.fields) {
      entry.screen.fields.push_back({f->placeholder(), f->text(), f->isSecureTextEntry()});
    }
    std::vector<std::shared_ptr<WebView>> webViews = shown->view()->webViewsInTree();
    if (!webViews.empty()) {
      if (auto request = webViews.front()->request()) {
        entry.screen.url = request->url().absoluteString();
      }
    }
  }
  for (const Pressable& p : entry.buttons) {
    entry.screen.buttons.push_back(p.name);
    entry.screen.buttonsEnabled.push_back(p.enabled);
  }
  return entry;
}

std::vector<Entry> entries(Application& application) {
  std::vector<Entry> out;
  auto window = application.keyWindow();
  if (!window || !window->rootViewController()) return out;
  const auto& root = window->rootViewController();
  out.push_back(describe(*root));
  for (const auto& presented : UIDriver::presentedControllers(*root)) {
    out.push_back(describe(*presented));
  }
  for (const auto& alert : application.alerts()) {
    Entry entry;
    entry.screen.kind = UIDriver::Screen::Kind::Alert;
    entry.screen.title = alert->title();
    entry.screen.message = alert->message();
    entry.screen.alertKind = alert->kind();
    entry.screen.buttons = alert->buttonTitles();
    if (const std::shared_ptr<TextField>& field = alert->textField()) {
      entry.fields.push_back(field);
      entry.screen.fields.push_back(
          {field->placeholder(), field->text(), field->isSecureTextEntry()});
    }
    std::weak_ptr<AlertView> weak = alert;
    for (size_t i = 0; i < alert->buttonTitles().size(); ++i) {
      entry.buttons.push_back({alert->buttonTitles()[i], [&application, weak, i] {
                                 auto held = weak.lock();
                                 return held && application.pressAlertButton(*held, i);
                               }});
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

UIDriver::UIDriver(std::shared_ptr<Application> application)
    : application_(std::move(application)) {}

std::vector<std::shared_ptr<TextField>> UIDriver::textFields(const std::shared_ptr<View>& view) {
  std::vector<std::shared_ptr<TextField>> out;
  collectFields(view, out);
  return out;
}

std::vector<std::shared_ptr<ViewController>> UIDriver::presentedControllers(
    const ViewController& root) {
  std::vector<std::shared_ptr<ViewController>> out;
  for (auto c = root.presentedViewController(); c; c = c->presentedViewController()) {
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> UIDriver::announcements() const {
  std::vector<std::string> out;
  if (!application_) return out;
  for (const AccessibilityPost& post : application_->accessibilityNotifications()) {
    if (post.notification == AccessibilityNotification::Announcement) out.push_back(post.argument);
  }
  return out;
}

std::vector<UIDriver::Screen> UIDriver::screens() const {
  std::vector<Screen> out;
  for (Entry& entry : entries(*application_)) out.push_back(std::move(entry.screen));
  return out;
}

base::Status UIDriver::tap(std::string_view title) { return press(title, std::nullopt); }

base::Status UIDriver::tap(size_t index) { return press(std::nullopt, index); }

base::Status UIDriver::type(std::string_view field, std::string_view text) {
  std::vector<Entry> all = entries(*application_);
  if (all.empty()) return driverError("No screen is shown");
  for (const auto& f : all.back().fields) {
    if (f->placeholder() == field) {
      f->setText(std::string(text));
      return {};
    }
  }
  return driverError("The top screen has no such field");
}

base::Status UIDriver::select(size_t index) {
  std::vector<Entry> all = entries(*application_);
  if (all.empty()) return driverError("No screen is shown");
  if (index >= all.back().rows.size()) return driverError("The top screen has no such row");
  all.back().rows[index].press();
  return {};
}

base::Status UIDriver::select(std::string_view text) {
  std::vector<Entry> all = entries(*application_);
  if (all.empty()) return driverError("No screen is shown");
  for (Pressable& row : all.back().rows) {
    if (row.name == text) {
      row.press();
      return {};
    }
  }
  return driverError("The top screen has no such row");
}

base::Status UIDriver::press(const std::optional<std::string_view>& title,
                             std::optional<size_t> index) {
  std::vector<Entry> all = entries(*application_);
  if (all.empty()) return driverError("No screen is shown");
  std::vector<Pressable>& buttons = all.back().buttons;
  const Pressable* chosen = nullptr;
  if (index) {
    if (*index < buttons.size()) chosen = &buttons[*index];
  } else {
    for (const Pressable& p : buttons) {
      if (p.name == *title) {
        chosen = &p;
        break;
      }
    }
  }
  if (chosen == nullptr) return driverError("The top screen has no such button");
  if (!chosen->press()) return driverError("The button is disabled");
  return {};
}

std::vector<UIDriver::WindowView> UIDriver::windowViews() const {
  std::shared_ptr<Window> window = application_ ? application_->keyWindow() : nullptr;
  if (!window) return {};
  return describeViews(*window);
}

std::vector<UIDriver::WindowInfo> UIDriver::windows() const {
  std::vector<WindowInfo> out;
  if (!application_) return out;
  std::shared_ptr<Window> key = application_->keyWindow();
  for (const auto& window : application_->windows()) {
    WindowInfo info;
    info.level = window->windowLevel();
    info.frame = window->frame();
    info.key = window == key;
    info.hidden = window->isHidden();
    if (const auto& root = window->rootViewController()) {
      ViewController* shown = root.get();
      if (auto* navigation = dynamic_cast<NavigationController*>(shown)) {
        if (auto top = navigation->topViewController()) shown = top.get();
      }
      info.root = shown->className();
    }
    info.views = describeViews(*window);
    out.push_back(std::move(info));
  }
  return out;
}

base::Status UIDriver::pinch(double scale) {
  std::vector<Entry> all = entries(*application_);
  if (all.empty() || !all.back().view) return driverError("No screen is shown");
  std::shared_ptr<PinchGestureRecognizer> found;
  std::function<void(const std::shared_ptr<View>&)> walk = [&](const std::shared_ptr<View>& v) {
    if (found || v->isHidden()) return;
    for (const auto& recognizer : v->gestureRecognizers()) {
      auto pinch = std::dynamic_pointer_cast<PinchGestureRecognizer>(recognizer);
      if (pinch && pinch->isEnabled()) {
        found = pinch;
        return;
      }
    }
    for (const auto& child : v->subviews()) walk(child);
  };
  walk(all.back().view);
  if (!found) return driverError("The top screen has no pinch to make");
  found->pinch(scale);
  return {};
}

base::Status UIDriver::drag(double dx, double dy) {
  std::vector<Entry> all = entries(*application_);
  if (all.empty() || !all.back().view) return driverError("No screen is shown");
  auto scroll = findFirst<ScrollView>(all.back().view, [](ScrollView&) { return true; });
  if (!scroll) return driverError("The top screen has nothing to drag");
  scroll->drag(dx, dy);
  return {};
}

base::Status UIDriver::zoom(double factor) {
  std::vector<Entry> all = entries(*application_);
  if (all.empty() || !all.back().view) return driverError("No screen is shown");
  auto scroll = findFirst<ScrollView>(all.back().view,
                                      [](ScrollView& s) { return s.zoomingView() != nullptr; });
  if (!scroll) return driverError("The top screen has nothing to zoom");
  if (!(factor > 0)) return driverError("A zoom needs a factor above 0");
  scroll->zoom(factor);
  return {};
}

std::vector<UIDriver::WindowView> UIDriver::describeViews(const View& window) {
  std::vector<WindowView> views;
  for (const std::shared_ptr<View>& view : window.subviews()) {
    WindowView described;
    described.tag = view->tag();
    described.hidden = view->isHidden();
    described.frame = view->frame();
    if (auto image = std::dynamic_pointer_cast<ImageView>(view)) {
      described.kind = "image";
      described.image = image->imagePath();
      described.rotation = image->rotation();
    } else if (auto spinner = std::dynamic_pointer_cast<ActivityIndicatorView>(view)) {
      described.kind = "spinner";
      described.style = static_cast<int>(spinner->style());
      described.animating = spinner->isAnimating();
    } else if (!view->webViews().empty()) {
      described.kind = "webview";
      described.hidden = described.hidden || view->webViews().front()->isHidden();
    } else {
      described.kind = "view";
    }
    views.push_back(std::move(described));
  }
  return views;
}

}  // namespace portico::platform
