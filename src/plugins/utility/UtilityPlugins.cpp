/*
 * Binds nine service names to their plug-in classes in the registry the caller supplies, keeping
 * no state of its own.
 */
#include "plugins/utility/UtilityPlugins.h"

#include "container/PluginRegistry.h"
#include "plugins/utility/CommonFunctions.h"
#include "plugins/utility/DESManager.h"
#include "plugins/utility/HttpTransferManager.h"
#include "plugins/utility/KNetworkManager.h"
#include "plugins/utility/MessageManager.h"
#include "plugins/utility/PelkMyBarCodePlugin.h"
#include "plugins/utility/ShakeDetect.h"
#include "plugins/utility/WifiManager.h"
#include "plugins/utility/ZarnStorageManager.h"

namespace portico::plugins {

void registerUtilityPlugins(container::PluginRegistry& registry) {
  // The text is the registered name and does not follow the C++ type: after renaming a class, keep
  // its text unchanged or lookups by the old name no longer match. A new utility plug-in needs its
  // own line here.
  registry.registerClass<DESManager>("DESManager");
  registry.registerClass<CommonFunctions>("CommonFunctions");
  registry.registerClass<ZarnStorageManager>("ZarnStorageManager");
  registry.registerClass<KNetworkManager>("KNetworkManager");
  registry.registerClass<HttpTransferManager>("HttpTransferManager");
  registry.registerClass<MessageManager>("MessageManager");
  registry.registerClass<ShakeDetect>("ShakeDetect");
  registry.registerClass<WifiManager>("WifiManager");
  registry.registerClass<PelkMyBarCodePlugin>("PelkMyBarCodePlugin");
}

}  // namespace portico::plugins
