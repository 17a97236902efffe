#include "platform/storage/Sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/Log.h"
#include "platform/storage/DurableFolder.h"
#include "platform/storage/PropertyList.h"

namespace portico::platform {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

base::Error homeError(std::string_view why) {
  return base::Error::withDescription(kCocoaErrorDomain, kFileWriteUnknownError,
                                      "No application home: " + std::string(why));
}

}  // namespace

Sandbox::Sandbox(std::filesystem::path home) : home_(std::move(home)) {}

base::Result<std::filesystem::path> Sandbox::homeFor(std::string_view bundleIdentifier) {
  std::string home = envOrEmpty("PORTICO_HOME");
  if (!home.empty()) return std::filesystem::path(home);
  if (!isPlainName(bundleIdentifier)) {
    return homeError("the bundle identifier \"" + base::logField(bundleIdentifier) +
                     "\" is not a folder name");
  }
  std::filesystem::path data;
  std::string xdg = envOrEmpty("XDG_DATA_HOME");
  // XDG base directories must be absolute; a relative value is ignored.
  if (!xdg.empty() && xdg.front() == '/') {
    data = xdg;
  } else {
    std::string user = envOrEmpty("HOME");
    if (user.empty()) return homeError("HOME is not set");
    data = std::filesystem::path(user) / ".local" / "share";
  }
  return data / "portico" / std::string(bundleIdentifier);
}

base::Result<std::shared_ptr<Sandbox>> Sandbox::create(std::string_view bundleIdentifier) {
  auto home = homeFor(bundleIdentifier);
  if (!home) return home.error();
  return std::make_shared<Sandbox>(std::move(*home));
}

base::Status Sandbox::claimHome(bool adoptUnmarked) const {
  auto failure = [](const std::string& why) {
    return base::Status(
        base::Error::withDescription(kCocoaErrorDomain, kFileWriteUnknownError, why));
  };
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(home_, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    return failure("the app home " + base::logField(home_.string()) + " is not a folder");
  }
  if (isMarkedHome()) {
    if (::access(home_.c_str(), W_OK) != 0) {
      return failure("the app home " + base::logField(home_.string()) + " is not writable");
    }
    return base::Status();
  }
  bool empty = !std::filesystem::exists(status) || std::filesystem::is_empty(home_, ec);
  if (!empty && !adoptUnmarked) {
    return failure("the folder " + base::logField(home_.string()) +
                   " is not a Portico home (it holds other files)");
  }
  // The marker holds a line, written and synced, so that a disk with no room is found out now
  // rather than by whatever the application writes first.
  std::filesystem::path marker = home_ / kHomeMarkerName;
  int e = 0;
  if (!makeFoldersDurably(home_, 0700)) e = errno;
  int fd =
      e != 0 ? -1
             : ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (e == 0) e = errno;
  } else {
    static constexpr char kLine[] = "Portico application home\n";
    ssize_t n = ::write(fd, kLine, sizeof kLine - 1);
    if (n != static_cast<ssize_t>(sizeof kLine - 1)) {
      e = n < 0 ? errno : ENOSPC;
    } else if (::fsync(fd) != 0) {
      e = errno;
    }
    ::close(fd);
    // The marker's entry too, so a power cut never finds a home made without it.
    if (e == 0 && !syncFolder(home_)) e = errno;
    if (e != 0) ::unlink(marker.c_str());  // not a home yet: the next start tries again
  }
  if (e == ENOSPC || e == EDQUOT) {
    return failure("the disk of the app home " + base::logField(home_.string()) + " is full");
  }
  if (e != 0) return failure("the app home " + base::logField(home_.string()) + " is not writable");
  return base::Status();
}

bool Sandbox::isMarkedHome() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(
      std::filesystem::symlink_status(home_ / kHomeMarkerName, ec));
}

std::filesystem::path Sandbox::directory(std::string_view relative) const {
  std::filesystem::path p = relative.empty() ? home_ : home_ / std::string(relative);
  // Folder by folder with mode 0700, so that nothing we create is readable by other users and
  // folders that existed before keep their modes; each is flushed into its parent, so what the
  // application keeps in it and acknowledges outlasts a power cut. A folder that cannot be made
  // shows up as the failure of the caller's file operation.
  (void)makeFoldersDurably(p, 0700);
  return p;
}

std::filesystem::path Sandbox::homeDirectory() const { return directory(""); }
std::filesystem::path Sandbox::documentsDirectory() const { return directory("Documents"); }
std::filesystem::path Sandbox::libraryDirectory() const { return directory("Library"); }
std::filesystem::path Sandbox::cachesDirectory() const { return directory("Library/Caches"); }
std::filesystem::path Sandbox::preferencesDirectory() const {
  return directory("Library/Preferences");
}
std::filesystem::path Sandbox::temporaryDirectory() const { return directory("tmp"); }

}  // namespace portico::platform
