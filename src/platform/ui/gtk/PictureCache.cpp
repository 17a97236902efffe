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

GdkPixbuf* PictureCache::pictureOf(const DisplayList::Item& item, GdkPixbuf** owned) {
  *owned = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* rgba = nullptr;
  if (item.image && pixelsOf_ && pixelsOf_(*item.image, width, height, rgba) && rgba != nullptr &&
      width > 0 && height > 0 && width <= 16384 && height <= 16384) {
    GdkPixbuf* copy = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                     static_cast<int>(height));
    if (copy == nullptr) return nullptr;
    int stride = gdk_pixbuf_get_rowstride(copy);
    guchar* pixels = gdk_pixbuf_get_pixels(copy);
    size_t row = static_cast<size_t>(width) * 4;
    for (uint32_t y = 0; y < height; ++y) {
      std::memcpy(pixels + static_cast<size_t>(y) * static_cast<size_t>(stride), rgba + y * row,
                  row);
    }
    *owned = copy;
    return copy;
  }
  if (!item.imagePath) return nullptr;
  return fileAt(*item.imagePath);
}

void PictureCache::clear() {
  for (auto& [path, pixbuf] : files_) {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
  files_.clear();
}

}  // namespace portico::platform
