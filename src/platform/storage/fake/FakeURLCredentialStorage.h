#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/storage/URLCredentialStorage.h"

namespace portico::platform {

// Credentials in memory, for tests. Thread-safe.
class FakeURLCredentialStorage final : public URLCredentialStorage {
 public:
  std::optional<URLCredential> defaultCredential(const URLProtectionSpace& space) override;
  bool setDefaultCredential(const URLCredential& credential,
                            const URLProtectionSpace& space) override;
  void removeCredential(const URLProtectionSpace& space) override;
  // How many times defaultCredential() was asked (to see that a search did not look here).
  int lookups() const;

 private:
  mutable std::mutex mutex_;  // guards both members
  std::map<std::string, URLCredential> credentials_;
  int lookups_ = 0;
};

}  // namespace portico::platform
