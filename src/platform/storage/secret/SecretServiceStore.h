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

typedef struct _GCancellable GCancellable;
typedef struct _GMainContext GMainContext;

namespace portico::platform {

// Keychain items in the desktop's Secret Service (org.freedesktop.secrets on the session bus:
// GNOME Keyring, KWallet) through libsecret: one item per keychain item in the default collection,
// with the attributes "application" (the bundle identifier), "service" and "account" under the
// schema "com.portico.Keychain", the item's label as its label and its data as the secret. The
// service counts as available only when its default collection exists and is unlocked: nothing
// is ever unlocked here, so the user is never prompted.
//
// libsecret's calls block, so they all run on a worker thread of this object, with a GLib context
// of its own (its own service object; the process's session-bus connection). The worker also
// watches the service's name on the session bus and its Service interface's signals (a collection
// created, changed or unlocked), and tells the listener. The main loop never runs a nested loop or
// a D-Bus call itself. When this object is destroyed, the work posted so far is done first; what
// is not done within `limit` is given up (the calls in flight are cancelled and fail). Thread-safe.
class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::string application,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~SecretServiceStore() override;

  void start(Listener listener) override;
  void post(std::function<void()> job) override;
  std::optional<std::vector<KeychainItem>> loadAll() override;
  bool store(const KeychainItem& item) override;
  bool remove(const std::string& service, const std::string& account) override;

 private:
  struct Connection;
  void work();

  const std::string application_;
  const std::chrono::milliseconds limit_;
  GCancellable* const cancellable_;
  GMainContext* const context_;
  std::unique_ptr<Connection> connection_;  // worker only
  Listener listener_;                       // set before the worker looks; worker only then
  bool watching_ = false;                   // the name watch is alive (worker only)
  std::mutex mutex_;                        // guards jobs_, stopping_ and finished_
  std::condition_variable done_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread worker_;
};

}  // namespace portico::platform
