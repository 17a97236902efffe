/*
 * Turns image files and in-memory pictures into Cairo surfaces and keeps them for later redraws.
 * surfaceOf() tries the item's picture first and falls back to its file, which it loads through
 * fileAt(), so a drawn file holds both a pixbuf and a surface until clear(). Callers must not use
 * a borrowed pointer after that.
 */
#include "platform/ui/gtk/PictureCache.h"

#include <gtk/gtk.h>

#include <cstring>

namespace portico::platform {

PictureCache::~PictureCache() { clear(); }

GdkPixbuf* PictureCache::fileAt(const std::string& path) {
  auto it = files_.find(path);
  if (it != files_.end()) return it->second;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  files_[path] = loaded;  // null too: a file that cannot be read is not retried
  return loaded;
}

cairo_surface_t* PictureCache::surfaceOf(const DisplayList::Item& item) {
  if (item.image && pixelsOf_) {
    if (cairo_surface_t* picture = surfaceOfPicture(item.image)) return picture;
  }
  if (!item.imagePath) return nullptr;
  if (auto it = fileSurfaces_.find(*item.imagePath); it != fileSurfaces_.end()) return it->second;
  GdkPixbuf* file = fileAt(*item.imagePath);
  cairo_surface_t* surface =
      file != nullptr ? gdk_cairo_surface_create_from_pixbuf(file, 1, nullptr) : nullptr;
  // Null is stored too, so an unreadable file costs one lookup on later redraws.
  fileSurfaces_[*item.imagePath] = surface;
  return surface;
}

cairo_surface_t* PictureCache::surfaceOfPicture(const std::shared_ptr<const Image>& image) {
  const std::weak_ptr<const Image> key = image;
  if (auto it = pictures_.find(key); it != pictures_.end()) return it->second;
  // Reached only when a picture has no surface yet, so redraws of known pictures skip this sweep.
  std::erase_if(pictures_, [](const auto& entry) {
    if (!entry.first.expired()) return false;
    cairo_surface_destroy(entry.second);
    return true;
  });
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* rgba = nullptr;
  // A failed read is not remembered, unlike a file's: the next redraw asks again. The size limit
  // also keeps the casts to int below in range.
  if (!pixelsOf_(*image, width, height, rgba) || rgba == nullptr || width == 0 || height == 0 ||
      width > 16384 || height > 16384) {
    return nullptr;
  }
  GdkPixbuf* copy = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                   static_cast<int>(height));
  if (copy == nullptr) return nullptr;
  int stride = gdk_pixbuf_get_rowstride(copy);
  guchar* pixels = gdk_pixbuf_get_pixels(copy);
  size_t row = static_cast<size_t>(width) * 4;
  // Copied row by row because the pixbuf may pad its rows, while the source is read as packed: at
  // width 3, row 2 starts at byte 24.
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(pixels + static_cast<size_t>(y) * static_cast<size_t>(stride), rgba + y * row, row);
  }
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(copy, 1, nullptr);
  // The surface holds its own converted pixels, so the copy can go.
  g_object_unref(copy);
  pictures_[key] = surface;
  return surface;
}

void PictureCache::clear() {
  for (auto& [path, pixbuf] : files_) {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
  files_.clear();
  for (auto& [path, surface] : fileSurfaces_) {
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
  fileSurfaces_.clear();
  for (auto& [picture, surface] : pictures_) cairo_surface_destroy(surface);
  pictures_.clear();
}

}  // namespace portico::platform
