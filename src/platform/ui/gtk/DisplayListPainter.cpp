#include "platform/ui/gtk/DisplayListPainter.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/gtk/PictureCache.h"
#include "platform/ui/gtk/SameObject.h"

namespace portico::platform {

void paintDisplayList(cairo_t* cr, const DisplayList& list, PictureCache& pictures, size_t from,
                      size_t to) noexcept {
  to = std::min(to, list.items.size());
  for (size_t i = from; i < to; ++i) {
    const DisplayList::Item& item = list.items[i];
    cairo_save(cr);
    if (item.clip) {
      cairo_rectangle(cr, item.clip->origin.x, item.clip->origin.y, item.clip->size.width,
                      item.clip->size.height);
      cairo_clip(cr);
    }
    const Rect& r = item.rect;
    double cx = r.origin.x + r.size.width / 2;
    double cy = r.origin.y + r.size.height / 2;
    const AffineTransform& t = item.transform;
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx + cx, t.ty + cy);
    cairo_transform(cr, &m);
    double x = -r.size.width / 2;
    double y = -r.size.height / 2;
    switch (item.kind) {
      case DisplayList::Item::Kind::Fill:
      case DisplayList::Item::Kind::Border: {
        double radius = std::min(item.cornerRadius, std::min(r.size.width, r.size.height) / 2);
        if (radius > 0) {
          cairo_new_sub_path(cr);
          cairo_arc(cr, x + r.size.width - radius, y + radius, radius, -M_PI / 2, 0);
          cairo_arc(cr, x + r.size.width - radius, y + r.size.height - radius, radius, 0, M_PI / 2);
          cairo_arc(cr, x + radius, y + r.size.height - radius, radius, M_PI / 2, M_PI);
          cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
          cairo_close_path(cr);
        } else {
          cairo_rectangle(cr, x, y, r.size.width, r.size.height);
        }
        cairo_set_source_rgba(cr, item.color.red, item.color.green, item.color.blue,
                              item.color.alpha * item.alpha);
        if (item.kind == DisplayList::Item::Kind::Fill) {
          cairo_fill(cr);
        } else {
          cairo_set_line_width(cr, item.lineWidth);
          cairo_stroke(cr);
        }
        break;
      }
      case DisplayList::Item::Kind::Image: {
        cairo_surface_t* picture = pictures.surfaceOf(item);
        if (picture != nullptr && r.size.width > 0 && r.size.height > 0) {
          const int w = cairo_image_surface_get_width(picture);
          const int h = cairo_image_surface_get_height(picture);
          // The picture fills its rectangle as its view says: stretched to it, or at its own
          // shape as large as it holds, or covering it and cut at its edges.
          double scaleX = r.size.width / w;
          double scaleY = r.size.height / h;
          if (item.contentMode == ContentMode::AspectFit) {
            scaleX = scaleY = std::min(scaleX, scaleY);
          } else if (item.contentMode == ContentMode::AspectFill) {
            scaleX = scaleY = std::max(scaleX, scaleY);
          }
          if (item.contentMode == ContentMode::AspectFill) {
            cairo_rectangle(cr, x, y, r.size.width, r.size.height);
            cairo_clip(cr);
          }
          // A picture that points along the reading direction points the other way where text
          // runs right to left.
          if (item.flipsForRightToLeft && gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL) {
            cairo_scale(cr, -1, 1);
          }
          const double shownWidth = w * scaleX;
          const double shownHeight = h * scaleY;
          cairo_translate(cr, -shownWidth / 2, -shownHeight / 2);
          cairo_scale(cr, scaleX, scaleY);
          // The picture's edges keep their colour when it is scaled up: the pixels beyond them
          // repeat the edge's, and painting stops at the picture's own rectangle.
          cairo_rectangle(cr, 0, 0, w, h);
          cairo_clip(cr);
          cairo_set_source_surface(cr, picture, 0, 0);
          cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
          // A picture shrunk to less than half its size (a camera's frame in a phone-sized
          // window) is filtered bilinearly: Cairo's better filter then weighs many pixels for
          // each one drawn, many times a second.
          if (scaleX * 2 < 1 && scaleY * 2 < 1) {
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
          }
          cairo_paint_with_alpha(cr, item.alpha);
        }
        break;
      }
      case DisplayList::Item::Kind::Text: {
        // Labels are shown as widgets (NativeControls); text without a label is painted.
        if (!sameObject(item.view, std::weak_ptr<View>())) break;
        PangoLayout* text = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_new();
        pango_font_description_set_family(font, "Sans");
        pango_font_description_set_absolute_size(font, item.font.size * PANGO_SCALE);
        pango_font_description_set_weight(font,
                                          item.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        pango_layout_set_font_description(text, font);
        pango_font_description_free(font);
        pango_layout_set_text(text, item.text.c_str(), -1);  // plain text, never markup
        pango_layout_set_width(text, static_cast<int>(r.size.width * PANGO_SCALE));
        pango_layout_set_alignment(text,
                                   item.alignment == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                   : item.alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                            : PANGO_ALIGN_LEFT);
        int tw = 0;
        int th = 0;
        pango_layout_get_pixel_size(text, &tw, &th);
        cairo_move_to(cr, x, y + (r.size.height - th) / 2);
        cairo_set_source_rgba(cr, item.color.red, item.color.green, item.color.blue,
                              item.color.alpha * item.alpha);
        pango_cairo_show_layout(cr, text);
        g_object_unref(text);
        break;
      }
    }
    cairo_restore(cr);
  }
}

}  // namespace portico::platform
