#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/storage/Keychain.h"

namespace portico::platform {

// Keychain items in the desktop's Secret Service (org.freedesktop.secrets on the session bus:
// GNOME Keyring, KWallet) through libsecret: one item per keychain item in the default collection,
// with the attributes "application" (the bundle identifier), "service" and "account" under the
// schema "com.portico.Keychain", the item's label as its label and its data as the secret. The
// service counts as available only when its default collection exists and is unlocked: nothing
// is ever unlocked here, so the user is never prompted.
//
// libsecret's calls block, so a worker thread of this object owns them all (its own connection to
// the bus, its own GLib context): the calling thread hands a call over and waits for its answer,
// at most `limit` (unanswered calls count as the service being unavailable). The main loop never
// runs a nested loop or a D-Bus call itself. Thread-safe.
class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string application,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~SecretServiceStore() override;

  std::optional<std::vector<KeychainItem>> loadAll() override;
  bool store(const KeychainItem& item) override;
  bool remove(const std::string& service, const std::string& account) override;

 private:
  struct Connection;
  // Runs `job` on the worker and waits for it; false when the worker did not answer in time.
  bool run(std::function<void(Connection&)> job);
  void work();

  const std::string application_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void(Connection&)>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace portico::platform
