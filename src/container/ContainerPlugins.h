#pragma once

#include <filesystem>
#include <optional>

#include "base/Value.h"
#include "container/PTPlugin.h"

namespace portico::container {

class SplashScreen;

// The container's own page plug-ins. Each is a PTPlugin made with its PluginContext; main thread
// only, like every plug-in.

// Settings constants and persistent page properties (class "Properties"): the constants are the
// top-level entries of the bundle's "Portico.plist"; the properties are name/value pairs kept in
// "local.properties", a property-list dictionary in the application's Documents folder, which is
// only ever replaced whole (a temporary file renamed over it), so it is never partly written;
// the temporary files of writes a crash cut short are removed when the plug-in is made.
// Options: "name" (the key) and "value".
class Properties : public PTPlugin {
 public:
  explicit Properties(const PluginContext& context);

  // Answers success 1 with "Portico.plist"[name] (null when absent); error 0 when the options are
  // empty or the file is missing.
  void getConstantProperty(base::Array& arguments, base::Dictionary& options);
  // Answers success 1 with the stored value of `name`; error 0 when there is none; error 9 when
  // the options are empty or the file is missing or unreadable.
  void getProperty(base::Array& arguments, base::Dictionary& options);
  // Stores `value` under `name` and answers success 1. Error 6 when the file exists but cannot be
  // read, or the file cannot be written (the previous file stays as it was); error 9 without
  // "name" or "value". Empty options: no answer.
  void setProperty(base::Array& arguments, base::Dictionary& options);

  // The file the properties are kept in; none without a sandbox.
  std::optional<std::filesystem::path> propertiesPath() const;
};

// The page's log output (class "PTDebugConsole").
class PTDebugConsole : public PTPlugin {
 public:
  explicit PTDebugConsole(const PluginContext& context);

  // Logs "[<logLevel>] <arguments[1]>" (level "INFO" when the option is absent) while the
  // container's logging is on. No answer.
  void log(base::Array& arguments, base::Dictionary& options);
};

// Shows and hides the container's splash screen (class "PTSplashScreen").
class PTSplashScreen : public PTPlugin {
 public:
  explicit PTSplashScreen(const PluginContext& context);

  // Shows the splash image and its spinner. No answer.
  void show(base::Array& arguments, base::Dictionary& options);
  // Hides them. When a start-up advertisement was requested but its page never came up (its web
  // view is still hidden while the splash is visible), first tells the main page
  // {"ADOBJ_ID": <request id or "">, "id": "APP_BOOTAD_ERROR"} through the advertisement page's
  // delegate and ends the advertisement for this launch. A failure there is logged as
  // "hide exception:<reason>"; the splash is hidden anyway. No answer.
  void hide(base::Array& arguments, base::Dictionary& options);

 private:
  // The splash screen of the container that made this plug-in; null outside a container.
  std::shared_ptr<SplashScreen> splashScreen() const;
  void show_(bool visible);
};

}  // namespace portico::container
