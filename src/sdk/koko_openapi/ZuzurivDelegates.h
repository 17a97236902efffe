#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"

namespace portico::platform {
class ViewController;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class APIResponse;
class ZuzurivApiReq;
class ZuzurivApiResp;

using APIResponseRef = std::shared_ptr<APIResponse>;

// What the SDK tells about a login. Members are optional: an empty one is an operation the
// delegate does not take. Delegates are not owned: the SDK holds them as weak pointers.
struct ZuzurivLoginDelegate {
  std::function<void()> zuzurivDidLogin;
  // `cancelled`: the user cancelled (true), or the login failed (false).
  std::function<void(bool cancelled)> zuzurivDidNotLogin;
  std::function<void()> zuzurivDidNotNetWork;
  // The permissions to ask for instead of `permissions`; none keeps them.
  std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>& permissions,
                                                        const base::DictionaryRef& extraParams)>
      getAuthorizedPermissions;
  // The statistics action to report on success (the SDK clears it when the login does not go
  // through the Koko application).
  std::function<void(const std::optional<std::string>& action)> setReportAction;
};

// Requests Koko or Plaza sends this application through content URLs. Optional members.
struct ZuzurivApiInterfaceDelegate {
  // True: the application takes the request (and may answer later); false: the SDK answers at
  // once with nRetCode -1.
  std::function<bool(const std::shared_ptr<ZuzurivApiReq>& request)> onZuzurivReq;
  std::function<void(const std::shared_ptr<ZuzurivApiResp>& response)> onZuzurivResp;
};

// The application's session delegate: the login and content-URL operations and the answers of
// the Open API operations and of Plaza's commands. Optional members.
struct ZuzurivSessionDelegate : ZuzurivLoginDelegate, ZuzurivApiInterfaceDelegate {
  using ResponseHandler = std::function<void(const APIResponseRef& response)>;

  std::function<void()> zuzurivDidLogout;
  std::function<bool(const std::optional<std::string>& scope,
                     const std::vector<std::string>& permissions)>
      zuzurivNeedPerformIncrAuth;
  std::function<bool(const std::optional<std::string>& scope)> zuzurivNeedPerformReAuth;
  std::function<void()> zuzurivDidUpdate;
  // `reason`: 2 cancelled, 1 failed, 3 no network.
  std::function<void(int32_t reason)> zuzurivFailedUpdate;
  // The SDK's web windows ask about rotation.
  std::function<bool(int orientation)> zuzurivWebViewShouldAutorotateToInterfaceOrientation;
  std::function<unsigned()> zuzurivWebViewSupportedInterfaceOrientationsWithWebkit;
  std::function<bool()> zuzurivWebViewShouldAutorotateWithWebkit;
  ResponseHandler getUserInfoResponse;
  ResponseHandler getListAlbumResponse;
  ResponseHandler getListPhotoResponse;
  ResponseHandler checkPageFansResponse;
  ResponseHandler addShareResponse;
  ResponseHandler addAlbumResponse;
  ResponseHandler uploadPicResponse;
  ResponseHandler addOneBlogResponse;
  ResponseHandler addTopicResponse;
  ResponseHandler setUserHeadpicResponse;
  ResponseHandler getVipInfoResponse;
  ResponseHandler getVipRichInfoResponse;
  ResponseHandler matchNickTipsResponse;
  ResponseHandler getIntimateFriendsResponse;
  ResponseHandler sendStoryResponse;
  // Any answer without an operation of its own, with the name of its command.
  std::function<void(const APIResponseRef& response, const std::string& message)>
      responseDidReceived;
  // The head-image screen shown as `controller` (null when it had its own window) closes.
  std::function<void(const std::shared_ptr<platform::ViewController>& controller)>
      zuzurivOAuthDoCloseViewController;
  std::function<void(int64_t bytesWritten, int64_t totalBytesWritten,
                     int64_t totalBytesExpectedToWrite, const base::Value& userData)>
      didSendBodyData;

  // The per-command operation of `command` ("GetVipInfo" → getVipInfoResponse), among the fifteen
  // commands that have one; null for any other command. The table is fixed: a command name from
  // another application never picks an operation outside it.
  const ResponseHandler* responseHandlerForCommand(std::string_view command) const {
    struct Entry {
      std::string_view command;
      ResponseHandler ZuzurivSessionDelegate::*handler;
    };
    static constexpr Entry kTable[] = {
        {"GetUserInfo", &ZuzurivSessionDelegate::getUserInfoResponse},
        {"GetListAlbum", &ZuzurivSessionDelegate::getListAlbumResponse},
        {"GetListPhoto", &ZuzurivSessionDelegate::getListPhotoResponse},
        {"CheckPageFans", &ZuzurivSessionDelegate::checkPageFansResponse},
        {"AddShare", &ZuzurivSessionDelegate::addShareResponse},
        {"AddAlbum", &ZuzurivSessionDelegate::addAlbumResponse},
        {"UploadPic", &ZuzurivSessionDelegate::uploadPicResponse},
        {"AddOneBlog", &ZuzurivSessionDelegate::addOneBlogResponse},
        {"AddTopic", &ZuzurivSessionDelegate::addTopicResponse},
        {"SetUserHeadpic", &ZuzurivSessionDelegate::setUserHeadpicResponse},
        {"GetVipInfo", &ZuzurivSessionDelegate::getVipInfoResponse},
        {"GetVipRichInfo", &ZuzurivSessionDelegate::getVipRichInfoResponse},
        {"MatchNickTips", &ZuzurivSessionDelegate::matchNickTipsResponse},
        {"GetIntimateFriends", &ZuzurivSessionDelegate::getIntimateFriendsResponse},
        {"SendStory", &ZuzurivSessionDelegate::sendStoryResponse},
    };
    for (const Entry& e : kTable) {
      if (e.command == command) return &(this->*e.handler);
    }
    return nullptr;
  }
};

}  // namespace portico::sdk::koko_openapi
