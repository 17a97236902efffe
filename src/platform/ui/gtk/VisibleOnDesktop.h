#pragma once

// GTK's widget type and cairo's region, declared here so that this header needs neither header.
typedef struct _GtkWidget GtkWidget;
typedef struct _cairo_region cairo_region_t;

namespace portico::platform {

// The part of `window` (a GTK top-level) a person can see on the desktop now, in the window's own
// coordinates (GTK's units): a new region, which the caller destroys. It is empty while the
// window is not mapped, or the desktop has minimised or withdrawn it.
//
// On X11 the X server is asked, as a desktop's pager or a screenshot tool asks it, so that what
// another program or the window manager did counts whether or not GDK has heard of it yet: the
// window shows nothing unless it is viewable (mapped with its ancestors), its window manager
// state (WM_STATE) is the normal one, its _NET_WM_STATE does not hold _NET_WM_STATE_HIDDEN (a
// window manager may keep a minimised window mapped for its previews), and its workspace
// (_NET_WM_DESKTOP) is the current one (the root's _NET_CURRENT_DESKTOP) or all of them. What
// shows of it then is what lies on the screen's monitors, less what the top-level windows stacked
// above it cover, as far as they are themselves shown: each by its rectangle, less the invisible
// margins it declares for its shadows (_GTK_FRAME_EXTENTS). A window above is taken as opaque: the
// server does not say which pixels of it are see-through, nor the shape it was given.
//
// Elsewhere (Wayland) the compositor tells a client neither where its window lies, nor what is
// over it, nor whether it is minimised or on another workspace: there the whole window counts as
// seen while it is mapped and GDK has not heard it was minimised. The same holds on X11 for
// windows the X server does not hold (those of Wayland clients beside an Xwayland server).
//
// Main thread only.
cairo_region_t* visibleOnDesktop(GtkWidget* window);

}  // namespace portico::platform
