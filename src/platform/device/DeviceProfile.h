#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform {

enum class UserInterfaceIdiom { Phone, Pad };

// The error domain of profiles DeviceProfile::load() refuses.
inline constexpr const char* kDeviceProfileErrorDomain = "PorticoDeviceProfileErrorDomain";

// Posted (object: none) when the device's orientation changed; DeviceProfile::orientation() holds
// the new one.
inline constexpr const char* kDeviceOrientationDidChangeNotification =
    "UIDeviceOrientationDidChangeNotification";

// The cellular provider of the SIM. A field the provider does not report is empty.
struct CarrierInfo {
  std::optional<std::string> carrierName;
  std::optional<std::string> mobileCountryCode;
  std::optional<std::string> mobileNetworkCode;  // two or three digits, as "03"
  std::optional<std::string> isoCountryCode;
};

// The device the application believes it runs on. The product was written for a phone and asks
// for its model, system version, screen and carrier; on Linux these come from a profile property
// list, with defaults describing a phone (an "iPhone7,2" with iOS 8.4, a 375 x 667 point screen
// at scale 2, no SIM). Where the product asks for the real machine, realMachineName() and
// hostName() answer from the running system.
//
// Profile keys (all optional; a key of the wrong type keeps the default): "model",
// "localizedModel", "machine", "systemName", "systemVersion" (texts); "userInterfaceIdiom"
// ("phone" or "pad"); "screenWidth", "screenHeight" (points), "screenScale" (numbers); "name"
// (text, default: the host name); "identifierForVendor" (UUID text, default: derived from the
// machine id and the vendor, see below); "jailbroken" (boolean, default false); "carrier"
// (dictionary with the texts "carrierName", "mobileCountryCode", "mobileNetworkCode",
// "isoCountryCode"; it wins over the modem's SIM, see Telephony). Features that describe more of
// the device (sensors' sample files, permissions) read their own keys with value() and
// pathValue(); a path in a profile file is relative to the file's folder.
//
// Immutable once set up: the setters are for start-up and tests; reads are thread-safe after that.
class DeviceProfile {
 public:
  // The default phone. `bundleIdentifier` names the vendor for identifierForVendor().
  explicit DeviceProfile(std::string_view bundleIdentifier = {});

  // The profile in the property list at `path` over the defaults. A missing file gives the
  // defaults. What is not a regular file of at most kMaxSampleFileBytes (a folder, a pipe, a
  // device, a link loop) is refused (kDeviceProfileErrorDomain, code 1) with its reason, without
  // waiting for a writer; a malformed one fails with the property-list error. A profile whose
  // numbers lie outside their ranges (screen sizes above 0 to 10000, the scale above 0 to 10,
  // "orientation" 1-6, "locationAuthorization" 0-4) or whose sample files ("accelerometerSamples",
  // "locationSource", "headingSource", "microphone") are not regular files of at most
  // kMaxSampleFileBytes is refused (kDeviceProfileErrorDomain, code 1) with a one-line reason
  // that starts with the key ("screenScale: 40 is out of range ...").
  static base::Result<std::shared_ptr<DeviceProfile>> load(const std::filesystem::path& path,
                                                           std::string_view bundleIdentifier);

  // The profile in `profile` over the defaults; relative paths in it resolve against
  // `baseFolder` (the working folder when empty). Values are not checked as load() checks them:
  // one the keys' readers cannot use keeps the default.
  static std::shared_ptr<DeviceProfile> fromDictionary(const base::Dictionary& profile,
                                                       std::string_view bundleIdentifier,
                                                       std::filesystem::path baseFolder = {});

  // The profile's own value under `key`, as the file gave it; null when absent (also for every
  // key of a default profile).
  const base::Value* value(std::string_view key) const;
  // The text under `key` as a path: absolute as it stands, relative under baseFolder(). None
  // when the key is absent, not text or empty.
  std::optional<std::filesystem::path> pathValue(std::string_view key) const;
  // The folder relative paths resolve against: the profile file's folder.
  const std::filesystem::path& baseFolder() const { return baseFolder_; }

  const std::string& model() const { return model_; }                    // "iPhone"
  const std::string& localizedModel() const { return localizedModel_; }  // "iPhone"
  // The hardware model identifier ("hw.machine"), as "iPhone7,2".
  const std::string& machine() const { return machine_; }
  const std::string& systemName() const { return systemName_; }        // "iOS"
  const std::string& systemVersion() const { return systemVersion_; }  // "8.4"
  UserInterfaceIdiom userInterfaceIdiom() const { return idiom_; }
  // The main screen's size in points and its scale (pixels per point).
  double screenWidth() const { return screenWidth_; }
  double screenHeight() const { return screenHeight_; }
  double screenScale() const { return screenScale_; }
  // The device's name as its owner set it.
  const std::string& name() const { return name_; }
  // The SIM's cellular provider as the profile gives it; empty when the profile names none (the
  // default): the modem's SIM then decides (carrierFor()).
  const std::optional<CarrierInfo>& carrier() const { return carrier_; }
  // A UUID text that stays the same for every application of one vendor on this machine: unless
  // the profile gives one, derived from the machine id (/etc/machine-id) and the vendor (the
  // bundle identifier without its last component), so it survives restarts without being the
  // machine id itself. Random for the process when the machine has no id.
  const std::string& identifierForVendor() const { return identifierForVendor_; }
  // True when the device shows signs of a modified system (the probes a phone SDK makes for
  // files that only a modified system has). Never true on Linux unless the profile says so.
  bool jailbroken() const { return jailbroken_; }
  // How the device is held: 1 portrait, 2 upside down, 3 landscape left, 4 landscape right, 5
  // face up, 6 face down ("orientation", default 1). The platform posts
  // kDeviceOrientationDidChangeNotification once after launch so that observers read it.
  int orientation() const { return orientation_; }

  void setModel(std::string v) { model_ = std::move(v); }
  void setLocalizedModel(std::string v) { localizedModel_ = std::move(v); }
  void setMachine(std::string v) { machine_ = std::move(v); }
  void setSystemName(std::string v) { systemName_ = std::move(v); }
  void setSystemVersion(std::string v) { systemVersion_ = std::move(v); }
  void setUserInterfaceIdiom(UserInterfaceIdiom v) { idiom_ = v; }
  void setScreenSize(double width, double height) {
    screenWidth_ = width;
    screenHeight_ = height;
  }
  void setScreenScale(double v) { screenScale_ = v; }
  void setName(std::string v) { name_ = std::move(v); }
  void setCarrier(std::optional<CarrierInfo> v) { carrier_ = std::move(v); }
  void setIdentifierForVendor(std::string v) { identifierForVendor_ = std::move(v); }
  void setJailbroken(bool v) { jailbroken_ = v; }
  void setOrientation(int v) { orientation_ = v; }

  // The running system's machine type (the machine field of uname, as "x86_64").
  static std::string realMachineName();
  // The running system's host name.
  static std::string hostName();
  // The identifier derivation described at identifierForVendor(), exposed for tests: `machineId`
  // is the machine id text, `bundleIdentifier` the application's.
  static std::string vendorIdentifierFor(std::string_view machineId,
                                         std::string_view bundleIdentifier);

 private:
  std::string model_ = "iPhone";
  std::string localizedModel_ = "iPhone";
  std::string machine_ = "iPhone7,2";
  std::string systemName_ = "iOS";
  std::string systemVersion_ = "8.4";
  UserInterfaceIdiom idiom_ = UserInterfaceIdiom::Phone;
  double screenWidth_ = 375;
  double screenHeight_ = 667;
  double screenScale_ = 2;
  std::string name_;
  std::optional<CarrierInfo> carrier_;
  std::string identifierForVendor_;
  bool jailbroken_ = false;
  int orientation_ = 1;
  base::DictionaryRef values_;  // immutable copy of the profile; null for the defaults
  std::filesystem::path baseFolder_;
};

}  // namespace portico::platform
