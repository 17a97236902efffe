#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/parley/api/PYApiFacade.h"

namespace portico::platform {
class Bundle;
class Clock;
class DeviceProfile;
class NotificationCenter;
class PasteboardServer;
}  // namespace portico::platform

namespace portico::sdk::stats {
class TallyHelperFacade;
}

namespace portico::sdk::parley {

class ParleyApiUtil;
class PYApiRegister;
class TallyHook;

// What the Parley SDK uses of the platform and of the statistics SDK.
struct ParleyServices {
  std::shared_ptr<platform::PasteboardServer> pasteboards;
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  // The statistics SDK the registration starts; may be null.
  std::shared_ptr<stats::TallyHelperFacade> tally;
};

// The Parley SDK: what the system keeps process-wide for it (the registered application id, the
// statistics hook, the registration) in one object the application makes. Main thread only.
class PYApi : public PYApiFacade {
 public:
  explicit PYApi(ParleyServices services);
  ~PYApi() override;
  PYApi(const PYApi&) = delete;
  PYApi& operator=(const PYApi&) = delete;

  // Registers `appId` (kept as the registered id) with Parley; see PYApiRegister.
  bool registerApp(std::string_view appId) override;
  bool registerApp(std::string_view appId, const std::optional<std::string>& description);
  // TODO: Parley's replies (records and reply URLs) are not read yet; answers false.
  bool handleOpenURL(std::string_view url, const PYApiDelegate& delegate) override;

  // The id of the last registration; empty before one.
  const std::optional<std::string>& registeredAppId() const { return appId_; }
  const ParleyApiUtil& util() const { return *util_; }
  TallyHook& tallyHook() { return *hook_; }

 private:
  ParleyServices services_;
  std::unique_ptr<ParleyApiUtil> util_;
  std::unique_ptr<TallyHook> hook_;
  std::unique_ptr<PYApiRegister> register_;
  std::optional<std::string> appId_;
};

}  // namespace portico::sdk::parley
