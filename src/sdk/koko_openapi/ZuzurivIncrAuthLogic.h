#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sdk/koko_openapi/ZuzurivDelegates.h"

namespace portico::sdk::koko_openapi {

class ZZDataReport;
class ZuzurivOAuth;

// The login delegate of an incremental or re-authorization: its login's outcome becomes an update
// of the session (zuzurivDidUpdate, or zuzurivFailedUpdate with 2 cancelled, 1 failed, 3 no
// network), and a success done by the Koko application is reported under `reportAction`. Held by
// shared_ptr (its operations refer to itself); main thread only.
class ZuzurivIncrAuthLogic : public ZuzurivLoginDelegate {
 public:
  ZuzurivIncrAuthLogic(ZZDataReport& report, std::weak_ptr<ZuzurivOAuth> zuzurivOAuth);
  ZuzurivIncrAuthLogic(const ZuzurivIncrAuthLogic&) = delete;
  ZuzurivIncrAuthLogic& operator=(const ZuzurivIncrAuthLogic&) = delete;

  const std::optional<std::string>& reportAction() const { return reportAction_; }
  std::shared_ptr<ZuzurivOAuth> zuzurivOAuth() const { return zuzurivOAuth_.lock(); }

 private:
  ZZDataReport& report_;  // outlives the logic
  std::weak_ptr<ZuzurivOAuth> zuzurivOAuth_;
  std::optional<std::string> reportAction_;
};

}  // namespace portico::sdk::koko_openapi
