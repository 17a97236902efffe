#pragma once

#include <string>

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

// The labels of our screens' bars and columns. Main thread only.

// A label showing its whole text: it wraps within the width it is given, at word ends where it
// can and inside a long word where it must, and is never cut.
GtkWidget* wrappingLabel(const std::string& text);
// Sets `label`'s text when it changed: each new text is news to a screen reader.
void setLabelText(GtkWidget* label, const std::string& text);
// Draws `label`'s text in bold.
void setBold(GtkWidget* label);

}  // namespace portico::platform
