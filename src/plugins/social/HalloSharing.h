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
#include "sdk/hallo/api/HLApiFacade.h"

namespace portico::plugins {

// The page's shares to Hallo, with the actions and option keys of ParleySharing: only a text
// share keeps its callback id for Hallo's late answer (so the next Hallo reply answers the last
// text share, once; replies with no text share waiting answer nobody); picture, music, web page and
// video shares are answered with status 1 as soon as they are handed over, which is once the files
// they name have been read off the main loop (social::ShareMediaLoader). Registration needs no
// installed Hallo. Without an installed Hallo SDK, Hallo counts as not installed. A share belongs
// to the document that asked for it: when that document ends, a text share waits no more and a
// media share still reading its files is not sent. Main thread only.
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
  std::string takeCallbackId() override { return waiting_.take(); }

  // The callback id of the share waiting for the late answer; empty when none waits.
  const std::string& callbackId() const { return waiting_.id(); }

 private:
  bool installed() const;
  // Hands a media share to the SDK and answers status 1 at once ("分享失败" when the SDK raises).
  void sendAndAnswer(const sdk::hallo::SendMessageToHLReq& request, const std::string& callbackId);
  // Reads what `inputs` names off the main loop, puts it into the request's message and then
  // hands it over as sendAndAnswer() does.
  void sendWithMedia(sdk::hallo::SendMessageToHLReq request, social::ShareMediaInputs inputs,
                     const std::string& callbackId);

  social::PendingCall waiting_;
  social::ShareMediaLoader media_{context()};
  platform::WeakFactory<HalloSharing> alive_{this};  // last: goes first
};

}  // namespace portico::plugins
