#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "platform/notification/NotificationCenter.h"

namespace portico::platform {
class Bundle;
class Clock;
class Pasteboard;
class PasteboardServer;
}  // namespace portico::platform

namespace portico::sdk::parley {

class ParleyApiUtil;
class TallyHook;

// Registers the application with Parley: an entry describing it (id, bundle identifier, name,
// icon, launch times, description) in the persistent pasteboard "parley_register" that the Parley
// application reads, and the start of the statistics with a background subscription. Main thread
// only.
class PYApiRegister {
 public:
  struct Services {
    std::shared_ptr<platform::PasteboardServer> pasteboards;
    std::shared_ptr<platform::Bundle> bundle;
    std::shared_ptr<platform::NotificationCenter> notificationCenter;
    std::shared_ptr<platform::Clock> clock;
  };

  PYApiRegister(Services services, const ParleyApiUtil& util, TallyHook& hook);
  PYApiRegister(const PYApiRegister&) = delete;
  PYApiRegister& operator=(const PYApiRegister&) = delete;

  // Starts the statistics for `appId`, and subscribes to the background notification once (a
  // subscription per registration would report one background move as many events).
  void startTally(const std::optional<std::string>& appId);
  // The background notification: the statistics event.
  void DidEnterBackground();

  static constexpr const char* getRegisterPasteboardName() { return "parley_register"; }
  // The pasteboard's "content" as a dictionary; null when absent, unreadable or of another kind.
  static base::DictionaryRef getRegisterDictionary(platform::Pasteboard& pasteboard);
  // The path of the application's icon file.
  std::optional<std::string> getIconString() const;
  // A new entry for `appId`, keeping only "firstLaunchTime" of `old`.
  base::DictionaryRef buildAppDictionary(const std::string& appId,
                                         const base::DictionaryRef& old) const;
  // Registers `appId` with `description` (kept when it has 1 to 1024 characters). False for an
  // empty id, a pasteboard that cannot be had, or content that cannot be written.
  bool registerApp(const std::optional<std::string>& appId,
                   const std::optional<std::string>& description = std::nullopt);

 private:
  Services services_;
  const ParleyApiUtil& util_;
  TallyHook& hook_;
  platform::ObserverToken background_;
};

}  // namespace portico::sdk::parley
