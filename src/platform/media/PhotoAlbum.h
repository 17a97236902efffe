#pragma once

#include <filesystem>

#include "base/Result.h"
#include "platform/media/Image.h"

namespace portico::platform {

// The device's photo album (the saved-photos album): JPEG files named "IMG_0001.JPG",
// "IMG_0002.JPG", ... in one folder. Thread-safe (names are taken by exclusive creation).
class PhotoAlbum {
 public:
  explicit PhotoAlbum(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The album folder of the application home `home`: <home>/Media/DCIM.
  static std::filesystem::path folderIn(const std::filesystem::path& home);

  const std::filesystem::path& folder() const { return folder_; }

  // Saves `picture` as a JPEG (best quality, orientation kept) under the first free name
  // "IMG_%04d.JPG" from 0001, creating the folder when needed; an existing file is never
  // overwritten. Answers the file's path. Fails when the picture cannot be encoded, the folder
  // cannot be written or all 9999 names are taken.
  base::Result<std::filesystem::path> savePicture(const Image& picture) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace portico::platform
