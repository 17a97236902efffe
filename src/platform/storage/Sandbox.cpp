#include "platform/storage/Sandbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/Log.h"
#include "platform/storage/DurableFolder.h"
#include "platform/storage/FolderWalk.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/ScopedFd.h"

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

// The standard folders of a home, which the application's stores take to be folders.
constexpr const char* kStandardFolders[] = {"Documents", "Library", "Library/Caches",
                                            "Library/Preferences", "tmp"};

// "0755": a mode as people read it.
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "owner root, mode 0700" (the user's number where no name is known).
std::string ownerAndMode(const struct stat& st) {
  std::string owner = "uid " + std::to_string(st.st_uid);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    owner = found->pw_name;
  }
  return "owner " + base::logField(owner) + ", mode " + modeText(st.st_mode);
}

// Why `error` (an errno) keeps the user from `path`: "permission denied (owner root, mode 0700)"
// when the path can be looked at, else the system's text.
std::string cause(int error, const std::filesystem::path& path) {
  if (error != EACCES && error != EPERM) return std::strerror(error);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "permission denied";
  return "permission denied (" + ownerAndMode(st) + ")";
}

// Why the home at `home` (which exists) cannot be the application's, or nothing: it must be
// opened, listed and written by this user.
std::optional<std::string> unreachableHome(const std::filesystem::path& home) {
  platform::ScopedFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return "the app home " + base::logField(home.native()) +
           " cannot be opened: " + cause(errno, home);
  }
  if (::faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return "the app home " + base::logField(home.native()) +
           " is not writable: " + cause(errno, home);
  }
  return std::nullopt;
}

// Why a standard folder of the marked home at `home` cannot serve, or nothing: one that is a
// file would leave every store in it failing later with a text that names something else.
std::optional<std::string> unusableStandardFolder(const std::filesystem::path& home) {
  for (const char* relative : kStandardFolders) {
    const std::filesystem::path path = home / relative;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // made when first asked for
      return "the folder " + std::string(relative) + " of the app home " +
             base::logField(home.native()) + " cannot be reached: " + cause(errno, path);
    }
    if (!S_ISDIR(st.st_mode)) {
      return "the app home " + base::logField(home.native()) + " holds a file where its folder " +
             relative + " belongs; move it away or name another home";
    }
    if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
      return "the folder " + std::string(relative) + " of the app home " +
             base::logField(home.native()) + " cannot be used: " + cause(errno, path);
    }
  }
  return std::nullopt;
}

void noteChange(Sandbox::Tidied& report, const std::string& what) {
  if (report.examples.size() < Sandbox::kTidiedExamples) report.examples.push_back(what);
  ++report.changed;
}

void noteFailure(Sandbox::Tidied& report, const std::string& path, int error) {
  if (report.failed++ == 0) report.firstFailure = path + ": " + std::strerror(error);
}

// Takes group's and others' rights from the entry open as `fd` (a folder gets the owner's
// search and write rights too, a file the owner's read and write), when it has any.
void makeOwnersOnly(int fd, const struct stat& st, const std::string& path,
                    Sandbox::Tidied& report) {
  if ((st.st_mode & 077) == 0) return;
  const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : ((st.st_mode & 0700) | 0600);
  if (::fchmod(fd, wanted) != 0) {
    noteFailure(report, path, errno);
    return;
  }
  noteChange(report, base::logField(path) + " (" + modeText(st.st_mode) + ")");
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
    if (user.empty()) return homeError("HOME is not set; name one with --home DIR or PORTICO_HOME");
    // The user's own folder is never made here: a system account's HOME ("/nonexistent") names
    // one on purpose that does not exist.
    struct stat st {};
    if (user.front() != '/' || ::stat(user.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return homeError("HOME \"" + base::logField(user) +
                       "\" is not a folder that exists; name one with --home DIR or PORTICO_HOME");
    }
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
  if (ec && status.type() == std::filesystem::file_type::none) {
    // The folder above cannot be searched: nothing of the home can be known.
    return failure("the app home " + base::logField(home_.string()) +
                   " cannot be reached: " + cause(ec.value(), home_.parent_path()));
  }
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    return failure("the app home " + base::logField(home_.string()) + " is not a folder");
  }
  // A home this user cannot open or write is refused for that: what it holds is not known, so it
  // is neither taken for a folder of other files nor for an empty one.
  if (std::filesystem::exists(status)) {
    if (std::optional<std::string> problem = unreachableHome(home_)) return failure(*problem);
  }
  if (isMarkedHome()) {
    if (std::optional<std::string> problem = unusableStandardFolder(home_)) {
      return failure(*problem);
    }
    return base::Status();
  }
  std::error_code listing;
  bool empty = !std::filesystem::exists(status) || std::filesystem::is_empty(home_, listing);
  if (listing) {
    return failure("the app home " + base::logField(home_.string()) +
                   " cannot be listed: " + cause(listing.value(), home_));
  }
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
  if (std::optional<std::string> problem = unusableStandardFolder(home_)) return failure(*problem);
  return base::Status();
}

std::string Sandbox::Tidied::summary() const {
  std::string text = std::to_string(changed) + (changed == 1 ? " entry" : " entries");
  for (size_t i = 0; i < examples.size(); ++i) {
    text +=
        i == 0 ? ": " : (i + 1 == examples.size() && changed == examples.size() ? " and " : ", ");
    text += examples[i];
  }
  if (changed > examples.size())
    text += " and " + std::to_string(changed - examples.size()) + " more";
  if (failed > 0) {
    text += "; " + std::to_string(failed) + " could not be changed, the first " +
            base::logField(firstFailure);
  }
  if (cut) text += "; the rest waits for the next start";
  return text;
}

std::optional<uint64_t> Sandbox::homeMount() const {
  // The home itself is reached as it is named (it may be a link the user made to it).
  ScopedFd home(::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!home) return std::nullopt;
  return mountIdOf(home.get());
}

Sandbox::Tidied Sandbox::makePrivate() const {
  Tidied report;
  // The home itself is reached as it is named (it may be a link the user made to it).
  ScopedFd home(::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (home.get() < 0 || ::fstat(home.get(), &st) != 0) {
    noteFailure(report, ".", errno);
    return report;
  }
  const std::optional<uint64_t> mount = mountIdOf(home.get());
  if (!mount) {
    noteFailure(report, ".", errno);
    return report;
  }
  makeOwnersOnly(home.get(), st, ".", report);
  auto failed = [&report](const std::string& path, int error) { noteFailure(report, path, error); };
  FolderWalk walk(
      [&report, &walk](const FolderWalk::Entry& entry) {
        if (S_ISDIR(entry.info.st_mode)) {
          if (entry.folder >= 0) makeOwnersOnly(entry.folder, entry.info, entry.path, report);
          return;
        }
        // Only files: a link's own mode means nothing, and sockets and pipes are not opened. A
        // file of more than one name is left too: another of its names may be outside the home.
        if (!S_ISREG(entry.info.st_mode) || (entry.info.st_mode & 077) == 0 ||
            entry.info.st_nlink > 1) {
          return;
        }
        ScopedFd file(::openat(entry.parent, entry.name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat opened {};
        if (!file || ::fstat(file.get(), &opened) != 0) {
          if (errno != ENOENT) noteFailure(report, entry.path, errno);
          return;
        }
        // Replaced meanwhile: left for the next start.
        if (!S_ISREG(opened.st_mode) || opened.st_nlink > 1 || !walk.isEntry(file.get(), entry)) {
          return;
        }
        makeOwnersOnly(file.get(), opened, entry.path, report);
      },
      failed, FolderWalk::Limits{kTidyEntryLimit, kTidyDepthLimit});
  (void)walk.walk(home.get(), *mount);  // a folder it could not finish was told to `failed`
  report.cut = walk.cut();
  if (walk.passedOver() > 0) {
    base::log("The app home holds " + std::to_string(walk.passedOver()) +
              (walk.passedOver() == 1 ? " entry" : " entries") +
              " of other mounts; left as they are.");
  }
  return report;
}

Sandbox::Tidied Sandbox::emptyTemporaryDirectory(const RemovalFailure& failed) const {
  Tidied report;
  const std::filesystem::path tmp = home_ / "tmp";
  ScopedFd folder(
      ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) {
    // None is the usual case for a new home; a link or a file is not the application's to empty.
    if (errno != ENOENT) noteFailure(report, "tmp", errno);
    return report;
  }
  // Only the home's own mount is the application's: a folder mounted onto tmp is another's.
  const std::optional<uint64_t> mount = homeMount();
  const std::optional<uint64_t> on = mountIdOf(folder.get());
  if (!mount || !on) {
    noteFailure(report, "tmp", errno);
    return report;
  }
  if (*on != *mount) {
    base::log("The app home's temporary folder " + base::logField(tmp.native()) +
              " is another mount; left as it is.");
    return report;
  }
  const Removal removal = removeEverythingIn(
      folder.get(),
      [&report](const std::string& path) { noteChange(report, base::logField(path)); },
      [&report, &failed](const std::string& path, int error) {
        noteFailure(report, path, error);
        if (failed) failed(path, error);
      },
      FolderWalk::Limits{kTidyEntryLimit, kTidyDepthLimit}, *mount);
  report.cut = removal.cut;
  // The removals outlast a power cut with the rest of the start's changes; a failure leaves
  // only files the next start removes again.
  if (report.changed > 0) (void)::fsync(folder.get());
  return report;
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
