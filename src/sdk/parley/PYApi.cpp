#include "sdk/parley/PYApi.h"

#include "platform/device/DeviceProfile.h"
#include "sdk/parley/PYApiRegister.h"
#include "sdk/parley/ParleyApiUtil.h"
#include "sdk/parley/TallyHook.h"

namespace portico::sdk::parley {

PYApi::PYApi(ParleyServices services)
    : services_(std::move(services)),
      util_(std::make_unique<ParleyApiUtil>(*services_.deviceProfile)),
      hook_(std::make_unique<TallyHook>(services_.tally)),
      register_(std::make_unique<PYApiRegister>(
          PYApiRegister::Services{services_.pasteboards, services_.bundle,
                                  services_.notificationCenter, services_.clock},
          *util_, *hook_)) {}

PYApi::~PYApi() = default;

bool PYApi::registerApp(std::string_view appId) { return registerApp(appId, std::nullopt); }

bool PYApi::registerApp(std::string_view appId, const std::optional<std::string>& description) {
  if (appId.empty()) return false;
  appId_ = std::string(appId);
  return register_->registerApp(appId_, description);
}

bool PYApi::handleOpenURL(std::string_view, const PYApiDelegate&) { return false; }

}  // namespace portico::sdk::parley
