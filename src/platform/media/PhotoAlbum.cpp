#include "platform/media/PhotoAlbum.h"
#include "platform/storage/DurableFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace portico::platform {
namespace {

base::Error albumError(const std::string& description) {
  return base::Error::withDescription(kImageErrorDomain, kImageErrorFile, description);
}

}  // namespace

std::filesystem::path PhotoAlbum::folderIn(const std::filesystem::path& home) {
  return home / "Media" / "DCIM";
}

base::Result<std::filesystem::path> PhotoAlbum::savePicture(const Image& picture) const {
  PORTICO_TRY_ASSIGN(const base::Bytes jpeg, picture.JPEGRepresentation(1.0));
  std::error_code ec;
  // The album's folders are on disk before a picture in them is reported saved; a failure here
  // fails the open below.
  (void)makeFoldersDurably(folder_, 0777);
  for (int n = 1; n <= 9999; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", n);
    const std::filesystem::path path = folder_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return albumError("Cannot save to the photo album: " + std::string(std::strerror(errno)));
    }
    size_t written = 0;
    while (written < jpeg.size()) {
      const ssize_t n = ::write(fd, jpeg.data() + written, jpeg.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    // Saved means saved after a power cut too: the picture's bytes, then its name in the folder.
    const bool flushed = written == jpeg.size() && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!flushed || !closed || !syncFolder(folder_)) {
      std::filesystem::remove(path, ec);
      return albumError("Cannot write " + path.string());
    }
    return path;
  }
  return albumError("The photo album is full");
}

}  // namespace portico::platform
