/*
 * Keeps the push registration in one property list and mirrors it in fields. The constructor reads
 * the file, converts an older layout and accepts the result only for the same application key;
 * otherwise it starts with a dictionary holding just that key. Getters answer from the fields,
 * while setters update the fields and infoDictionary_ and then have synchronize() write the whole
 * dictionary. A separate function supplies the names and the id generator for the shared device
 * id.
 */
#include "sdk/push/RPUserDefaults.h"

#include <system_error>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/UUID.h"
#include "platform/storage/DurableFolder.h"
#include "platform/storage/PropertyList.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {
namespace {

namespace fs = std::filesystem;

// These names are the file's format: after renaming one, the value saved by an earlier launch is
// no longer found.
constexpr const char* kAppKeyKey = "APP_KEY";
constexpr const char* kUploadedDeviceTokenKey = "kUploadedDeviceTokenKey";
constexpr const char* kUIDKey = "kUIDKey";
constexpr const char* kPasswordKey = "kPasswordKey";
constexpr const char* kSisHostIndexKey = "kSisHostIndexKey";
constexpr const char* kSharedUdidKey = "kSharedUdidKey";

std::optional<std::string> textOf(const base::Dictionary& dictionary, std::string_view key) {
  const base::Value* value = dictionary.find(key);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string_view> text = value->asString();
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A missing entry and one that is not a number both give 0, which is also what a fresh state
// holds, so the caller needs no separate case.
uint32_t unsignedOf(const base::Dictionary& dictionary, std::string_view key) {
  const base::Value* value = dictionary.find(key);
  if (value == nullptr || !value->isNumber()) return 0;
  return static_cast<uint32_t>(value->intValue());
}

// Creates `folder` and its missing parents with mode 0700, each on disk before anything is kept
// in it.
void makePrivateFolder(const fs::path& folder) {
  std::error_code ignored;
  (void)platform::makeFoldersDurably(folder, 0700);  // a failure fails the write that follows
  // Also narrows a folder that already existed with a wider mode. Only `folder` itself is changed
  // here, not its parents.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

}  // namespace

// The names all grow from kRPStateIdentifier, so changing it cuts the application off from the
// records and slots already stored. The domain carries the vendor prefix, the keys do not, and the
// slot prefix ends in a dot, ready for the slot number.
common::SharedUDIDVariant RPSharedUDIDVariant() {
  std::string base = std::string("RPS_UDID_") + kRPStateIdentifier;
  common::SharedUDIDVariant variant;
  variant.names.domain = std::string(kRPVendorPrefix) + "." + base;
  variant.names.slotPrefix = variant.names.domain + ".slot.";
  variant.names.key = base;
  variant.names.createdKey = base + "_createdTS";
  variant.names.slotKey = base + "_slot";
  variant.names.optOutKey = base + "_optOutTS";
  variant.names.protocolName = "RPSharedUDID";
  variant.appIdDefaultsKey = base + "_appUID";
  variant.appIdRecordKey = base + "_appUID";
  variant.optedOutDescription =
      "Application with unique id %1 is opted-out from RPSharedUDID as of %2";
  // The own slot's opt-out date decides only while the application is opted out locally.
  variant.optOutFromOwnSlotAlways = false;
  variant.newRecordCarriesOptOut = false;
  variant.generate = [] {
    return common::SharedUDID::format(platform::crypto::md5(platform::crypto::randomUUIDString()),
                                      platform::crypto::randomUInt32());
  };
  return variant;
}

RPUserDefaults::RPUserDefaults(const fs::path& libraryDirectory, std::string_view bundleIdentifier,
                               std::string appkey, std::string sharedUdid)
    : appkey_(std::move(appkey)), sharedUdid_(std::move(sharedUdid)) {
  fs::path top = libraryDirectory / kRPStateIdentifier;
  fs::path folder = top / std::string(bundleIdentifier);
  // Both levels are named separately because makePrivateFolder() resets the mode of just the
  // folder it is given.
  makePrivateFolder(top);
  makePrivateFolder(folder);
  path_ = folder / "RPUserDefaults.plist";
  // Only this object writes the file, and it has written nothing yet: what writes cut short by a
  // crash left beside it is garbage.
  (void)platform::removeInterruptedWrites(path_);

  base::DictionaryRef stored;
  // Read as mutable because the dictionary is changed in place, first by the conversion below and
  // later by the setters. An unreadable file, or one whose top level is not a dictionary, leaves
  // `stored` empty and leads to a fresh state.
  base::Result<base::Value> read =
      platform::PropertyList::readFile(path_, base::Mutability::Mutable);
  if (read.ok()) stored = read->asDictionary();
  if (stored) {
    // Must come before the key comparison: the older layout holds the application key one level
    // down, so an unconverted file would look like one without a key and be dropped.
    transFromOldUserDefaults(*stored);
    if (textOf(*stored, kAppKeyKey) != appkey_) stored.reset();
  }
  if (stored) {
    infoDictionary_ = stored;
    uploadedDeviceToken_ = textOf(*stored, kUploadedDeviceTokenKey);
    uid_ = unsignedOf(*stored, kUIDKey);
    password_ = textOf(*stored, kPasswordKey);
    sisHostIndex_ = unsignedOf(*stored, kSisHostIndexKey);
    // A stored token counts as verified only under the device id it was saved with. If the id has
    // changed, the uploaded token and the registration are still loaded, but there is no current
    // token until setCurrentDeviceToken() is called.
    if (uploadedDeviceToken_ && textOf(*stored, kSharedUdidKey) == sharedUdid_) {
      verified_ = true;
      currentDeviceToken_ = uploadedDeviceToken_;
    }
  } else {
    // Nothing is written yet; an existing file for another key stays on disk until the first save
    // replaces it.
    infoDictionary_ = base::Dictionary::make({{kAppKeyKey, base::Value(appkey_)}});
  }
}

// An entry already at the top level wins, so a second run changes nothing. When no application key
// is found in either place, the token is not moved either. The old group is removed as a whole,
// together with anything else in it.
void RPUserDefaults::transFromOldUserDefaults(base::Dictionary& dictionary) {
  if (!dictionary.contains(kAppKeyKey)) {
    base::DictionaryRef config = dictionary.get("kRPConfigKey").asDictionary();
    const base::Value* key = config ? config->find(kAppKeyKey) : nullptr;
    if (key == nullptr) return;
    dictionary.set(kAppKeyKey, *key);
    dictionary.remove("kRPConfigKey");
  }
  if (!dictionary.contains(kUploadedDeviceTokenKey)) {
    base::DictionaryRef group = dictionary.get("kDeviceTokenGroupKey").asDictionary();
    const base::Value* token = group ? group->find(kUploadedDeviceTokenKey) : nullptr;
    if (token != nullptr) {
      dictionary.set(kUploadedDeviceTokenKey, *token);
      dictionary.remove("kDeviceTokenGroupKey");
    }
  }
}

void RPUserDefaults::setOrRemoveObject(base::Dictionary& dictionary, std::string_view key,
                                       std::optional<base::Value> value) {
  if (value) {
    dictionary.set(key, std::move(*value));
  } else {
    // Property lists have no null, so an absent value is kept as an absent key, which textOf()
    // reads back as none.
    dictionary.remove(key);
  }
}

void RPUserDefaults::setCurrentDeviceToken(std::string token) {
  verified_ = true;
  currentDeviceToken_ = token;
  // The old uid and password belong to the uploaded token. With "a" uploaded, receiving "b" resets
  // them to 0 and none, while receiving "a" again keeps them; with nothing uploaded yet, they are
  // reset too.
  if (currentDeviceToken_ != uploadedDeviceToken_) setUid(0, std::nullopt);
  infoDictionary_->set(kSharedUdidKey, base::Value(sharedUdid_));
  // Needed even after setUid(), which returns without saving when the registration was already
  // clear and otherwise saves before the device id is set.
  synchronize();
}

void RPUserDefaults::setUploadedDeviceToken(std::optional<std::string> token) {
  if (token == uploadedDeviceToken_) return;
  uploadedDeviceToken_ = token;
  setOrRemoveObject(*infoDictionary_, kUploadedDeviceTokenKey,
                    token ? std::optional<base::Value>(*token) : std::nullopt);
  synchronize();
}

void RPUserDefaults::setUid(uint32_t uid, std::optional<std::string> password) {
  if (uid == uid_ && password == password_) return;
  uid_ = uid;
  password_ = std::move(password);
  infoDictionary_->set(kUIDKey, base::Value::unsignedInteger(uid_));
  setOrRemoveObject(*infoDictionary_, kPasswordKey,
                    password_ ? std::optional<base::Value>(*password_) : std::nullopt);
  synchronize();
}

void RPUserDefaults::setSisHostIndex(uint32_t index) {
  if (index == sisHostIndex_) return;
  sisHostIndex_ = index;
  infoDictionary_->set(kSisHostIndexKey, base::Value::unsignedInteger(index));
  synchronize();
}

void RPUserDefaults::synchronize() {
  // Repeated at each save, so a folder removed since launch is made again.
  makePrivateFolder(path_.parent_path());
  // A failed write keeps the state in memory; the next change writes the whole file again.
  (void)platform::PropertyList::writeFile(path_, base::Value(infoDictionary_),
                                          platform::PropertyListFormat::XML,
                                          fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace portico::sdk::push
