#pragma once

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

// Lets a drag from another program (a file or a link from a file manager or a browser) reach the
// drop target a click at the same place reaches. GTK looks for a drag's destination from the
// topmost widget at the pointer up through its ancestors, whatever lets clicks through: the
// full-window layers that lie over the pages (the painted views, the native controls' layer)
// would take every drag, and the page beneath would never hear of it.
//
// forwardDrops() makes `layers` (the widget whose children lie over one another: the shell's
// overlay) the destination of the drags that meet no other one on their way up, and hands each of
// them on to the drop target beneath: the first drag destination among the ancestors of the
// widget whose window takes input at the drag's place, leaving out the windows input passes
// through. A drag over a native control, a bar or anything else that is no drop target is
// refused there. The target hears the drag as it would have alone: its moves, its leaving and
// its drop, at its own coordinates; it asks for the data and finishes the drop itself. Main thread
// only; the forwarding goes with `layers`.
void forwardDrops(GtkWidget* layers);

}  // namespace portico::platform
