#include "container/ContainerResources.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "container/ContainerLog.h"
#include "container/PorticoSettings.h"
#include "platform/device/DeviceProfile.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/RegularFile.h"
#include "platform/storage/Sandbox.h"

namespace portico::container {
namespace {

// The information-dictionary key of the registrations (the SDKs read the same key through
// sdk/common/Registrations.h, which the container does not include).
constexpr const char* kRegistrationsKey = "PorticoRegistrations";

// The settings file of `bundle`, read again only when it changed.
PorticoSettings& settingsOf(const platform::Bundle& bundle) {
  return *PorticoSettings::forBundle(bundle);
}

}  // namespace

ContainerResources::ContainerResources(platform::Platform platform, base::DictionaryRef settings)
    : platform_(std::move(platform)), settings_(std::move(settings)) {}

std::optional<std::filesystem::path> ContainerResources::applicationDocumentsDirectory() const {
  if (!platform_.sandbox) return std::nullopt;
  return platform_.sandbox->documentsDirectory();
}

std::string ContainerResources::wwwFolderName() { return "www"; }

std::string ContainerResources::startPage() const {
  return settingsOf(*platform_.bundle).startPage();
}

base::DictionaryRef ContainerResources::registrations() const {
  if (!platform_.bundle) return nullptr;
  return platform_.bundle->objectForInfoDictionaryKey(kRegistrationsKey).asDictionary();
}

bool ContainerResources::isIPad() const {
  return platform_.deviceProfile &&
         platform_.deviceProfile->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad;
}

std::string ContainerResources::resolveImageResource(std::string_view name) {
  // Only systems before 4.0 needed the "~ipad" / ".png" spelling; this platform reports a later
  // version, so the name is used as it is.
  return std::string(name);
}

std::optional<std::filesystem::path> ContainerResources::pathForResource(
    std::string_view resource) const {
  std::string directory = wwwFolderName();
  std::string_view fileName = resource;
  if (size_t slash = resource.rfind('/'); slash != std::string_view::npos) {
    fileName = resource.substr(slash + 1);
    directory += "/";
    directory += resource.substr(0, slash);
  }
  return platform_.bundle->pathForResource(fileName, "", directory);
}

std::optional<std::string> ContainerResources::porticoVersion() const {
  std::lock_guard lock(versionMutex_);
  if (versionRead_) return version_;
  versionRead_ = true;
  std::optional<std::filesystem::path> path = platform_.bundle->pathForResource("VERSION", "");
  if (!path) return std::nullopt;
  // A file of the bundle, read as one another program could replace: a FIFO or a link in its
  // place is refused rather than waited on or followed.
  constexpr uint64_t kMaxVersionFile = 64 * 1024;
  base::Result<base::Bytes> content = platform::readRegularFile(*path, kMaxVersionFile);
  if (!content) return std::nullopt;
  std::string line(content->begin(), std::find(content->begin(), content->end(), '\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  version_ = line;
  return version_;
}

base::DictionaryRef ContainerResources::getBundlePlist(std::string_view name) const {
  std::optional<std::filesystem::path> path = platform_.bundle->pathForResource(name, "plist");
  if (!path) return nullptr;
  base::Result<base::Value> plist =
      platform::PropertyList::readFile(*path, base::Mutability::Mutable);
  if (!plist.ok()) return nullptr;
  return plist->asDictionary();
}

bool ContainerResources::isLogOutput() const { return settingsOf(*platform_.bundle).isLogOutput(); }

bool ContainerResources::isUsingRPush() const {
  return settingsOf(*platform_.bundle).isUsingRPush();
}

std::string ContainerResources::getPushFunction(std::string_view key) const {
  return settingsOf(*platform_.bundle).getPushFunction(key);
}

bool ContainerResources::isSplashImageDynamic() const {
  return settingsOf(*platform_.bundle).isSplashImageDynamic();
}

base::Value ContainerResources::getlaunchImages(std::string_view key) const {
  if (!settings_) return {};
  base::DictionaryRef images = settings_->get("launchImages").asDictionary();
  return images ? images->get(key) : base::Value();
}

std::vector<platform::InterfaceOrientation> ContainerResources::parseInterfaceOrientations(
    const base::Value& names) {
  using platform::InterfaceOrientation;
  std::vector<InterfaceOrientation> orientations;
  if (base::ArrayRef list = names.asArray()) {
    for (const base::Value& entry : *list) {
      std::optional<std::string_view> name = entry.asString();
      if (!name) continue;
      if (*name == "UIInterfaceOrientationPortrait") {
        orientations.push_back(InterfaceOrientation::Portrait);
      } else if (*name == "UIInterfaceOrientationPortraitUpsideDown") {
        orientations.push_back(InterfaceOrientation::PortraitUpsideDown);
      } else if (*name == "UIInterfaceOrientationLandscapeLeft") {
        orientations.push_back(InterfaceOrientation::LandscapeLeft);
      } else if (*name == "UIInterfaceOrientationLandscapeRight") {
        orientations.push_back(InterfaceOrientation::LandscapeRight);
      }
    }
  }
  if (orientations.empty()) orientations.push_back(InterfaceOrientation::Portrait);
  return orientations;
}

void ContainerResources::clearTemporaryDirectory() const {
  const platform::Sandbox& sandbox = *platform_.sandbox;
  // Only a home the application made is its own to empty.
  if (!sandbox.isMarkedHome()) {
    containerLog("The temporary folder is kept: " + sandbox.homeDirectory().string() +
                 " is not marked as the application's home.");
    return;
  }
  // Every entry by a walk through descriptors, deepest first; a failure is told and the walk
  // goes on.
  const std::filesystem::path tmp = sandbox.temporaryDirectory();
  (void)sandbox.emptyTemporaryDirectory([&tmp](const std::string& path, int error) {
    containerLog("Failed to delete: " + (tmp / path).string() +
                 " (error: " + std::generic_category().message(error) + ")");
  });
}

}  // namespace portico::container
