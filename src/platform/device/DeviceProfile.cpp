/*
 * Builds the device description by laying a property list over built-in defaults. load() reads and
 * decodes the file and passes the dictionary to fromDictionary(), which starts from a default
 * profile and overwrites just the fields whose keys hold usable values. load() then checks the
 * finished profile and refuses it for numbers out of range or unusable sample files, which
 * fromDictionary() alone lets pass. The dictionary is kept as well, so keys without a field of
 * their own stay reachable through value() and pathValue().
 */
#include "platform/device/DeviceProfile.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/FileStream.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/UUID.h"
#include "platform/device/SampleFiles.h"
#include "platform/storage/PropertyList.h"

namespace portico::platform {
namespace {

// A number key of the profile and the values it may take.
struct NumberKey {
  const char* key;
  double lowest;  // excluded when `aboveLowest`
  double highest;
  // Makes the lower bound itself invalid: 0 is refused as a screenScale but accepted as a
  // locationAuthorization.
  bool aboveLowest;
  // Refuses fractions, such as an orientation of 2.5.
  bool whole;
};

// The order decides which key a refusal names when several are bad, because checkProfile() stops
// at the first.
constexpr NumberKey kNumberKeys[] = {
    {"screenWidth", 0, 10000, true, false},       {"screenHeight", 0, 10000, true, false},
    {"screenScale", 0, 10, true, false},          {"orientation", 1, 6, false, true},
    {"locationAuthorization", 0, 4, false, true},
};

// The keys naming files that are read whole (samples, the microphone's sound).
constexpr const char* kFileKeys[] = {"accelerometerSamples", "locationSource", "headingSource",
                                     "microphone"};

base::Error refusal(std::string_view key, std::string_view problem) {
  return base::Error::withDescription(kDeviceProfileErrorDomain, 1,
                                      std::string(key) + ": " + std::string(problem));
}

// Refuses numbers out of their key's range and files that cannot be sample files. Values of
// another type are left to the keys' readers, which keep the defaults for them.
base::Status checkProfile(const DeviceProfile& device) {
  for (const NumberKey& number : kNumberKeys) {
    const base::Value* v = device.value(number.key);
    if (v == nullptr || v->isBool() || !(v->isInteger() || v->isReal())) continue;
    double value = v->doubleValue();
    // The comparisons are negated so that NaN, which fails every comparison, counts as out of
    // range. A screenScale of 40 passes the lower bound, fails 40 <= 10 and is reported as out of
    // range (above 0 to 10).
    bool below = number.aboveLowest ? !(value > number.lowest) : !(value >= number.lowest);
    if (below || !(value <= number.highest) || (number.whole && value != std::floor(value))) {
      return refusal(number.key, sampleNumberText(value) + " is out of range (" +
                                     (number.aboveLowest ? "above " : "") +
                                     sampleNumberText(number.lowest) + " to " +
                                     sampleNumberText(number.highest) + ")");
    }
  }
  for (const char* key : kFileKeys) {
    // pathValue() has already resolved relative names against the base folder, so the file checked
    // is the one a later pathValue() call names.
    if (std::optional<std::filesystem::path> file = device.pathValue(key)) {
      base::Status usable = checkSampleFile(*file, kDeviceProfileErrorDomain);
      if (!usable.ok()) return refusal(key, usable.error().localizedDescription());
    }
  }
  return {};
}

// The machine id, trimmed; empty when the system has none.
std::string readMachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    InputFileStream in(path);
    std::string id;
    // A first line shorter than 16 characters, such as that of an empty file, does not count as an
    // id, and the loop goes on to the second path.
    if (std::getline(in, id) && id.size() >= 16) return id;
  }
  return {};
}

// Leaves `field` alone unless the key holds text, which is how the defaults survive. An empty text
// is still text and replaces the default.
void takeText(const base::Dictionary& profile, std::string_view key, std::string& field) {
  if (const base::Value* v = profile.find(key)) {
    if (auto text = v->asString()) field = *text;
  }
}

void takeNumber(const base::Dictionary& profile, std::string_view key, double& field) {
  if (const base::Value* v = profile.find(key)) {
    // Screen sizes and scales are positive; anything else keeps the default.
    if ((v->isInteger() || v->isReal()) && v->doubleValue() > 0) field = v->doubleValue();
  }
}

// Tells an absent key (no value) from an empty text, a difference the carrier fields keep.
std::optional<std::string> optionalText(const base::Dictionary& dict, std::string_view key) {
  if (const base::Value* v = dict.find(key)) {
    if (auto text = v->asString()) return std::string(*text);
  }
  return std::nullopt;
}

}  // namespace

DeviceProfile::DeviceProfile(std::string_view bundleIdentifier) : name_(hostName()) {
  std::string machineId = readMachineId();
  identifierForVendor_ = machineId.empty() ? crypto::randomUUIDString()
                                           : vendorIdentifierFor(machineId, bundleIdentifier);
}

base::Result<std::shared_ptr<DeviceProfile>> DeviceProfile::load(
    const std::filesystem::path& path, std::string_view bundleIdentifier) {
  struct stat st {};
  // Only ENOENT means a missing file, which includes a link whose target is gone. Any other
  // failure, such as a folder that may not be searched, goes on to readSampleFile(), so that it is
  // not mistaken for a default device.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return std::make_shared<DeviceProfile>(bundleIdentifier);
  }
  // Read like the files it names: through one descriptor opened without waiting and checked to
  // be a regular file, so a pipe, a device or a folder is refused with its own reason.
  base::Result<std::string> content = readSampleFile(path, kDeviceProfileErrorDomain);
  if (!content.ok()) return content.error();
  auto read = PropertyList::read(
      std::span(reinterpret_cast<const uint8_t*>(content->data()), content->size()));
  if (!read.ok()) return read.error();
  base::DictionaryRef dict = read->asDictionary();
  if (!dict) {
    return base::Error::withDescription(kCocoaErrorDomain, kPropertyListReadCorruptError,
                                        "The device profile is not a dictionary.");
  }
  std::error_code ec;
  // Made absolute so that relative paths in the profile keep their meaning if the working folder
  // changes later. If that fails, the path is used as given.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::shared_ptr<DeviceProfile> device =
      fromDictionary(*dict, bundleIdentifier, (ec ? path : absolute).parent_path());
  // Must follow fromDictionary(): the check reads through value() and pathValue(), which need the
  // stored dictionary and base folder. On refusal the profile just built is dropped.
  PORTICO_TRY(checkProfile(*device));
  return device;
}

std::shared_ptr<DeviceProfile> DeviceProfile::fromDictionary(const base::Dictionary& profile,
                                                             std::string_view bundleIdentifier,
                                                             std::filesystem::path baseFolder) {
  // Starts as a complete default device, so every key skipped below already has its value.
  auto device = std::make_shared<DeviceProfile>(bundleIdentifier);
  // A copy of its own keeps value() unaffected by later changes to the caller's dictionary.
  device->values_ = profile.copy(base::Mutability::Immutable);
  device->baseFolder_ = std::move(baseFolder);
  takeText(profile, "model", device->model_);
  takeText(profile, "localizedModel", device->localizedModel_);
  takeText(profile, "machine", device->machine_);
  takeText(profile, "systemName", device->systemName_);
  takeText(profile, "systemVersion", device->systemVersion_);
  takeText(profile, "name", device->name_);
  // The match is exact: "Pad" or any other text keeps the default idiom.
  if (auto idiom = optionalText(profile, "userInterfaceIdiom")) {
    if (*idiom == "pad") device->idiom_ = UserInterfaceIdiom::Pad;
    if (*idiom == "phone") device->idiom_ = UserInterfaceIdiom::Phone;
  }
  takeNumber(profile, "screenWidth", device->screenWidth_);
  takeNumber(profile, "screenHeight", device->screenHeight_);
  takeNumber(profile, "screenScale", device->screenScale_);
  // The text is parsed and written out again, so the stored identifier has formatUUID()'s form
  // however the profile spells it.
  if (auto id = optionalText(profile, "identifierForVendor")) {
    // Like every other key, a value of the wrong form keeps the default.
    if (auto bytes = crypto::parseUUID(*id))
      device->identifierForVendor_ = crypto::formatUUID(*bytes);
  }
  if (const base::Value* orientation = profile.find("orientation");
      orientation && (orientation->isInteger() || orientation->isReal())) {
    // The range is tested here too because fromDictionary() can be called without load()'s check;
    // a 7 then keeps the default 1.
    int64_t value = orientation->intValue();
    if (value >= 1 && value <= 6) device->orientation_ = static_cast<int>(value);
  }
  if (const base::Value* jailbroken = profile.find("jailbroken");
      jailbroken && jailbroken->isBool()) {
    device->jailbroken_ = jailbroken->boolValue();
  }
  if (const base::Value* carrier = profile.find("carrier")) {
    // Even an empty dictionary sets carrier_, with four absent fields. That differs from having no
    // "carrier" key, where carrier() itself is empty.
    if (base::DictionaryRef dict = carrier->asDictionary()) {
      device->carrier_ = CarrierInfo{
          optionalText(*dict, "carrierName"), optionalText(*dict, "mobileCountryCode"),
          optionalText(*dict, "mobileNetworkCode"), optionalText(*dict, "isoCountryCode")};
    }
  }
  return device;
}

const base::Value* DeviceProfile::value(std::string_view key) const {
  return values_ ? values_->find(key) : nullptr;
}

std::optional<std::filesystem::path> DeviceProfile::pathValue(std::string_view key) const {
  const base::Value* v = value(key);
  std::optional<std::string_view> text = v ? v->asString() : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  std::filesystem::path path(*text);
  if (path.is_absolute()) return path;
  // With the base folder /etc/app, "gps.txt" becomes /etc/app/gps.txt. An empty base folder leaves
  // the path relative to the working folder.
  return baseFolder_ / path;
}

std::string DeviceProfile::realMachineName() {
  struct utsname names;
  if (::uname(&names) != 0) return {};
  return names.machine;
}

std::string DeviceProfile::hostName() {
  char buffer[256] = {};
  // A host name that is cut off may come without a terminator. Passing one byte less than the
  // zeroed buffer holds keeps the last byte zero.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

std::string DeviceProfile::vendorIdentifierFor(std::string_view machineId,
                                               std::string_view bundleIdentifier) {
  std::string_view vendor = bundleIdentifier;
  // "com.example.player" and "com.example.editor" both give "com.example" and so share one
  // identifier. A bundle identifier without a dot is used whole.
  if (size_t dot = vendor.rfind('.'); dot != std::string_view::npos) vendor = vendor.substr(0, dot);
  // Keyed by the machine id, so the result says nothing about the id itself (the scheme systemd
  // recommends for application-specific machine ids).
  base::Bytes digest = crypto::hmacSha256(base::Bytes(machineId.begin(), machineId.end()),
                                          base::Bytes(vendor.begin(), vendor.end()));
  crypto::UUIDBytes bytes;
  // A UUID holds 16 bytes, so the first half of the 32-byte digest is used.
  std::copy(digest.begin(), digest.begin() + 16, bytes.begin());
  // These two lines set the version (4) and variant bits that mark a well-formed UUID and keep the
  // remaining bits of the digest: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  // Changing the derivation would change the identifier on every machine.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return crypto::formatUUID(bytes);
}

}  // namespace portico::platform
