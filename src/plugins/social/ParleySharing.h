#pragma once

#include <string>
#include <utility>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/ServicePlugins.h"
#include "platform/runloop/WeakFactory.h"
#include "plugins/social/PendingCall.h"
#include "plugins/social/ShareMedia.h"
#include "plugins/social/SocialPlugin.h"
#include "sdk/parley/api/PYApiFacade.h"

namespace portico::plugins {

// The page's shares to Parley: text, picture, music, web page and video, to scene 0 or 1, the
// registration of a Parley application id, and whether Parley is installed. A share handed to
// the SDK keeps its callback id (the last one only; a replaced share stays unanswered); Parley's
// late answer reaches the page through the application delegate, once. Refusals are answered at
// once. Files and a web thumbnail a share names are read off the main loop first (see
// social::ShareMediaLoader), so such a share goes a little later. Without an installed Parley
// SDK, Parley counts as not installed. A share belongs to the document that asked for it: when
// that document ends, the share waits no more, and one still reading its files is not sent. Main
// thread only.
class ParleySharing : public social::SocialPlugin, public container::SharingPlugin {
 public:
  explicit ParleySharing(const container::PluginContext& context);

  // Page actions.
  void registerApp(base::Array& arguments, base::Dictionary& options);
  void sendTxt(base::Array& arguments, base::Dictionary& options);
  void sendPic(base::Array& arguments, base::Dictionary& options);
  void sendMusic(base::Array& arguments, base::Dictionary& options);
  void sendWebPage(base::Array& arguments, base::Dictionary& options);
  void sendVideo(base::Array& arguments, base::Dictionary& options);
  void isInstalled(base::Array& arguments, base::Dictionary& options);

  // SharingPlugin.
  std::string takeCallbackId() override { return waiting_.take(); }

  // The callback id of the share waiting for the late answer; empty when none waits.
  const std::string& callbackId() const { return waiting_.id(); }

 private:
  bool installed() const;
  // Hands `request` to the SDK and keeps `callbackId`; "分享失败" when the SDK raises.
  void send(const sdk::parley::api::SendMessageToPYReq& request, const std::string& callbackId);
  // Reads what `inputs` names off the main loop, puts it into the request's message and then
  // sends it as send() does.
  void sendWithMedia(sdk::parley::api::SendMessageToPYReq request, social::ShareMediaInputs inputs,
                     const std::string& callbackId);

  social::PendingCall waiting_;
  social::ShareMediaLoader media_{context()};
  platform::WeakFactory<ParleySharing> alive_{this};  // last: goes first
};

}  // namespace portico::plugins
