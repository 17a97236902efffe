#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "platform/Platform.h"
#include "platform/ui/ViewController.h"

namespace portico::container {

// What the container and its plug-ins read from the application's bundle, its home and the
// settings file "Portico.plist": the page folder and start page, page resources, the bundle's
// VERSION, property lists and registrations, the logging and push switches, the launch images
// and the device's idiom. The container makes one at launch, from the platform services it runs
// with and the settings it read, and hands it to every plug-in in its PluginContext; the
// application's start-up code makes its own from the installed platform before a container exists.
// The settings-file switches (isLogOutput, isUsingRPush, getPushFunction, startPage,
// isSplashImageDynamic) read the file through PorticoSettings, again only when it changed; the
// launch images come from the settings read at launch. Thread-safe: it only reads files and
// immutable values (the VERSION line is read once, under a mutex).
class ContainerResources {
 public:
  // Resources of `platform` (its bundle, sandbox and device profile; null ones read as absent),
  // with `settings` the settings file as read at launch (null before launch).
  explicit ContainerResources(platform::Platform platform, base::DictionaryRef settings = nullptr);

  // The Documents folder of the application's home; empty without a sandbox.
  std::optional<std::filesystem::path> applicationDocumentsDirectory() const;
  // "www".
  static std::string wwwFolderName();
  // "indexurl" of the settings file, else "index.html".
  std::string startPage() const;
  // True when the device reports the pad idiom.
  bool isIPad() const;
  // The image name for a resource `name` (the name unchanged on every system this runs on).
  static std::string resolveImageResource(std::string_view name);
  // The bundle path of the page path `resource` inside "www" ("pages/a/b.html" is b.html in
  // www/pages/a); empty when missing.
  std::optional<std::filesystem::path> pathForResource(std::string_view resource) const;
  // The first line of the bundle file "VERSION", read once; empty when missing.
  std::optional<std::string> porticoVersion() const;
  // The bundle property list "<name>.plist" with mutable containers; null when missing or
  // unreadable.
  base::DictionaryRef getBundlePlist(std::string_view name) const;
  // "LogOutput" of the settings file; true when absent.
  bool isLogOutput() const;
  // "UseRPush" of the settings file; false when absent.
  bool isUsingRPush() const;
  // "PushFunctionName"[key] ("Normal" or "Close"); empty when absent.
  std::string getPushFunction(std::string_view key) const;
  // "SplashImageDynamic" of the settings file, false when absent.
  bool isSplashImageDynamic() const;
  // The bundle's "PorticoRegistrations" (the application's ids, keys and addresses with the
  // services it uses, one flat key each, as the SDKs' fromRegistrations read them); null when the
  // bundle has none.
  base::DictionaryRef registrations() const;
  // "launchImages"[key] of the settings read at launch; null when absent.
  base::Value getlaunchImages(std::string_view key) const;
  // Info.plist orientation names to orientations, unknown names skipped, order kept; [Portrait]
  // when none is left.
  static std::vector<platform::InterfaceOrientation> parseInterfaceOrientations(
      const base::Value& names);
  // Removes every entry of the application's temporary folder (deepest first), logging each
  // failure and going on, when the home is marked as the application's own. Symbolic links are
  // removed, never followed; a temporary folder that is itself a link is left alone.
  void clearTemporaryDirectory() const;

  // The settings file as read at launch (immutable); null before launch.
  const base::DictionaryRef& settings() const { return settings_; }
  // The platform services these resources read.
  const platform::Platform& platform() const { return platform_; }

 private:
  platform::Platform platform_;
  base::DictionaryRef settings_;
  // Guards version_ and versionRead_.
  mutable std::mutex versionMutex_;
  mutable bool versionRead_ = false;
  mutable std::optional<std::string> version_;
};

}  // namespace portico::container
