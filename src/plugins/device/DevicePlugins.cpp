/*
 * Fills the given registry with the device plug-in classes, each under a text key spelled exactly
 * like its C++ class. The type goes in as a template argument, so this code constructs no plug-in
 * itself. A new device plug-in needs both its include and a line in the function.
 */
#include "plugins/device/DevicePlugins.h"

#include "container/PluginRegistry.h"
#include "plugins/device/KAudioRecorder.h"
#include "plugins/device/PTAccelerometer.h"
#include "plugins/device/PTBattery.h"
#include "plugins/device/PTCamera.h"
#include "plugins/device/PTCapture.h"
#include "plugins/device/PTConnection.h"
#include "plugins/device/PTContacts.h"
#include "plugins/device/PTFile.h"
#include "plugins/device/PTFileTransfer.h"
#include "plugins/device/PTLocation.h"
#include "plugins/device/PTMotion.h"
#include "plugins/device/PTNotification.h"
#include "plugins/device/PTSound.h"
#include "plugins/device/ZFLocation.h"

namespace portico::plugins {

void registerDevicePlugins(container::PluginRegistry& registry) {
  // The key is a plain string that the compiler does not compare with the type, so renaming a
  // class leaves its key unchanged.
  registry.registerClass<PTConnection>("PTConnection");
  registry.registerClass<PTNotification>("PTNotification");
  registry.registerClass<PTFile>("PTFile");
  registry.registerClass<PTFileTransfer>("PTFileTransfer");
  registry.registerClass<PTAccelerometer>("PTAccelerometer");
  registry.registerClass<PTBattery>("PTBattery");
  registry.registerClass<PTMotion>("PTMotion");
  registry.registerClass<PTContacts>("PTContacts");
  registry.registerClass<PTCamera>("PTCamera");
  registry.registerClass<PTCapture>("PTCapture");
  registry.registerClass<PTLocation>("PTLocation");
  registry.registerClass<ZFLocation>("ZFLocation");
  registry.registerClass<PTSound>("PTSound");
  registry.registerClass<KAudioRecorder>("KAudioRecorder");
}

}  // namespace portico::plugins
