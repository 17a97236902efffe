#pragma once

#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/ServicePlugins.h"
#include "plugins/social/SocialPlugin.h"
#include "sdk/hallo/api/HLApiFacade.h"

namespace portico::plugins {

// The page's shares to Hallo, with the actions and option keys of ParleySharing: only a text
// share keeps its callback id for Hallo's late answer (so every Hallo reply answers the last text
// share); picture, music, web page and video shares are answered with status 1 as soon as they
// are handed over. Registration needs no installed Hallo. Without an installed Hallo SDK, Hallo
// counts as not installed. Main thread only.
class HalloSharing : public social::SocialPlugin, public container::SharingPlugin {
 public:
  explicit HalloSharing(const container::PluginContext& context);

  // Page actions.
  void registerApp(base::Array& arguments, base::Dictionary& options);
  void sendTxt(base::Array& arguments, base::Dictionary& options);
  void sendPic(base::Array& arguments, base::Dictionary& options);
  void sendMusic(base::Array& arguments, base::Dictionary& options);
  void sendWebPage(base::Array& arguments, base::Dictionary& options);
  void sendVideo(base::Array& arguments, base::Dictionary& options);
  void isInstalled(base::Array& arguments, base::Dictionary& options);

  // SharingPlugin.
  std::string callbackId() const override { return callbackId_; }

 private:
  bool installed() const;
  // Hands a media share to the SDK and answers status 1 at once ("分享失败" when the SDK raises).
  void sendAndAnswer(const sdk::hallo::SendMessageToHLReq& request, const std::string& callbackId);

  std::string callbackId_;
};

}  // namespace portico::plugins
