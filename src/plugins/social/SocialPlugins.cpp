#include "plugins/social/SocialPlugins.h"

#include "container/PluginRegistry.h"
#include "plugins/social/PushNotification.h"
#include "plugins/social/RPushManager.h"

namespace portico::plugins {

void registerSocialPlugins(container::PluginRegistry& registry) {
  registry.registerClass<PushNotification>("PushNotification");
  registry.registerClass<RPushManager>("RPushManager");
}

}  // namespace portico::plugins
