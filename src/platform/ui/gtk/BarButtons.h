#pragma once

#include <memory>
#include <string>

#include "platform/ui/Color.h"

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

class BarButtonItem;
class PictureCache;
class View;

// The buttons of the screens' bars and toolbars as GTK buttons. A click presses the model's item
// on the next loop turn (pressControlLater), as the UI driver does. Main thread only.

// `item` as a GTK button: its image (read through `pictures`; and the image shown while it is
// held down; mirrored when the item says they point along the reading direction and GTK's default
// direction is right to left) when it has one that can be read, named by the item's title for
// screen readers and tooltips, else its title in its tint colour; at the item's size when it has
// one, insensitive while the item is disabled.
GtkWidget* makeBarButton(const std::shared_ptr<BarButtonItem>& item, PictureCache& pictures);

// The buttons made by makeBarButton() among the children of `bar` (a header bar) follow their
// items' enabled flags (an item enabled or disabled while its screen shows).
void syncBarButtons(GtkWidget* bar);

// A button view (the info button of a bar) as a GTK button pressing it through the model; null
// for a view that is no button.
GtkWidget* makeViewButton(const std::shared_ptr<View>& view);

// A colour as CSS ("rgba(255, 0, 0, 0.500)"), the alpha written without the locale's decimal
// mark.
std::string cssColor(const Color& color);

}  // namespace portico::platform
