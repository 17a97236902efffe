// The shell's picture cache on GTK: a picture is made into a surface once while it lives, and a
// picture is known by itself, not by the place in memory where it lies.

#include "platform/ui/gtk/PictureCache.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>

#include "platform/media/Image.h"
#include "platform/ui/DisplayList.h"
#include "platform/ui/gtk/GtkShell.h"

namespace portico::platform {
namespace {

// A 2 × 1 picture of one colour built in `storage` and destroyed there when its last owner lets
// go, so that the next picture built in `storage` lies at the very address of the one before.
std::shared_ptr<const Image> pictureIn(void* storage, uint8_t red) {
  base::Result<Image> made = Image::fromRGBA(2, 1, base::Bytes{red, 0, 0, 255, red, 0, 0, 255});
  EXPECT_TRUE(made.ok());
  auto* picture = new (storage) Image(std::move(*made));
  return std::shared_ptr<const Image>(picture, [](const Image* gone) { gone->~Image(); });
}

// The red of the surface's first pixel (Cairo's native ARGB words, opaque here).
int redOf(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const auto* pixel = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface));
  return static_cast<int>((pixel[0] >> 16) & 0xff);
}

TEST(PictureCacheTest, APictureIsMadeOnceAndAPictureAtAFreedOnesAddressIsItsOwn) {
  if (!GtkShell::initializeToolkit()) GTEST_SKIP() << "no display";
  PictureCache pictures;
  pictures.setPixelsOf(
      [](const Image& image, uint32_t& width, uint32_t& height, const uint8_t*& rgba) {
        width = image.pixelWidth();
        height = image.pixelHeight();
        rgba = image.rgba().data();
        return true;
      });
  alignas(Image) unsigned char storage[sizeof(Image)];
  DisplayList::Item item;
  item.kind = DisplayList::Item::Kind::Image;
  item.image = pictureIn(storage, 200);
  cairo_surface_t* first = pictures.surfaceOf(item);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(redOf(first), 200);
  // Painted again, the same picture needs no new surface.
  EXPECT_EQ(pictures.surfaceOf(item), first);

  item.image.reset();
  item.image = pictureIn(storage, 40);
  ASSERT_EQ(static_cast<const void*>(item.image.get()), static_cast<void*>(storage));
  cairo_surface_t* second = pictures.surfaceOf(item);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(redOf(second), 40);
  item.image.reset();
}

}  // namespace
}  // namespace portico::platform
