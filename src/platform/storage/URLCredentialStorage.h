#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace portico::platform {

class Keychain;

// Where a credential applies: a server (host, port, protocol = the URL scheme, realm) or an HTTP
// proxy (host, port, realm). Port 0 stands for a URL without a port.
struct URLProtectionSpace {
  std::string host;
  int32_t port = 0;
  std::string protocol;  // "http", "https"; ignored for a proxy
  std::optional<std::string> realm;
  bool isProxy = false;

  // One text that names the space exactly (the key the stores use).
  std::string key() const;
};

// A user name and password kept permanently.
struct URLCredential {
  std::string user;
  std::string password;
};

// Credentials that outlive the process: one default credential per protection space. Thread-safe.
class URLCredentialStorage {
 public:
  virtual ~URLCredentialStorage() = default;
  // The default credential of `space`; empty when none is stored (or the store cannot be read).
  virtual std::optional<URLCredential> defaultCredential(const URLProtectionSpace& space) = 0;
  // Makes `credential` the default one of `space`, replacing the one before. False when it could
  // not be stored.
  virtual bool setDefaultCredential(const URLCredential& credential,
                                    const URLProtectionSpace& space) = 0;
  // Forgets the default credential of `space`, if there is one.
  virtual void removeCredential(const URLProtectionSpace& space) = 0;
};

// The Linux store: one generic-password item per protection space in the platform Keychain (the
// sandbox's 0600 keychain file), so a new store on the same home finds what an earlier one saved.
class KeychainURLCredentialStorage final : public URLCredentialStorage {
 public:
  explicit KeychainURLCredentialStorage(std::shared_ptr<Keychain> keychain);
  std::optional<URLCredential> defaultCredential(const URLProtectionSpace& space) override;
  bool setDefaultCredential(const URLCredential& credential,
                            const URLProtectionSpace& space) override;
  void removeCredential(const URLProtectionSpace& space) override;

 private:
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace portico::platform
