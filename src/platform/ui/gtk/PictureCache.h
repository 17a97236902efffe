#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/ui/DisplayList.h"
#include "platform/ui/gtk/GtkShell.h"

// GDK's picture type and Cairo's surface, declared here so that this header needs neither header.
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _cairo_surface cairo_surface_t;

namespace portico::platform {

// The pictures the shell draws: image files, each decoded once and kept by path so that a redraw
// decodes nothing, and the application's own pictures (ImageView::setImage, Layer::setContents),
// which it gives through its PixelsOf function. What a redraw paints is kept as Cairo surfaces,
// made once for a file and once for a picture while it lives (a live camera's frames are painted
// many times a second, and making a surface is a pass over every pixel). Main thread only.
class PictureCache {
 public:
  PictureCache() = default;
  ~PictureCache();
  PictureCache(const PictureCache&) = delete;
  PictureCache& operator=(const PictureCache&) = delete;

  // How the application's pictures are read; without it they are not drawn.
  void setPixelsOf(GtkShell::PixelsOf pixelsOf) { pixelsOf_ = std::move(pixelsOf); }

  // The image file at `path`, read once (the cache keeps the reference: borrowed); null when it
  // cannot be read, which is not tried again.
  GdkPixbuf* fileAt(const std::string& path);
  // What the image item `item` shows, as a surface the cache keeps (borrowed until the next call):
  // its picture, else its file; null when it shows neither. The surfaces of pictures that have
  // gone are let go of here.
  cairo_surface_t* surfaceOf(const DisplayList::Item& item);
  // Lets go of every file read and every surface made.
  void clear();

 private:
  cairo_surface_t* surfaceOfPicture(const std::shared_ptr<const Image>& image);

  // The surfaces of the pictures, by the picture's identity (never its address, which the next
  // picture may take once this one is freed).
  using ByPicture = std::map<std::weak_ptr<const Image>, cairo_surface_t*,
                             std::owner_less<std::weak_ptr<const Image>>>;

  GtkShell::PixelsOf pixelsOf_;
  std::map<std::string, GdkPixbuf*> files_;  // null for a file that cannot be read
  std::map<std::string, cairo_surface_t*> fileSurfaces_;
  ByPicture pictures_;
};

}  // namespace portico::platform
