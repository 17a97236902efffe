/*
 * Lays text out in a short-lived Pango layout and returns its pixel size, wrapped to the
 * constraint's width and capped at its height. Each measurer keeps one Pango context for its
 * calls; the layout and font description are freed within the call.
 */
#include "platform/ui/gtk/PangoTextMeasurer.h"

#include <pango/pangocairo.h>

#include <string>

namespace portico::platform {

struct PangoTextMeasurer::Impl {
  // Made on the first measurement, so that a process that measures nothing never loads the
  // desktop's fonts.
  PangoContext* context() {
    if (context_ == nullptr) {
      context_ = pango_font_map_create_context(pango_cairo_font_map_get_default());
      // One pixel per point, as the shell draws.
      pango_cairo_context_set_resolution(context_, 72.0);
    }
    return context_;
  }
  PangoContext* context_ = nullptr;  // owned
};

PangoTextMeasurer::PangoTextMeasurer() : impl_(std::make_unique<Impl>()) {}

PangoTextMeasurer::~PangoTextMeasurer() {
  if (impl_->context_) g_object_unref(impl_->context_);
}

Size PangoTextMeasurer::sizeOfText(std::string_view text, const Font& font, Size constraint) const {
  // Pango gives an empty layout the height of a line, so empty text is answered here, before any
  // font is loaded.
  if (text.empty()) return {};
  PangoLayout* layout = pango_layout_new(impl_->context());
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, "Sans");
  // Pango units, 1024 to a pixel: a size of 12 becomes 12288.
  pango_font_description_set_absolute_size(description, font.size * PANGO_SCALE);
  pango_font_description_set_weight(description,
                                    font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  // Plain text, never markup; Pango wants valid UTF-8.
  std::string valid(text);
  if (!g_utf8_validate(valid.data(), static_cast<gssize>(valid.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(valid.data(), static_cast<gssize>(valid.size()));
    valid = fixed;
    g_free(fixed);
  }
  pango_layout_set_text(layout, valid.data(), static_cast<int>(valid.size()));
  // Without a positive width only the text's own line breaks start new lines; with one, a word too
  // long for a line is split.
  if (constraint.width > 0) {
    pango_layout_set_width(layout, static_cast<int>(constraint.width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  Size size{static_cast<double>(width), static_cast<double>(height)};
  // Zero means no limit; text 57 high under a limit of 40 reports 40.
  if (constraint.height > 0 && size.height > constraint.height) size.height = constraint.height;
  return size;
}

}  // namespace portico::platform
