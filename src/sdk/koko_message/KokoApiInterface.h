#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/api/KokoApiInterfaceFacade.h"

namespace portico::sdk::koko_message {

class KokoApiContext;

// The application's face of the Koko message SDK: checks a request, wraps its content in a
// message of the right type, hands it to KokoApi, reports shares to Koko's statistics service,
// and turns URLs from Koko into requests and responses for the delegate. Main thread only.
class KokoApiInterface : public KokoApiInterfaceFacade {
 public:
  explicit KokoApiInterface(std::shared_ptr<KokoApiContext> context);
  // The SDK over a context of its own made with `services` and `settings`.
  static std::shared_ptr<KokoApiInterface> create(KokoMessageServices services,
                                                  KokoMessageSettings settings);
  ~KokoApiInterface() override;

  int32_t sendReq(const std::shared_ptr<KokoBaseReq>& request) override;
  int32_t SendReqToPlaza(const std::shared_ptr<KokoBaseReq>& request) override;
  int32_t SendReqToKokoGroupTribe(const std::shared_ptr<KokoBaseReq>& request) override;
  int32_t sendReqReportingDeferred(const std::shared_ptr<KokoBaseReq>& request, bool toPlaza,
                                   DeferredSendResult whenSent) override;
  int32_t sendResp(const std::shared_ptr<KokoBaseResp>& response) override;
  bool handleOpenURL(std::string_view url, const KokoApiInterfaceDelegate& delegate) override;
  bool isKokoInstalled() override;
  bool isKokoSupportApi() override;
  bool openKoko() override;
  std::string getKokoInstallUrl() override;
  void getKokoUinOnlineStatues(std::vector<std::string> uins,
                               std::weak_ptr<KokoApiInterfaceDelegate> delegate) override;

  // Reports a share's outcome: codes 3-6, 10000 and 10001 as failures, 0 as success, others not.
  void reportSDKCheck(int32_t code, const std::string& cmd, bool isPlaza);

  KokoApiContext& context() { return *context_; }

 private:
  int32_t share(const std::shared_ptr<KokoBaseReq>& request, uint64_t messageType, bool plaza,
                DeferredSendResult whenSent = {});
  std::shared_ptr<KokoApiContext> context_;
};

}  // namespace portico::sdk::koko_message
