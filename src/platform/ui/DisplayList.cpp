/*
 * Flattens a view tree into the lists a renderer draws from, in one depth-first walk that hands
 * origin, scale, clip and alpha down by value, so a change made for one view reaches its
 * descendants but not its siblings. DisplayList::build() starts the walk; Builder::view() records
 * one view, passes its layer to Builder::layer() and then visits its subviews. Both append to the
 * same list, so the order of the calls is the stacking order, and moving a push changes what
 * covers what.
 */
#include "platform/ui/DisplayList.h"

#include <algorithm>

#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/View.h"
#include "platform/webview/WebView.h"

namespace portico::platform {
namespace {

// Narrows the clip `a` by `b`. Rectangles that don't meet give an empty rectangle rather than
// nullopt, which would mean unclipped: spans 0 to 100 and 150 to 200 give x0 = 150, x1 = 100 and a
// width of max(0, -50) = 0.
std::optional<Rect> intersect(const std::optional<Rect>& a, const Rect& b) {
  if (!a) return b;
  double x0 = std::max(a->origin.x, b.origin.x);
  double y0 = std::max(a->origin.y, b.origin.y);
  double x1 = std::min(a->origin.x + a->size.width, b.origin.x + b.size.width);
  double y1 = std::min(a->origin.y + a->size.height, b.origin.y + b.size.height);
  return Rect{{x0, y0}, {std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)}};
}

using Kind = DisplayList::Item::Kind;

DisplayList::Item makeItem(Kind kind, const Rect& rect, const AffineTransform& transform,
                           const std::optional<Rect>& clip, double alpha, int tag) {
  DisplayList::Item item;
  item.kind = kind;
  item.rect = rect;
  item.transform = transform;
  item.clip = clip;
  item.alpha = alpha;
  item.tag = tag;
  return item;
}

struct Builder {
  DisplayList list;
  // Compared by address only, never dereferenced here.
  const WebView* page = nullptr;

  // Appends a layer and its sublayers, with `rect` already in window coordinates. The border is
  // pushed last so that it lies over the sublayers. A hidden or transparent layer returns before
  // the loop and so takes its sublayers with it.
  void layer(Layer& layer, const Rect& rect, const AffineTransform& transform,
             const std::optional<Rect>& clip, double alpha, int tag) {
    if (layer.isHidden()) return;
    alpha *= layer.opacity();
    if (alpha <= 0) return;
    if (layer.backgroundColor()) {
      DisplayList::Item fill = makeItem(Kind::Fill, rect, transform, clip, alpha, tag);
      fill.color = *layer.backgroundColor();
      fill.cornerRadius = layer.cornerRadius();
      list.items.push_back(std::move(fill));
    }
    if (layer.contents()) {
      DisplayList::Item item = makeItem(Kind::Image, rect, transform, clip, alpha, tag);
      item.image = layer.contents();
      item.contentMode = ContentMode::AspectFit;  // a video preview keeps the frames' shape
      list.items.push_back(std::move(item));
    }
    for (const auto& sub : layer.sublayers()) {
      // A sublayer sits at its position in this layer's bounds, turned about that position.
      Rect bounds = layer.bounds();
      // With `rect` at (10, 20), a bounds origin of (0, 0) and a 20 by 10 sublayer at position
      // (50, 40), the centre is (60, 60) and subRect starts at (50, 55).
      Point centre{rect.origin.x + sub->position().x - bounds.origin.x,
                   rect.origin.y + sub->position().y - bounds.origin.y};
      Size size = sub->bounds().size;
      Rect subRect{{centre.x - size.width / 2, centre.y - size.height / 2}, size};
      this->layer(*sub, subRect, sub->transform().concat(transform), clip, alpha, tag);
    }
    if (layer.borderWidth() > 0) {
      DisplayList::Item border = makeItem(Kind::Border, rect, transform, clip, alpha, tag);
      border.color = layer.borderColor();
      border.lineWidth = layer.borderWidth();
      border.cornerRadius = layer.cornerRadius();
      list.items.push_back(std::move(border));
    }
  }

  // `origin` is where the parent's coordinate origin lies in the window, and `scale` is the
  // product of the zooms above this view. Returning early drops the whole subtree, not just this
  // view.
  void view(const std::shared_ptr<View>& view, Point origin, Size scale, std::optional<Rect> clip,
            double alpha) {
    // Tables are shown by the renderer's own widgets (their rows), not painted.
    if (view->isHidden() || std::dynamic_pointer_cast<TableView>(view)) return;
    alpha *= view->alpha();
    if (alpha <= 0) return;
    Rect frame = view->frame();
    Rect rect{{origin.x + frame.origin.x * scale.width, origin.y + frame.origin.y * scale.height},
              {frame.size.width * scale.width, frame.size.height * scale.height}};
    int tag = view->tag();
    const auto& webViews = view->webViews();
    const bool hostsPage =
        page != nullptr && std::any_of(webViews.begin(), webViews.end(),
                                       [&](const auto& w) { return w.get() == page; });
    // The page lies beneath the whole tree: a background of its view would cover it.
    if (!hostsPage && view->backgroundColor()) {
      double radius = view->existingLayer() ? view->existingLayer()->cornerRadius() : 0;
      DisplayList::Item fill = makeItem(Kind::Fill, rect, {}, clip, alpha, tag);
      fill.color = *view->backgroundColor();
      fill.cornerRadius = radius;
      list.items.push_back(std::move(fill));
    }
    for (const auto& webView : webViews) {
      if (webView.get() == page) continue;
      // The web view's frame lies in its host's coordinates.
      Rect at = webView->frame();
      // The item count is taken after the host's background was pushed and before its own content,
      // layer and subviews, so the web view lies between them.
      list.webViews.push_back({Rect{{rect.origin.x + at.origin.x * scale.width,
                                     rect.origin.y + at.origin.y * scale.height},
                                    {at.size.width * scale.width, at.size.height * scale.height}},
                               list.items.size(), webView, view});
    }
    if (auto image = std::dynamic_pointer_cast<ImageView>(view)) {
      if (image->imagePath() || image->image()) {
        DisplayList::Item item = makeItem(
            Kind::Image, rect, AffineTransform::rotation(image->rotation()), clip, alpha, tag);
        item.imagePath = image->imagePath();
        item.image = image->image();
        item.contentMode = image->contentMode();
        item.flipsForRightToLeft = image->flipsForRightToLeftLayoutDirection();
        list.items.push_back(std::move(item));
      }
    } else if (auto label = std::dynamic_pointer_cast<Label>(view)) {
      DisplayList::Item item = makeItem(Kind::Text, rect, {}, clip, alpha, tag);
      item.color = label->textColor();
      item.themeColor = !label->hasTextColor();
      item.text = label->text();
      item.font = label->font();
      item.alignment = label->textAlignment();
      item.lines = label->numberOfLines();
      item.view = label;
      // An empty label adds no text item, but its background, layer and subviews are still
      // handled.
      if (!item.text.empty()) list.items.push_back(std::move(item));
    } else if (auto spinner = std::dynamic_pointer_cast<ActivityIndicatorView>(view)) {
      if (spinner->isShown()) {
        // The host's own web views are already in the list at this point, so they count as below
        // the spinner; those of its subviews come later and lie above it.
        list.spinners.push_back({rect, static_cast<int>(spinner->style()), spinner->isAnimating(),
                                 view, list.webViews.size()});
      }
    } else if (auto toolbar = std::dynamic_pointer_cast<Toolbar>(view)) {
      list.toolbars.push_back({rect, toolbar, list.webViews.size()});
    } else if (auto button = std::dynamic_pointer_cast<Button>(view)) {
      DisplayList::ControlItem control;
      control.rect = rect;
      control.name =
          button->accessibilityLabel().empty() ? button->title() : button->accessibilityLabel();
      control.title = button->title();
      control.imagePath = button->imagePath();
      control.enabled = button->isEnabled();
      control.alpha = alpha;
      control.view = view;
      list.controls.push_back(std::move(control));
    } else if (auto field = std::dynamic_pointer_cast<TextField>(view);
               field && rect.size.width > 0 && rect.size.height > 0) {
      // A field without any area fails the condition above and gets no control.
      DisplayList::ControlItem control;
      control.kind = DisplayList::ControlItem::Kind::TextField;
      control.rect = rect;
      control.name =
          field->accessibilityLabel().empty() ? field->placeholder() : field->accessibilityLabel();
      control.alpha = alpha;
      control.view = view;
      list.controls.push_back(std::move(control));
    }
    if (const auto& layer = view->existingLayer()) {
      this->layer(*layer, rect, {}, clip, alpha, tag);
    }
    // Narrowed only now, so the view's own items and layer keep the clip of its ancestors and just
    // the subviews are cut to its bounds.
    if (view->clipsToBounds()) clip = intersect(clip, rect);
    Point childOrigin = rect.origin;
    if (auto scroll = std::dynamic_pointer_cast<ScrollView>(view)) {
      // A scroll view cuts its content even when clipsToBounds() is off; if it is on, intersecting
      // twice with the same rectangle changes nothing.
      clip = intersect(clip, rect);
      // Scrolling down moves the content up: with the view at y = 100 and an offset of 30 at scale
      // 1, the origin becomes 70 and a child at y = 50 lands at 120.
      childOrigin = {rect.origin.x - scroll->contentOffset().x * scale.width,
                     rect.origin.y - scroll->contentOffset().y * scale.height};
      std::shared_ptr<View> zoomed = scroll->zoomingView();
      for (const auto& child : view->subviews()) {
        // The zoom applies to the zoomed child and its descendants alone. At zoom 2 a child frame
        // at (10, 10) of 100 by 50 lies 20 from the content origin on both axes and measures 200
        // by 100. With no zoomed view, every child gets 1.
        double z = child == zoomed ? scroll->zoomScale() : 1;
        this->view(child, childOrigin, {scale.width * z, scale.height * z}, clip, alpha);
      }
      return;
    }
    for (const auto& child : view->subviews()) this->view(child, childOrigin, scale, clip, alpha);
  }
};

}  // namespace

// view() adds the root's own frame origin, so it is subtracted first: a root at (0, 20) placed at
// (0, 0) starts from (0, -20) and ends up at (0, 0). A null root gives an empty list.
DisplayList DisplayList::build(const std::shared_ptr<View>& root, Point origin,
                               const WebView* page) {
  Builder builder;
  builder.page = page;
  if (root)
    builder.view(root, {origin.x - root->frame().origin.x, origin.y - root->frame().origin.y},
                 {1, 1}, std::nullopt, 1);
  // A member of a local object is not moved implicitly on return; without std::move the vectors
  // would be copied.
  return std::move(builder.list);
}

}  // namespace portico::platform
