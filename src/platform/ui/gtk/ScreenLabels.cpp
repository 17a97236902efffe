/*
 * Builds wrapping GTK labels and changes their text or weight in place, so callers keep one widget
 * across redraws.
 */
#include "platform/ui/gtk/ScreenLabels.h"

#include <gtk/gtk.h>

namespace portico::platform {

GtkWidget* wrappingLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_NONE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // The reference is still floating: the container the label is added to takes ownership.
  return label;
}

void setLabelText(GtkWidget* label, const std::string& text) {
  if (text != gtk_label_get_text(GTK_LABEL(label)))
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

void setBold(GtkWidget* label) {
  PangoAttrList* attributes = pango_attr_list_new();
  // The list takes over the attribute, whose default range covers the whole text, including text
  // set later.
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  // The label holds its own reference.
  pango_attr_list_unref(attributes);
}

}  // namespace portico::platform
