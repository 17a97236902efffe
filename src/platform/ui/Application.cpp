#include "platform/ui/Application.h"

#include <algorithm>

#include "platform/crypto/Random.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Keychain.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/TextMeasurer.h"
#include "platform/ui/Window.h"

namespace portico::platform {

void Application::showAlert(std::shared_ptr<AlertView> alert) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  if (!alert || std::find(alerts_.begin(), alerts_.end(), alert) != alerts_.end()) return;
  alerts_.push_back(std::move(alert));
  screensDidChange();
}

bool Application::pressAlertButton(const AlertView& alert, size_t index) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  auto it = std::find_if(alerts_.begin(), alerts_.end(),
                         [&](const std::shared_ptr<AlertView>& a) { return a.get() == &alert; });
  if (it == alerts_.end() || index >= (*it)->buttonTitles().size()) return false;
  // Held while its delegate runs: the application lets go of it first.
  std::shared_ptr<AlertView> pressed = *it;
  alerts_.erase(it);
  screensDidChange();
  if (auto clicked = pressed->delegate().clickedButtonAtIndex) {
    clicked(*pressed, static_cast<int>(index));
  }
  return true;
}

void Application::withdrawAlert(const AlertView& alert) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  auto it = std::find_if(alerts_.begin(), alerts_.end(),
                         [&](const std::shared_ptr<AlertView>& a) { return a.get() == &alert; });
  if (it == alerts_.end()) return;
  // Held until the renderer has let go of it.
  std::shared_ptr<AlertView> withdrawn = *it;
  alerts_.erase(it);
  screensDidChange();
}

bool Application::cancelAlert(const AlertView& alert) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  auto it = std::find_if(alerts_.begin(), alerts_.end(),
                         [&](const std::shared_ptr<AlertView>& a) { return a.get() == &alert; });
  if (it == alerts_.end()) return false;
  const int cancel = alert.cancelButtonIndex();
  if (cancel >= 0 && static_cast<size_t>(cancel) < alert.buttonTitles().size()) {
    return pressAlertButton(alert, static_cast<size_t>(cancel));
  }
  // Held while its delegate runs: the application lets go of it first.
  std::shared_ptr<AlertView> dismissed = *it;
  withdrawAlert(alert);
  if (auto withoutButton = dismissed->delegate().dismissedWithoutButton) {
    withoutButton(*dismissed);
  }
  return true;
}

void Application::cancelAlerts() {
  // A copy: each cancel changes the list, and its delegate may show another alert.
  std::vector<std::shared_ptr<AlertView>> shown = alerts_;
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    // An alert that an earlier cancel already took away has nothing left to dismiss.
    (void)cancelAlert(**it);
  }
}

std::shared_ptr<Window> Application::keyWindow() const {
  if (auto key = keyWindow_.lock()) return key;
  std::vector<std::shared_ptr<Window>> all = windows();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!(*it)->isHidden()) return *it;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& weak : windows_) {
    if (auto window = weak.lock()) out.push_back(std::move(window));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a->windowLevel() < b->windowLevel();
  });
  return out;
}

void Application::addWindow(const std::shared_ptr<Window>& window) {
  if (!window) return;
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [](const std::weak_ptr<Window>& w) { return w.expired(); }),
                 windows_.end());
  for (const auto& weak : windows_) {
    if (weak.lock() == window) return;
  }
  windows_.push_back(window);
}

void Application::viewsDidChange() {
  if (viewsChanged_) {
    auto handler = viewsChanged_;
    handler();
  }
}

void Application::screensDidChange() {
  if (screensChanged_) {
    auto handler = screensChanged_;
    handler();
  }
}

void Application::setAnimationsEnabled(bool enabled) {
  if (enabled == animationsEnabled_) return;
  animationsEnabled_ = enabled;
  std::erase_if(animationsWatches_, [](const auto& watch) { return watch.expired(); });
  // A copy: a watcher may begin or end watches while it is told.
  const auto watches = animationsWatches_;
  for (const auto& watch : watches) {
    if (AnimationsWatch kept = watch.lock()) (*kept)(enabled);
  }
}

Application::AnimationsWatch Application::watchAnimationsEnabled(
    std::function<void(bool enabled)> fn) {
  auto watch = std::make_shared<const std::function<void(bool)>>(std::move(fn));
  std::erase_if(animationsWatches_, [](const auto& kept) { return kept.expired(); });
  animationsWatches_.push_back(watch);
  return watch;
}

void Application::registerForRemoteNotificationTypes(int types) {
  remoteNotificationTypes_ = types;
  std::weak_ptr<Application> alive = alive_.weak();
  auto answer = [this, alive](base::Result<base::Bytes> token) {
    if (!alive.lock()) return;
    if (token.ok()) {
      if (delegate_.didRegisterForRemoteNotificationsWithDeviceToken) {
        delegate_.didRegisterForRemoteNotificationsWithDeviceToken(*token);
      }
    } else if (delegate_.didFailToRegisterForRemoteNotificationsWithError) {
      delegate_.didFailToRegisterForRemoteNotificationsWithError(token.error());
    }
  };
  if (registrar_) {
    registrar_->registerDevice(std::move(answer));
  } else {
    answer(base::Error::withDescription("PorticoRemoteNotificationErrorDomain", 3010,
                                        "remote notifications are not supported"));
  }
}

void Application::unregisterForRemoteNotifications() {
  remoteNotificationTypes_ = 0;
  if (registrar_) registrar_->unregisterDevice();
}

KeychainRemoteNotificationRegistrar::KeychainRemoteNotificationRegistrar(
    RunLoop& loop, std::shared_ptr<Keychain> keychain)
    : loop_(loop), keychain_(std::move(keychain)) {}

namespace {
constexpr size_t kDeviceTokenLength = 32;
}  // namespace

void KeychainRemoteNotificationRegistrar::registerDevice(
    std::function<void(base::Result<base::Bytes>)> done) {
  const KeychainQuery query{"com.portico.remote-notifications", "device-token", std::nullopt};
  // The token kept, when it is one; else a fresh one is added. An item that shows up between the
  // look and the write (the keyring answering meanwhile with the one made at an earlier launch)
  // is the token, so it is never deleted: the add finds it and it is read again. Only an item of
  // the wrong size is written over.
  auto kept = [&]() -> std::optional<base::Bytes> {
    std::vector<KeychainItem> items;
    if (keychain_->copyMatching(query, &items) != errSecSuccess) return std::nullopt;
    return items.front().data;
  };
  base::Result<base::Bytes> token = base::Bytes();
  std::optional<base::Bytes> found = kept();
  if (found && found->size() == kDeviceTokenLength) {
    token = std::move(*found);
  } else {
    base::Bytes fresh = crypto::randomBytes(kDeviceTokenLength);
    OSStatus written = errSecSuccess;
    if (!found) {
      written = keychain_->add(
          KeychainItem{*query.service, *query.account, "remote-notification token", fresh});
      if (written == errSecDuplicateItem) found = kept();
    }
    if (found && found->size() == kDeviceTokenLength) {
      token = std::move(*found);
    } else {
      if (found) written = keychain_->update(query, KeychainChanges{std::nullopt, fresh});
      if (written == errSecSuccess) {
        token = fresh;
      } else {
        token = base::Error::withDescription("PorticoRemoteNotificationErrorDomain", written,
                                             "the device token cannot be stored");
      }
    }
  }
  loop_.post(
      [done = std::move(done), token = std::move(token)]() mutable { done(std::move(token)); });
}

}  // namespace portico::platform
