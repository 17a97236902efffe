#pragma once

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

// Makes a click (or a touch) anywhere `entry` (a GtkEntry) is drawn its own: on its text, and on
// the frame and padding around the text too, which GTK's entry leaves to what lies beneath it (a
// click there would focus nothing, and the keys typed next would go to the field that had the
// keyboard). Such a click focuses the entry and places its cursor as a click on its text's nearest
// end does. Lasts as long as the entry. Main thread only.
void takeClicksOnFrame(GtkWidget* entry);

}  // namespace portico::platform
