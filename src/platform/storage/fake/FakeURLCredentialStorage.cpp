/*
 * Keeps credentials in a map keyed by the text of the space's key(), so two spaces with the same
 * key share one entry; the one mutex covers map and counter.
 */
#include "platform/storage/fake/FakeURLCredentialStorage.h"

namespace portico::platform {

std::optional<URLCredential> FakeURLCredentialStorage::defaultCredential(
    const URLProtectionSpace& space) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the search, so a miss counts like a hit.
  ++lookups_;
  auto it = credentials_.find(space.key());
  if (it == credentials_.end()) return std::nullopt;
  return it->second;
}

bool FakeURLCredentialStorage::setDefaultCredential(const URLCredential& credential,
                                                    const URLProtectionSpace& space) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_[space.key()] = credential;
  return true;
}

void FakeURLCredentialStorage::removeCredential(const URLProtectionSpace& space) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_.erase(space.key());
}

int FakeURLCredentialStorage::lookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookups_;
}

}  // namespace portico::platform
