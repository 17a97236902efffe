#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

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
  // when the disk has no room for it.
  base::Status claimHome(bool adoptUnmarked) const;
  // True when the home holds the marker (the application may empty its folders).
  bool isMarkedHome() const;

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
