#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace portico::platform {

// The application's home folder and its standard sub-folders. The home is `$PORTICO_HOME` when
// set, otherwise `$XDG_DATA_HOME/portico/<bundle id>` (XDG_DATA_HOME defaulting to
// ~/.local/share). Tests give a temporary folder. Folders are created (mode 0700) when first asked
// for, each flushed into the folder holding it before it is returned, so that it outlasts a power
// cut; when one cannot be created its path is returned all the same and the caller's file
// operation reports the failure. Immutable after construction; thread-safe.
class Sandbox {
 public:
  // A sandbox rooted at `home` (created on demand).
  explicit Sandbox(std::filesystem::path home);

  // The sandbox of the running application with bundle identifier `bundleIdentifier`, located
  // from the environment as described above. Fails (kCocoaErrorDomain, kFileWriteUnknownError)
  // when the identifier is not a plain folder name or no home can be derived.
  static base::Result<std::shared_ptr<Sandbox>> create(std::string_view bundleIdentifier);

  // The home folder path that create() would use, without creating anything.
  static base::Result<std::filesystem::path> homeFor(std::string_view bundleIdentifier);

  // The file that marks a folder as an application home; written when the home is made.
  static constexpr const char* kHomeMarkerName = ".portico-home";
  // The file in the home whose lock the running application holds (one instance per home).
  static constexpr const char* kInstanceLockName = ".portico-instance.lock";

  // Makes the home the application's own before anything is written to it: a missing or empty
  // folder is created and marked (the folder and the marker flushed to disk); a marked one is taken
  // as it is; an unmarked folder holding files is refused ("the folder DIR is not a Portico home
  // (it holds other files)") unless `adoptUnmarked` (the default location, which is the
  // application's by its name), when it is marked. Fails with "the app home DIR is not writable"
  // when the home or its marker cannot be written, and with "the disk of the app home DIR is full"
  // when the disk has no room for it. A home the user may not open or write is refused naming
  // the cause, its owner and its mode ("the app home DIR cannot be opened: permission denied
  // (owner root, mode 0700)"), never taken for a folder of other files; so is a standard folder
  // of the home (Documents, Library, Library/Caches, Library/Preferences, tmp) that is a file
  // or cannot be used ("the app home DIR holds a file where its folder Library/Caches belongs").
  base::Status claimHome(bool adoptUnmarked) const;
  // True when the home holds the marker (the application may empty its folders).
  bool isMarkedHome() const;

  // What a tidying walk of the home changed: how many entries, the first few of them (paths
  // relative to the home, with what was wrong), and what could not be changed.
  struct Tidied {
    size_t changed = 0;
    std::vector<std::string> examples;  // at most kTidiedExamples
    size_t failed = 0;
    std::string firstFailure;  // the first entry that could not be changed, and why
    bool cut = false;          // the walk stopped at its bound; the rest waits for the next start
    // One line's worth: "3 entries: a (0644), b (0644) and 1 more", then the failures when there
    // were any ("; 2 could not be changed, the first a: Permission denied").
    std::string summary() const;
  };
  static constexpr size_t kTidiedExamples = 4;
  // The walks below visit at most this many entries, this deep, so that a home holding a page's
  // millions of files cannot hold up the start; what is left is done at a later start.
  static constexpr size_t kTidyEntryLimit = 200000;
  static constexpr int kTidyDepthLimit = 64;

  // The id of the mount the home is on (see mountIdOf()): the only one the application's
  // tidying works on. None (errno set) when the home cannot be opened or its mount told.
  std::optional<uint64_t> homeMount() const;

  // Makes the home private: the home and every folder in it mode 0700, every file 0600 (the
  // owner's other bits kept), where group or others have any right. Links are never followed and
  // nothing on another mount inside the home is entered or changed (another file system, or a
  // folder or file of the same disk bound there; their number is logged in one line); a file
  // with more than one name keeps its mode, for its other names may be outside the home. Every
  // change is made on a descriptor of the entry checked to be the one listed (see FolderWalk).
  // For a home restored from a copy that dropped modes.
  // Call once the home is claimed and this instance holds it. Blocks for the walk.
  Tidied makePrivate() const;
  // Removes everything in <home>/tmp (not the folder itself): the files earlier runs left when
  // they were killed, and this run's at its end. Links in it are removed, never followed; a tmp
  // that is itself a link is left alone, and so is a tmp that is another mount than the home's
  // (told in one log line) and what another mount in it holds (see FolderWalk). `failed`, when
  // given, hears of each entry that could not be removed (its path under tmp, and errno), and the
  // walk goes on. Call only while this instance holds the home's instance lock, at the start before
  // anything of this run writes there, or at its end. Blocks for the walk.
  using RemovalFailure = std::function<void(const std::string& path, int error)>;
  Tidied emptyTemporaryDirectory(const RemovalFailure& failed = {}) const;

  std::filesystem::path homeDirectory() const;
  std::filesystem::path documentsDirectory() const;    // <home>/Documents
  std::filesystem::path libraryDirectory() const;      // <home>/Library
  std::filesystem::path cachesDirectory() const;       // <home>/Library/Caches
  std::filesystem::path preferencesDirectory() const;  // <home>/Library/Preferences
  std::filesystem::path temporaryDirectory() const;    // <home>/tmp
  // <home>/<relative>, created on demand; `relative` is a path inside the sandbox written by our
  // own code (for instance "Library/Keychain").
  std::filesystem::path directory(std::string_view relative) const;

 private:
  std::filesystem::path home_;
};

}  // namespace portico::platform
