/*
 * Binds eight plug-in types to the texts the registry knows them by. Each type is a template
 * argument, so its full header is included here, while SocialPlugins.h gets by with a forward
 * declaration.
 */
#include "plugins/social/SocialPlugins.h"

#include "container/PluginRegistry.h"
#include "plugins/social/HalloSharing.h"
#include "plugins/social/KokoSharing.h"
#include "plugins/social/LumoOpAccount.h"
#include "plugins/social/ParleyAccount.h"
#include "plugins/social/ParleyPay.h"
#include "plugins/social/ParleySharing.h"
#include "plugins/social/PushNotification.h"
#include "plugins/social/RPushManager.h"

namespace portico::plugins {

void registerSocialPlugins(container::PluginRegistry& registry) {
  // The text is independent of the C++ name: renaming a class leaves its registered name as it
  // was.
  registry.registerClass<PushNotification>("PushNotification");
  registry.registerClass<RPushManager>("RPushManager");
  registry.registerClass<ParleySharing>("ParleySharing");
  registry.registerClass<HalloSharing>("HalloSharing");
  registry.registerClass<KokoSharing>("KokoSharing");
  registry.registerClass<ParleyPay>("ParleyPay");
  registry.registerClass<LumoOpAccount>("LumoOpAccount");
  registry.registerClass<ParleyAccount>("ParleyAccount");
}

}  // namespace portico::plugins
