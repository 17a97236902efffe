// Checks that the page-side bridge script defines every name the native side calls or assigns, and
// the texts both sides share.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "container/CommandBridge.h"
#include "platform/webview/WebView.h"

namespace portico::container {
namespace {

std::filesystem::path sourceDir() {
  const char* dir = std::getenv("PORTICO_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names the container and the device plug-ins call or assign in the page.
const char* const kPageNames[] = {
    "Portico.getAndClearQueuedCommands",
    "Portico.readQueuedCommands",
    "Portico.queuedCommandsTaken",
    "Portico.commandQueueFlushing",
    "Portico.callbackSuccess",
    "Portico.callbackError",
    "Portico.fireDocumentEvent",
    "Portico.sessionKey",
    "Portico.Media.onStatus",
    "DeviceInfo",
    "window.Settings",
    "invokeString",
    "handleOpenURL",
    "navigator.network.connection.type",
    "navigator.accelerometer._onAccelUpdate",
    "navigator.geolocation.setLocation",
    "navigator.geolocation.setError",
    "navigator.device.capture.setSupportedModes",
    "navigator.device.capture._castMediaFile",
    "navigator.contacts._findCallback",
    "navigator.contacts._contactCallback",
    "navigator.contacts._errCallback",
    "window.localFileSystem._castFS",
    "window.localFileSystem._castEntry",
    "window.localFileSystem._castEntries",
    "window.localFileSystem._castDate",
    "window.localFileSystem._castError",
    "navigator.fileTransfer._castUploadResult",
    "navigator.fileTransfer._castTransferError",
};

TEST(PorticoJsTest, DefinesEveryNameTheNativeSideUses) {
  std::string script = readFile(sourceDir() / "bundle/www/portico.js");
  ASSERT_FALSE(script.empty());

  std::set<std::string> names(std::begin(kPageNames), std::end(kPageNames));
  // Every "Portico.<name>" written anywhere in the native sources counts too, so a new script
  // the native side starts to emit cannot miss its page-side definition.
  const std::regex used(R"(Portico\.([A-Za-z_][A-Za-z0-9_]*)(\.[A-Za-z_][A-Za-z0-9_]*)*)");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceDir() / "src")) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    std::string text = readFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), used), end; it != end; ++it) {
      std::string name = it->str();
      if (name.starts_with("Portico.plist")) continue;  // the settings file, not a page name
      names.insert(name);
    }
  }
  ASSERT_TRUE(names.count("Portico.getAndClearQueuedCommands"));
  // The function the web view hands a list of scripts to.
  names.insert(std::string("window.") + platform::kScriptListRunner);

  for (const std::string& name : names) {
    EXPECT_NE(script.find(name + " = "), std::string::npos)
        << "bundle/www/portico.js does not define " << name;
  }
}

TEST(PorticoJsTest, DemoPageLoadsTheBridgeScript) {
  std::string page = readFile(sourceDir() / "bundle/www/index.html");
  EXPECT_NE(page.find("<script src=\"portico.js\"></script>"), std::string::npos);
}

// The container fails a refused document's calls with the very error the bridge script gives the
// calls of a frame without a bridge, so that a page handles both alike.
TEST(PorticoJsTest, TheContainerRefusesWithTheBridgeScriptsOwnError) {
  std::string script = readFile(sourceDir() / "bundle/www/portico.js");
  EXPECT_NE(script.find(std::string("message: '") + kNoBridgeMessage + "'"), std::string::npos);
}

}  // namespace
}  // namespace portico::container
