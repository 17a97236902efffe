#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/ServicePlugins.h"
#include "platform/runloop/WeakFactory.h"
#include "plugins/social/PendingCall.h"
#include "plugins/social/SocialPlugin.h"

namespace portico::plugins {

// The page's link shares to a Koko chat ("sendURLToKoko") or to Plaza ("sendURLToPlaza"), and
// whether Koko is installed. A share the SDK took (send result 0, or 7 while its preview image is
// fetched first) keeps its callback id for Koko's late answer, which answers it once (a later
// share replaces a waiting one, which then stays unanswered); every other result is answered at
// once with its error text. A share answered 7 whose message then cannot go (its preview image
// is too large for Koko, say) is answered with that send's error text instead, since Koko will
// never answer it. A waiting share is dropped when the document that made it ends. Without an
// installed Koko message SDK, Koko counts as not installed. Main thread only.
class KokoSharing : public social::SocialPlugin, public container::SharingPlugin {
 public:
  explicit KokoSharing(const container::PluginContext& context);

  // Page actions.
  void sendURLToKoko(base::Array& arguments, base::Dictionary& options);
  void sendURLToPlaza(base::Array& arguments, base::Dictionary& options);
  void isInstalled(base::Array& arguments, base::Dictionary& options);

  // SharingPlugin.
  std::string takeCallbackId() override { return waiting_.take(); }

  // The callback id of the share waiting for the late answer; empty when none waits.
  const std::string& callbackId() const { return waiting_.id(); }

  // The error text of a send result code; null for the codes that keep the id (0 and 7).
  static const char* errorTextForResult(int32_t code);

 private:
  void sendURL(base::Array& arguments, base::Dictionary& options, bool toPlaza);
  bool installed() const;
  // The deferred send of the share of `callbackId` ended with `code`.
  void deferredSendEnded(const std::string& callbackId, int32_t code);

  social::PendingCall waiting_;
  platform::WeakFactory<KokoSharing> alive_{this};  // last: goes first
};

}  // namespace portico::plugins
