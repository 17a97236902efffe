// The shell's painter on GTK: a picture fills its place as its view's content mode says (stretched
// to it, at its own aspect ratio as large as the place holds, or covering it), and a picture that
// points along the reading direction (painted, or on a bar button) is mirrored where text runs
// right to left.

#include "platform/ui/gtk/DisplayListPainter.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/BarButtonItem.h"
#include "platform/ui/DisplayList.h"
#include "platform/ui/gtk/BarButtons.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/ui/gtk/PictureCache.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// The alpha of the pixel at (`x`, `y`) of `surface` (Cairo's native ARGB words).
int alphaAt(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const auto* row =
      reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface));
  return static_cast<int>(row[x] >> 24);
}

// The alpha of the pixel at (`x`, `y`) of `picture`.
int pixbufAlphaAt(GdkPixbuf* picture, int x, int y) {
  if (!gdk_pixbuf_get_has_alpha(picture)) return 255;
  const guchar* row = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture);
  return row[x * gdk_pixbuf_get_n_channels(picture) + 3];
}

// An ARGB32 surface of `width` × `height` with `item` painted on it. The caller destroys it.
cairo_surface_t* painted(const DisplayList::Item& item, int width, int height) {
  PictureCache pictures;
  DisplayList list;
  list.items.push_back(item);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  paintDisplayList(cr, list, pictures);
  cairo_destroy(cr);
  return surface;
}

DisplayList::Item imageItem(const std::string& path, int width, int height, ContentMode mode) {
  DisplayList::Item item;
  item.kind = DisplayList::Item::Kind::Image;
  item.rect = Rect{{0, 0}, {double(width), double(height)}};
  item.imagePath = path;
  item.contentMode = mode;
  return item;
}

// The recording screen's microphone picture (320 × 264, opaque) painted into places of other
// shapes: stretched, it covers each place; at its aspect ratio it covers the part its own shape
// gives and leaves the rest bare; covering, it reaches every edge.
TEST(DisplayListPainterTest, APictureFillsItsPlaceAsItsContentModeSays) {
  if (!GtkShell::initializeToolkit()) GTEST_SKIP() << "no display";
  const char* source = std::getenv("PORTICO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string microphone =
      (std::filesystem::path(source) / "bundle/Capture.bundle/microphone.png").string();
  struct Case {
    ContentMode mode;
    int width;
    int height;
    // Points inside the picture as it should show, and points of the place it leaves bare.
    std::vector<std::pair<int, int>> covered;
    std::vector<std::pair<int, int>> bare;
  };
  const std::vector<std::pair<int, int>> corners = {{1, 1}, {698, 1}, {1, 262}, {698, 262}};
  const Case cases[] = {
      // Wider than the picture: 320 × 264 at its size, from x 190 to 510.
      {ContentMode::AspectFit,
       700,
       264,
       {{195, 132}, {350, 5}, {505, 258}},
       {{5, 132}, {185, 132}, {515, 132}, {695, 5}}},
      // Taller: 700 × 577.5, from y 13 to 590.
      {ContentMode::AspectFit,
       700,
       604,
       {{5, 20}, {350, 302}, {695, 585}},
       {{350, 5}, {5, 8}, {350, 598}, {695, 600}}},
      // Stretched and covering, it reaches every corner of the wide place.
      {ContentMode::ScaleToFill, 700, 264, corners, {}},
      {ContentMode::AspectFill, 700, 264, corners, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.mode)) + ": " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    cairo_surface_t* surface =
        painted(imageItem(microphone, c.width, c.height, c.mode), c.width, c.height);
    for (const auto& [x, y] : c.covered) EXPECT_EQ(alphaAt(surface, x, y), 255) << x << "," << y;
    for (const auto& [x, y] : c.bare) EXPECT_EQ(alphaAt(surface, x, y), 0) << x << "," << y;
    cairo_surface_destroy(surface);
  }
}

// A picture whose left half is opaque and right half clear, drawn as a direction-bound one
// (painted, and as a bar button's image): mirrored (its opaque half on the right) only while GTK's
// default direction is right to left; a picture that is not direction-bound is never mirrored.
TEST(DisplayListPainterTest, ADirectionBoundPictureIsMirroredWhereTextRunsRightToLeft) {
  if (!GtkShell::initializeToolkit()) GTEST_SKIP() << "no display";
  portico::testing::TempDir dir;
  const std::string path = (dir.path() / "arrow.png").string();
  portico::testing::writeFile(
      path, portico::testing::pictureAsPNG(
                20, 10, [](uint32_t x, uint32_t) { return x < 10 ? 0xffff0000 : 0; }));

  struct Case {
    GtkTextDirection direction;
    bool flips;
    bool mirrored;
  };
  const Case cases[] = {
      {GTK_TEXT_DIR_LTR, true, false},
      {GTK_TEXT_DIR_RTL, true, true},
      {GTK_TEXT_DIR_RTL, false, false},
  };
  const GtkTextDirection before = gtk_widget_get_default_direction();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.direction)) + (c.flips ? " direction-bound" : ""));
    gtk_widget_set_default_direction(c.direction);
    DisplayList::Item item = imageItem(path, 40, 20, ContentMode::ScaleToFill);
    item.flipsForRightToLeft = c.flips;
    cairo_surface_t* surface = painted(item, 40, 20);
    EXPECT_EQ(alphaAt(surface, 5, 10), c.mirrored ? 0 : 255);
    EXPECT_EQ(alphaAt(surface, 35, 10), c.mirrored ? 255 : 0);
    cairo_surface_destroy(surface);

    // The same picture as a bar button's image.
    PictureCache pictures;
    auto back = BarButtonItem::withImage(path, BarButtonItemStyle::Plain, "Back", [] {});
    back->setFlipsForRightToLeftLayoutDirection(c.flips);
    GtkWidget* button = g_object_ref_sink(makeBarButton(back, pictures));
    GtkWidget* image = gtk_button_get_image(GTK_BUTTON(button));
    GdkPixbuf* shown = image != nullptr ? gtk_image_get_pixbuf(GTK_IMAGE(image)) : nullptr;
    EXPECT_NE(shown, nullptr);
    if (shown != nullptr) {
      EXPECT_EQ(pixbufAlphaAt(shown, 2, 5), c.mirrored ? 0 : 255);
      EXPECT_EQ(pixbufAlphaAt(shown, 17, 5), c.mirrored ? 255 : 0);
    }
    gtk_widget_destroy(button);
    g_object_unref(button);
  }
  gtk_widget_set_default_direction(before);
}

}  // namespace
}  // namespace portico::platform
