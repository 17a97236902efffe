#include "container/ContainerPlugins.h"

#include <string>
#include <system_error>

#include "base/Exception.h"
#include "base/Log.h"
#include "container/ContainerLog.h"
#include "container/PluginRegistry.h"
#include "container/PorticoSettings.h"
#include "container/ServicePlugins.h"
#include "container/SplashScreen.h"
#include "platform/storage/DamagedStore.h"
#include "platform/storage/DurableFolder.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/ImageView.h"
#include "platform/webview/WebView.h"

namespace portico::container {
namespace {

constexpr const char* kLocalPropertiesName = "local.properties";

std::string callbackIdOf(const base::Array& arguments) {
  if (arguments.empty()) return {};
  std::optional<std::string_view> id = arguments.at(0).asString();
  return id ? std::string(*id) : std::string();
}

// The text under `key` of `options`, or none.
std::optional<std::string_view> textOption(const base::Dictionary& options, std::string_view key) {
  const base::Value* value = options.find(key);
  return value ? value->asString() : std::nullopt;
}

std::optional<std::string_view> nameOption(const base::Dictionary& options) {
  return textOption(options, "name");
}

}  // namespace

void registerContainerPlugins(PluginRegistry& registry) {
  registry.registerClass<Properties>("Properties");
  registry.registerClass<PTDebugConsole>("PTDebugConsole");
  registry.registerClass<PTSplashScreen>("PTSplashScreen");
}

// ---- Properties.

Properties::Properties(const PluginContext& context) : PTPlugin(context) {
  registerAction("getConstantProperty", &Properties::getConstantProperty);
  registerAction("getProperty", &Properties::getProperty);
  registerAction("setProperty", &Properties::setProperty);
  // The file is written on the main thread only, whole within one call, so no write of it is
  // under way here: what writes cut short by a crash left beside it is garbage, which the page
  // would find in Documents.
  if (std::optional<std::filesystem::path> path = propertiesPath()) {
    (void)platform::removeInterruptedWrites(*path);
  }
}

std::optional<std::filesystem::path> Properties::propertiesPath() const {
  if (!context().platform.sandbox) return std::nullopt;
  return context().sandbox().documentsDirectory() / kLocalPropertiesName;
}

void Properties::getConstantProperty(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  base::DictionaryRef settings = PorticoSettings::forBundle(context().bundle())->dictionary();
  if (options.empty() || !settings) {
    error(PluginResult::resultWithStatus(CommandStatus::NoResult), callbackId);
    return;
  }
  std::optional<std::string_view> name = nameOption(options);
  base::Value value = name ? settings->get(*name) : base::Value();
  success(PluginResult::resultWithStatus(CommandStatus::OK, value), callbackId);
}

void Properties::getProperty(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  std::optional<std::filesystem::path> path = propertiesPath();
  base::DictionaryRef stored;
  if (!options.empty() && path) {
    base::Result<base::Value> read = platform::PropertyList::readFile(*path);
    if (read.ok()) stored = read->asDictionary();
  }
  if (!stored) {
    error(PluginResult::resultWithStatus(CommandStatus::Error), callbackId);
    return;
  }
  std::optional<std::string_view> name = nameOption(options);
  const base::Value* value = name ? stored->find(*name) : nullptr;
  if (value == nullptr) {
    error(PluginResult::resultWithStatus(CommandStatus::NoResult), callbackId);
    return;
  }
  success(PluginResult::resultWithStatus(CommandStatus::OK, *value), callbackId);
}

void Properties::setProperty(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  // Nothing to store is answered like a missing name: the page waits for every call it makes.
  if (options.empty()) {
    error(PluginResult::resultWithStatus(CommandStatus::Error), callbackId);
    return;
  }
  std::optional<std::filesystem::path> path = propertiesPath();
  if (!path) {
    error(PluginResult::resultWithStatus(CommandStatus::IOError), callbackId);
    return;
  }
  base::DictionaryRef stored;
  base::Result<base::Value> read =
      platform::PropertyList::readFile(*path, base::Mutability::Mutable);
  if (read.ok()) stored = read->asDictionary();
  if (stored) {
    platform::storeReadable(*path);
  } else if (!read.ok() && read.error().code() == platform::kFileReadNoSuchFileError) {
    stored = base::Dictionary::make();
  } else {
    // A file that cannot be read is answered as such and never written over. One that does not
    // parse is kept aside (logged), so the next call starts anew; one that cannot be read now
    // is left where it is (logged once).
    if (read.ok() || platform::isDamagedStoreError(read.error())) {
      (void)platform::setDamagedStoreAside(
          *path, read.ok() ? "it holds no dictionary" : read.error().localizedDescription());
    } else {
      platform::logUnreadableStore(*path, read.error().localizedDescription());
    }
    error(PluginResult::resultWithStatus(CommandStatus::IOError), callbackId);
    return;
  }
  // A property needs both a name and a value; without one nothing is stored.
  std::optional<std::string_view> name = nameOption(options);
  const base::Value* value = options.find("value");
  if (!name || value == nullptr) {
    error(PluginResult::resultWithStatus(CommandStatus::Error), callbackId);
    return;
  }
  stored->set(*name, *value);
  // A folder made here is on disk before the file acknowledged in it; a failure fails the write.
  (void)platform::makeFoldersDurably(path->parent_path(), 0777);
  base::Status written = platform::PropertyList::writeFile(*path, base::Value(stored),
                                                           platform::PropertyListFormat::XML);
  if (!written.ok()) {
    containerLog("Properties: " + std::string(kLocalPropertiesName) +
                 " was not written: " + written.error().localizedDescription());
    error(PluginResult::resultWithStatus(CommandStatus::IOError), callbackId);
    return;
  }
  success(PluginResult::resultWithStatus(CommandStatus::OK), callbackId);
}

// ---- PTDebugConsole.

PTDebugConsole::PTDebugConsole(const PluginContext& context) : PTPlugin(context) {
  registerAction("log", &PTDebugConsole::log);
}

void PTDebugConsole::log(base::Array& arguments, base::Dictionary& options) {
  std::string message;
  if (arguments.count() > 1) {
    const base::Value& value = arguments.at(1);
    std::optional<std::string_view> text = value.asString();
    message = text ? std::string(*text) : value.debugDescription();
  }
  std::optional<std::string_view> level = textOption(options, "logLevel");
  containerLog("[" + base::logField(level ? *level : "INFO") + "] " +
               base::logField(message, 8 * base::kLogFieldLimit));
}

// ---- PTSplashScreen.

PTSplashScreen::PTSplashScreen(const PluginContext& context) : PTPlugin(context) {
  registerAction("show", &PTSplashScreen::show);
  registerAction("hide", &PTSplashScreen::hide);
}

std::shared_ptr<SplashScreen> PTSplashScreen::splashScreen() const {
  std::shared_ptr<PluginHost> container = context().host.lock();
  return container ? container->splashScreen() : nullptr;
}

void PTSplashScreen::show_(bool visible) {
  std::shared_ptr<SplashScreen> splash = splashScreen();
  if (!splash || !splash->imageView()) return;
  splash->imageView()->setHidden(!visible);
  if (splash->activityView()) splash->activityView()->setHidden(!visible);
}

void PTSplashScreen::show(base::Array&, base::Dictionary&) { show_(true); }

void PTSplashScreen::hide(base::Array&, base::Dictionary&) {
  try {
    std::shared_ptr<SplashScreen> splash = splashScreen();
    if (splash && splash->webViewWithAd() && splash->webViewWithAd()->isHidden() &&
        splash->imageView() && !splash->imageView()->isHidden() && splash->isHasRequest()) {
      // The advertisement was asked for but never came up: the page hears of it and the
      // advertisement ends for this launch.
      base::Value adId("");
      if (base::DictionaryRef request = splash->zLoadStartRequestItem()) {
        if (const base::Value* id = request->find("id")) adId = *id;
      }
      base::DictionaryRef report =
          base::Dictionary::make({{"ADOBJ_ID", adId}, {"id", "APP_BOOTAD_ERROR"}});
      std::shared_ptr<platform::WebView> main = splash->mainWebView();
      if (splash->zLoadStartAdWebViewDelegate() && main) {
        splash->zLoadStartAdWebViewDelegate()->writeJsWithDictionary(report, *main);
      }
      splash->releaseAdWebView();
    }
  } catch (const base::Exception& e) {
    containerLog("hide exception:" + base::logField(e.reason()));
  } catch (const std::exception& e) {
    containerLog("hide exception:" + base::logField(e.what()));
  }
  show_(false);
}

}  // namespace portico::container
