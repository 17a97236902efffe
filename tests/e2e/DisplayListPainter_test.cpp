// The shell's painter on GTK: a picture is drawn at its own aspect ratio, as large as its place
// holds and centred in it, never stretched along one side only.

#include "platform/ui/gtk/DisplayListPainter.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/DisplayList.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/ui/gtk/PictureCache.h"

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

// The recording screen's microphone picture (320 × 264, opaque) painted into places of other
// shapes: it covers the part of each that its own shape gives, and nothing else.
TEST(DisplayListPainterTest, APictureKeepsItsAspectRatioCentredInItsPlace) {
  if (!GtkShell::initializeToolkit()) GTEST_SKIP() << "no display";
  const char* source = std::getenv("PORTICO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string microphone =
      (std::filesystem::path(source) / "bundle/Capture.bundle/microphone.png").string();
  struct Case {
    int width;
    int height;
    // Points inside the picture as it should show, and points of the place it leaves bare.
    std::vector<std::pair<int, int>> covered;
    std::vector<std::pair<int, int>> bare;
  };
  const Case cases[] = {
      // Wider than the picture: 320 × 264 at its size, from x 190 to 510.
      {700, 264, {{195, 132}, {350, 5}, {505, 258}}, {{5, 132}, {185, 132}, {515, 132}, {695, 5}}},
      // Taller: 700 × 577.5, from y 13 to 590.
      {700, 604, {{5, 20}, {350, 302}, {695, 585}}, {{350, 5}, {5, 8}, {350, 598}, {695, 600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    PictureCache pictures;
    DisplayList list;
    DisplayList::Item item;
    item.kind = DisplayList::Item::Kind::Image;
    item.rect = Rect{{0, 0}, {double(c.width), double(c.height)}};
    item.imagePath = microphone;
    list.items.push_back(item);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.width, c.height);
    cairo_t* cr = cairo_create(surface);
    paintDisplayList(cr, list, pictures);
    cairo_destroy(cr);
    for (const auto& [x, y] : c.covered) EXPECT_EQ(alphaAt(surface, x, y), 255) << x << "," << y;
    for (const auto& [x, y] : c.bare) EXPECT_EQ(alphaAt(surface, x, y), 0) << x << "," << y;
    cairo_surface_destroy(surface);
  }
}

}  // namespace
}  // namespace portico::platform
