#include "platform/storage/URLCredentialStorage.h"

#include <algorithm>

#include "platform/storage/Keychain.h"

namespace portico::platform {
namespace {

// Every credential item of the keychain carries this service name.
constexpr const char* kCredentialService = "URLCredentialStorage";

}  // namespace

std::string URLProtectionSpace::key() const {
  // The host and the protocol hold no white space and the port is a number, so the realm,
  // written last, cannot blur the parts before it.
  std::string k = isProxy ? std::string("http-proxy") : protocol;
  k += " " + host + " " + std::to_string(port);
  k += realm ? " realm " + *realm : std::string(" -");
  return k;
}

KeychainURLCredentialStorage::KeychainURLCredentialStorage(std::shared_ptr<Keychain> keychain)
    : keychain_(std::move(keychain)) {}

std::optional<URLCredential> KeychainURLCredentialStorage::defaultCredential(
    const URLProtectionSpace& space) {
  std::vector<KeychainItem> items;
  if (keychain_->copyMatching({kCredentialService, space.key(), std::nullopt}, &items) !=
          errSecSuccess ||
      items.empty()) {
    return std::nullopt;
  }
  // The item's data is the user name, a NUL, then the password.
  const base::Bytes& data = items.front().data;
  auto nul = std::find(data.begin(), data.end(), uint8_t{0});
  if (nul == data.end()) return std::nullopt;
  return URLCredential{std::string(data.begin(), nul), std::string(nul + 1, data.end())};
}

bool KeychainURLCredentialStorage::setDefaultCredential(const URLCredential& credential,
                                                        const URLProtectionSpace& space) {
  if (credential.user.find('\0') != std::string::npos) return false;
  base::Bytes data(credential.user.begin(), credential.user.end());
  data.push_back(0);
  data.insert(data.end(), credential.password.begin(), credential.password.end());
  KeychainQuery query{kCredentialService, space.key(), std::nullopt};
  OSStatus s = keychain_->update(query, KeychainChanges{credential.user + "@" + space.host, data});
  if (s == errSecItemNotFound) {
    s = keychain_->add(
        KeychainItem{kCredentialService, space.key(), credential.user + "@" + space.host, data});
  }
  return s == errSecSuccess;
}

void KeychainURLCredentialStorage::removeCredential(const URLProtectionSpace& space) {
  // Nothing to remove is not a failure.
  (void)keychain_->deleteItem({kCredentialService, space.key(), std::nullopt});
}

}  // namespace portico::platform
