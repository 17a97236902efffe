#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform {

// The application bundle: a folder holding Info.plist and the resources (web pages, settings
// property lists, images). The running application uses the checkout's `bundle/` folder or the
// folder given with `--bundle DIR`; tests give a fixture folder. Immutable after creation;
// thread-safe.
class Bundle {
 public:
  // One URL type of Info.plist's "CFBundleURLTypes".
  struct URLType {
    std::string name;                  // "CFBundleURLName" (may be empty)
    std::vector<std::string> schemes;  // "CFBundleURLSchemes"
  };

  // Opens the bundle at `path` and reads its Info.plist (XML or binary). A missing Info.plist
  // gives an empty info dictionary; a missing folder fails with kFileReadNoSuchFileError and an
  // unreadable Info.plist with the property-list error.
  static base::Result<std::shared_ptr<Bundle>> create(const std::filesystem::path& path);

  // The `bundle/` folder of the source checkout this program was built from.
  static std::filesystem::path defaultPath();

  const std::filesystem::path& bundlePath() const { return path_; }

  // The path of the resource file "<name>.<type>" (just `name` when `type` is empty, `type` may
  // start with a dot) in the bundle root, or in `subdirectory` of it when given. Empty when the
  // file does not exist or the name would leave the bundle ("..", absolute paths).
  std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view type,
                                                       std::string_view subdirectory = {}) const;

  // Info.plist as an immutable dictionary (empty when the bundle has none). Never null.
  base::DictionaryRef infoDictionary() const { return info_; }
  // The Info.plist value under `key`, or null.
  base::Value objectForInfoDictionaryKey(std::string_view key) const;

  std::string bundleIdentifier() const;  // "CFBundleIdentifier"; empty when absent
  std::string version() const;           // "CFBundleVersion"
  std::string shortVersion() const;      // "CFBundleShortVersionString"
  // "CFBundleDisplayName", falling back to "CFBundleName".
  std::string displayName() const;
  // The URL types in Info.plist order; entries that are not dictionaries are skipped.
  std::vector<URLType> urlTypes() const;
  // Every scheme of every URL type, in order.
  std::vector<std::string> urlSchemes() const;
  // "CFBundleIconFiles", or CFBundleIcons → CFBundlePrimaryIcon → CFBundleIconFiles.
  std::vector<std::string> iconFiles() const;

  Bundle(std::filesystem::path path, base::DictionaryRef info);

 private:
  std::string infoString(std::string_view key) const;

  std::filesystem::path path_;
  base::DictionaryRef info_;
};

}  // namespace portico::platform
