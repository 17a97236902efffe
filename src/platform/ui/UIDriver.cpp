/*
 * Answers requests by walking the view model afresh: entries() builds one Entry per screen, bottom
 * first, and the acting methods work on the last one. A Sight made at the start of the walk has
 * the renderer catch up, then decides what is listed and how its text is cut. An Entry pairs the
 * plain Screen that screens() hands out with closures and pointers into the model, which tap(),
 * type(), select() and the gesture methods use. windowViews() and windows() go another way,
 * through describeViews(), which reports a window's subviews and works out which of them a page
 * covers.
 */
#include "platform/ui/UIDriver.h"

#include <functional>

#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/DisplayedText.h"
#include "platform/ui/DrawnViews.h"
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

// Failures made here all carry code 1, so callers can tell them apart only by the message.
base::Error driverError(std::string message) {
  return base::Error::withDescription(kUIDriverErrorDomain, 1, std::move(message));
}

// Whether a person sees what the renderer drew for an object, brought up to date once per request,
// and a text as the renderer draws it. Without a renderer the model is all there is: everything
// it shows counts as seen, and its texts are told whole.
class Sight {
 public:
  explicit Sight(const Application* application)
      : drawn_(application ? application->drawnViews() : nullptr) {
    // This has to come before the first placeOf(), or the answers would describe the screen as it
    // was before the latest model changes.
    if (drawn_) drawn_->update();
  }

  // Borrowed: callers keep the Sight alive for as long as they use the pointer.
  DrawnViews* drawn() const { return drawn_.get(); }
  // An object the renderer has no place for counts as unseen, just like one placed where nobody
  // sees it. The void pointer lets views, bar items, alerts and table cells share this one check.
  bool operator()(const std::shared_ptr<const void>& object) const {
    if (!drawn_) return true;
    std::optional<DrawnViews::Place> place = drawn_->placeOf(object);
    return place && place->seen;
  }
  // `text` as the screen shows it: cut where the renderer cuts it, with its "…".
  std::string text(std::string_view text) const {
    return drawn_ ? displayedText(text) : std::string(text);
  }

 private:
  std::shared_ptr<DrawnViews> drawn_;
};

// A button of a screen with what pressing it does; press() is false when it is disabled.
struct Pressable {
  // The text as displayed, possibly cut, so a lookup by name has to give the cut form.
  std::string name;
  std::function<bool()> press;
  // A copy for listing only: pressing goes by what press() returns. Rows and alert buttons are
  // built without it and so count as enabled.
  bool enabled = true;
};

Pressable pressableItem(const std::shared_ptr<BarButtonItem>& item, const Sight& seen) {
  // The closure holds the item weakly, so a Pressable never keeps it alive; pressing after the
  // item has gone gives false.
  std::weak_ptr<BarButtonItem> weak = item;
  return {seen.text(item->displayName()),
          [weak] {
            auto held = weak.lock();
            return held && held->press();
          },
          item->isEnabled()};
}

// The buttons of the tree under `view` that a person sees, in tree order.
void collectButtons(const std::shared_ptr<View>& view, const Sight& seen,
                    std::vector<Pressable>& out) {
  // A hidden view takes its whole subtree with it, even children whose own flag is clear.
  if (view->isHidden()) return;
  if (auto button = std::dynamic_pointer_cast<Button>(view); button && seen(button)) {
    std::weak_ptr<Button> weak = button;
    out.push_back({seen.text(button->displayName()),
                   [weak] {
                     auto held = weak.lock();
                     return held && held->press();
                   },
                   button->isEnabled()});
  }
  // The items are a list of their own, apart from the subviews walked below. An item with a custom
  // view is not listed itself; the buttons found inside that view stand in its place.
  if (auto toolbar = std::dynamic_pointer_cast<Toolbar>(view)) {
    for (const auto& item : toolbar->items()) {
      if (!item || item->isSpace()) continue;
      if (item->customView()) {
        collectButtons(item->customView(), seen, out);
      } else if (seen(item)) {
        out.push_back(pressableItem(item, seen));
      }
    }
  }
  for (const auto& child : view->subviews()) collectButtons(child, seen, out);
}

// Searches parent before children and skips hidden subtrees, so an outer match wins over a nested
// one. With scroll view A holding scroll view B, drag() gets A, while zoom() passes over A if it
// has no zooming view and can reach B.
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

// Applies no filter: textFields() returns this raw list, and describe() thins its own copy through
// Sight.
void collectFields(const std::shared_ptr<View>& view,
                   std::vector<std::shared_ptr<TextField>>& out) {
  if (auto field = std::dynamic_pointer_cast<TextField>(view)) out.push_back(field);
  for (const auto& child : view->subviews()) collectFields(child, out);
}

// The rows a person sees of the selecting tables under `view`, in order. A row scrolled out of its
// list's view is seen: the list shows and scrolls to it.
void collectRows(const std::shared_ptr<View>& view, const Sight& seen,
                 std::vector<Pressable>& out) {
  if (auto table = std::dynamic_pointer_cast<TableView>(view); table && table->selectsRows()) {
    // The closure keeps the row's position, not its cell, so it is right only while the sections
    // stay as they are now. The select() methods meet this by building the entries anew and
    // pressing at once.
    std::weak_ptr<TableView> weak = table;
    const auto& sections = table->sections();
    for (size_t s = 0; s < sections.size(); ++s) {
      for (size_t r = 0; r < sections[s].cells.size(); ++r) {
        const auto& cell = sections[s].cells[r];
        // Skipped cells shift the listed index but not the row number. If the second of three
        // cells in section 0 is unseen, listed index 1 selects section 0, row 2.
        if (!seen(cell)) continue;
        out.push_back({seen.text(TableView::rowText(cell)), [weak, s, r] {
                         auto held = weak.lock();
                         return held && held->selectRow(static_cast<int>(s), static_cast<int>(r));
                       }});
      }
    }
    // A selecting table ends the descent, so nothing nested inside it adds rows. Other tables are
    // walked like plain views.
    return;
  }
  for (const auto& child : view->subviews()) collectRows(child, seen, out);
}

// The vectors here run parallel to those of the same name in `screen`, which is what lets an index
// read from screens() pick the right closure. Add to or filter both sides together.
struct Entry {
  UIDriver::Screen screen;
  std::shared_ptr<View> view;  // the shown controller's view, when loaded
  std::vector<Pressable> rows;
  std::vector<Pressable> buttons;
  std::vector<std::shared_ptr<TextField>> fields;
};

// The screen `controller` shows, with what of it a person sees.
Entry describe(ViewController& controller, const Sight& seen) {
  Entry entry;
  // For a navigation controller this becomes its top controller; with an empty stack it stays the
  // navigation controller itself.
  ViewController* shown = &controller;
  if (auto* navigation = dynamic_cast<NavigationController*>(&controller)) {
    if (auto top = navigation->topViewController()) {
      shown = top.get();
      // A pushed screen without a left item of its own shows the bar's back item there.
      std::shared_ptr<BarButtonItem> left = top->navigationItem().leftBarButtonItem;
      if (!left) left = navigation->backBarButtonItem();
      // The order of this list puts the left or back item at index 0 and the right one after it,
      // ahead of the buttons in the view tree. Either may be null, and a hidden bar drops both.
      for (const auto& item : {left, top->navigationItem().rightBarButtonItem}) {
        if (!item || navigation->isNavigationBarHidden() || !seen(item)) continue;
        entry.buttons.push_back(pressableItem(item, seen));
      }
    }
  }
  entry.screen.kind = UIDriver::Screen::Kind::Controller;
  // The anchor comes from the outer controller while the other details come from `shown`; the two
  // differ when a navigation controller is in the popover.
  entry.screen.popover = controller.popoverAnchor();
  entry.screen.className = shown->className();
  // A title set on the navigation item wins even if it is empty; the controller's own title is
  // used only when none is set.
  entry.screen.title = seen.text(shown->navigationItem().title.value_or(shown->title()));
  // Null until the view is loaded, and then pinch(), drag() and zoom() answer that no screen is
  // shown.
  entry.view = shown->isViewLoaded() ? shown->view() : nullptr;
  entry.screen.prompt = seen.text(shown->navigationItem().prompt);
  if (shown->isViewLoaded()) {
    collectButtons(shown->view(), seen, entry.buttons);
    entry.fields = UIDriver::textFields(shown->view());
    std::erase_if(entry.fields, [&](const auto& field) { return !seen(field); });
    collectRows(shown->view(), seen, entry.rows);
    for (const Pressable& row : entry.rows) entry.screen.rows.push_back(row.name);
    for (const auto& f : entry.fields) {
      entry.screen.fields.push_back({f->placeholder(), f->text(), f->isSecureTextEntry()});
    }
    std::vector<std::shared_ptr<WebView>> webViews = shown->view()->webViewsInTree();
    // Only the first web view in tree order is asked; if it has no request, `url` stays unset.
    if (!webViews.empty()) {
      if (auto request = webViews.front()->request()) {
        entry.screen.url = request->url().absoluteString();
      }
    }
  }
  // Runs after the bar items and the tree's buttons are both in, so names and enabled flags get
  // the same indexes as the closures.
  for (const Pressable& p : entry.buttons) {
    entry.screen.buttons.push_back(p.name);
    entry.screen.buttonsEnabled.push_back(p.enabled);
  }
  return entry;
}

// The stack of screens, each with what a person sees of it: a screen's buttons, fields and rows
// are listed (and pressed) only while drawn where a person sees them; the screens themselves are
// the model's stack.
std::vector<Entry> entries(Application& application) {
  std::vector<Entry> out;
  auto window = application.keyWindow();
  // Without a root controller the stack is empty, alerts included, and the renderer is not asked
  // to update.
  if (!window || !window->rootViewController()) return out;
  const Sight seen(&application);
  const auto& root = window->rootViewController();
  out.push_back(describe(*root, seen));
  for (const auto& presented : UIDriver::presentedControllers(*root)) {
    out.push_back(describe(*presented, seen));
  }
  // Alerts go last, so one that is up is the top screen and takes the requests. With a root, one
  // presented controller and one alert, the alert is entry 2 and tap() reaches only its buttons.
  // It has no view, so gestures fail meanwhile.
  for (const auto& alert : application.alerts()) {
    Entry entry;
    entry.screen.kind = UIDriver::Screen::Kind::Alert;
    entry.screen.title = seen.text(alert->title());
    entry.screen.message = seen.text(alert->message());
    entry.screen.alertKind = alert->kind();
    // An alert not yet drawn still holds the top place, with no buttons or fields, so tap() fails
    // instead of reaching the screen beneath.
    if (!seen(alert)) {
      // Its dialog is not up: nothing of it can be read or pressed yet.
      out.push_back(std::move(entry));
      continue;
    }
    for (const std::string& title : alert->buttonTitles()) {
      entry.screen.buttons.push_back(seen.text(title));
    }
    if (const std::shared_ptr<TextField>& field = alert->textField()) {
      entry.fields.push_back(field);
      entry.screen.fields.push_back(
          {field->placeholder(), field->text(), field->isSecureTextEntry()});
    }
    std::weak_ptr<AlertView> weak = alert;
    for (size_t i = 0; i < alert->buttonTitles().size(); ++i) {
      // The alert is pressed by position, so two buttons with the same title stay distinct. The
      // application is captured by reference, so the closure must not outlive it; the driver's own
      // pointer sees to that while a request runs.
      entry.buttons.push_back({entry.screen.buttons[i], [&application, weak, i] {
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
  // Follows the chain until a controller presents nothing; the root itself is left out. If the
  // root presents A and A presents B, the result is A, B.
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
  // The entries are temporary, so their screens are moved out and the closures are dropped. An
  // index the caller keeps is looked up in a fresh list at the next request.
  for (Entry& entry : entries(*application_)) out.push_back(std::move(entry.screen));
  return out;
}

base::Status UIDriver::tap(std::string_view title) { return press(title, std::nullopt); }

base::Status UIDriver::tap(size_t index) { return press(std::nullopt, index); }

base::Status UIDriver::type(std::string_view field, std::string_view text) {
  std::vector<Entry> all = entries(*application_);
  if (all.empty()) return driverError("No screen is shown");
  for (const auto& f : all.back().fields) {
    // Compared with the whole placeholder, not a cut form as for buttons and rows; the first match
    // wins.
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
    // Row names are the displayed text, so a row drawn cut is found by its cut text. Of rows with
    // equal text, the first is taken.
    if (row.name == text) {
      row.press();
      return {};
    }
  }
  return driverError("The top screen has no such row");
}

// The two tap() overloads each set exactly one argument. `title` is dereferenced whenever `index`
// is absent, so at least one must be given.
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
  // Asks the model now, through the closure, not the enabled flag copied into the entry.
  if (!chosen->press()) return driverError("The button is disabled");
  return {};
}

std::vector<UIDriver::WindowView> UIDriver::windowViews() const {
  std::shared_ptr<Window> window = application_ ? application_->keyWindow() : nullptr;
  if (!window) return {};
  const Sight seen(application_.get());
  return describeViews(window, seen.drawn());
}

std::vector<UIDriver::WindowInfo> UIDriver::windows() const {
  std::vector<WindowInfo> out;
  if (!application_) return out;
  std::shared_ptr<Window> key = application_->keyWindow();
  const Sight seen(application_.get());
  for (const auto& window : application_->windows()) {
    WindowInfo info;
    info.level = window->windowLevel();
    info.frame = window->frame();
    info.key = window == key;
    info.hidden = window->isHidden();
    // A window hidden in the model stays hidden without asking; for the others the renderer
    // decides, and one it has no place for counts as hidden.
    if (DrawnViews* drawn = seen.drawn(); drawn && !info.hidden) {
      std::optional<DrawnViews::Place> place = drawn->placeOfWindow(window);
      info.hidden = !place || !place->seen;
    }
    if (const auto& root = window->rootViewController()) {
      ViewController* shown = root.get();
      if (auto* navigation = dynamic_cast<NavigationController*>(shown)) {
        if (auto top = navigation->topViewController()) shown = top.get();
      }
      info.root = shown->className();
    }
    info.views = describeViews(window, seen.drawn());
    out.push_back(std::move(info));
  }
  return out;
}

base::Status UIDriver::pinch(double scale) {
  std::vector<Entry> all = entries(*application_);
  if (all.empty() || !all.back().view) return driverError("No screen is shown");
  std::shared_ptr<PinchGestureRecognizer> found;
  std::function<void(const std::shared_ptr<View>&)> walk = [&](const std::shared_ptr<View>& v) {
    // Once a recogniser is found, the calls still pending in the recursion return here, so the
    // first in tree order is kept. A disabled one does not stop the search below its view.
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
  // The negated form also refuses NaN, since comparing with NaN is false. The check follows the
  // search, so a screen without a zooming view reports that first.
  if (!(factor > 0)) return driverError("A zoom needs a factor above 0");
  scroll->zoom(factor);
  return {};
}

// Works in two passes: the first describes each subview and, with a renderer, takes over its drawn
// place; the second hides what an opaque page covers. Without a renderer `amongPages` stays false
// throughout, so the second pass changes nothing and the model's flags stand.
std::vector<UIDriver::WindowView> UIDriver::describeViews(const std::shared_ptr<Window>& window,
                                                          DrawnViews* drawn) {
  std::vector<WindowView> views;
  // Which of them lie in the layers the window's web views are placed between (painted views and
  // web views), as opposed to its widgets, which lie over every web view of the window.
  std::vector<bool> amongPages;
  for (const std::shared_ptr<View>& view : window->subviews()) {
    WindowView described;
    bool amongThePages = false;
    described.tag = view->tag();
    described.hidden = view->isHidden();
    described.frame = view->frame();
    // The first matching kind wins, so an image view is told as "image" whether or not it hosts
    // web views.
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
    if (drawn != nullptr) {
      // Where the renderer drew it, and whether a person sees it there.
      std::optional<DrawnViews::Place> place;
      // Leaving `place` empty makes the view hidden below, while its frame stays the model's.
      if (view->isHidden() || view->alpha() <= 0) {
        // Not drawn at all.
      } else if (described.kind == "webview") {
        place = drawn->placeOfWebView(*view->webViews().front());
        amongThePages = true;
      } else if (described.kind == "spinner") {
        place = drawn->placeOf(view);  // a spinner that does not show has no widget
      } else {
        // A control, a label or a toolbar has a widget of its own; the rest is painted.
        place = drawn->placeOf(view);
        // Having no widget is what marks a view as painted: its place is then looked up by its
        // frame, and it joins the layers a page can cover.
        if (!place) {
          place = drawn->paintedPlace(window, view->frame());
          amongThePages = true;
        }
      }
      described.hidden = !place || !place->seen;
      if (place) described.frame = place->frame;
    }
    views.push_back(std::move(described));
    amongPages.push_back(amongThePages);
  }
  // A web view is opaque: what lies beneath one that shows, wholly inside its frame, is not seen
  // (the page under the start-up advertisement, the splash picture under it).
  auto contains = [](const Rect& outer, const Rect& inner) {
    // Shared edges count as inside. A page at (0, 0) sized 320 by 480 contains a view at (0, 20)
    // sized 320 by 460, since 20 + 460 is 480; one point more in height and it would not.
    return inner.origin.x >= outer.origin.x && inner.origin.y >= outer.origin.y &&
           inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width &&
           inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height;
  };
  for (size_t i = 0; i < views.size(); ++i) {
    if (!amongPages[i] || views[i].hidden) continue;
    // Later subviews lie higher, so only those after `i` can cover it. One page must contain the
    // whole frame; two that cover it only between them leave it seen.
    for (size_t above = i + 1; above < views.size(); ++above) {
      const WindowView& page = views[above];
      if (page.kind == "webview" && !page.hidden && contains(page.frame, views[i].frame)) {
        views[i].hidden = true;
        break;
      }
    }
  }
  return views;
}

}  // namespace portico::platform
