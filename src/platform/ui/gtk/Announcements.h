#pragma once

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

struct AccessibilityPost;

// Passes what the application posts for screen-reader users (Application's accessibility posts)
// to the desktop's accessibility bus, on the accessible of `window` (the shell's top-level): an
// announcement as ATK's "announcement" signal, which the bridge passes on as AT-SPI's
// Object:Announcement (where ATK has none, the text becomes the window's description, which
// screen readers read when it changes); a change of the layout as "visible-data-changed". A
// change of the screen is left to the caller, whose keyboard goes to the new screen. Main thread
// only.
void announce(GtkWidget* window, const AccessibilityPost& post);

}  // namespace portico::platform
