#pragma once

#include <map>
#include <string>

#include "platform/ui/DisplayList.h"
#include "platform/ui/gtk/GtkShell.h"

// GDK's picture type, declared here so that this header needs no GDK header.
typedef struct _GdkPixbuf GdkPixbuf;

namespace portico::platform {

// The pictures the shell draws: image files, each decoded once and kept by path so that a redraw
// decodes nothing, and the application's own pictures (ImageView::setImage, Layer::setContents),
// which it gives through its PixelsOf function. Main thread only.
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
  // What the image item `item` shows: a copy of its picture, which the caller owns and finds in
  // `owned` too, else its file (borrowed, `owned` null); null when it shows neither.
  GdkPixbuf* pictureOf(const DisplayList::Item& item, GdkPixbuf** owned);
  // Lets go of every file read.
  void clear();

 private:
  GtkShell::PixelsOf pixelsOf_;
  std::map<std::string, GdkPixbuf*> files_;  // null for a file that cannot be read
};

}  // namespace portico::platform
