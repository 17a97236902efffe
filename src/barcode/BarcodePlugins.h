#pragma once

namespace portico::container {
class PluginRegistry;
}

namespace portico::barcode {

// Registers the barcode reader's page plug-in ("KTestClass"). Main thread.
void registerBarcodePlugins(container::PluginRegistry& registry);

}  // namespace portico::barcode
