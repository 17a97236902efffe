/*
 * Binds the string "KTestClass" to that plug-in class in the registry the caller passes.
 */
#include "barcode/BarcodePlugins.h"

#include "barcode/KTestClass.h"
#include "container/PluginRegistry.h"

namespace portico::barcode {

void registerBarcodePlugins(container::PluginRegistry& registry) {
  registry.registerClass<KTestClass>("KTestClass");
}

}  // namespace portico::barcode
