#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
class NavigationController;
struct CarrierInfo;
}  // namespace portico::platform

namespace portico::container {
class KWebViewController;
}

namespace portico::plugins {

// Small native services for the pages (service class "CommonFunctions"): the in-app browser,
// opening web addresses and other applications, testing whether an application is installed,
// operator and network-code queries, dialling, version, model and screen information, closing the
// keyboard, coordinate conversion, a beep, the length of a sound file, switching text selection in
// the calling document (a frame's, not the page around it) and moving the web view's storage
// folders. URLs go through the platform's application routing: web
// addresses to the desktop opener, other schemes only to installed peer applications. Numbers are
// read and written independently of the locale. A browser belongs to the document that opened it
// and closes with it, as its Exit would (a frame's browser with the frame; the page's stays when
// one of its frames ends). Main thread only.
class CommonFunctions : public container::PTPlugin {
 public:
  // The operator name of a mobile network code ("unknow" for codes it does not know).
  static std::string carrierNameForNetworkCode(std::string_view code);
  // The model name of a machine identifier ("iPhone3,2" → "Verizon iPhone 4"); empty when unknown.
  static std::string parseDeviceType(std::string_view machine);
  // True when `number` is one integer (optional sign, decimal digits, any magnitude) with
  // nothing but white space around it.
  static bool isDialableNumber(std::string_view number);

  explicit CommonFunctions(const container::PluginContext& context);

  void openBrowser(base::Array& arguments, base::Dictionary& options);
  void closeApp(base::Array& arguments, base::Dictionary& options);
  void openHttpUrl(base::Array& arguments, base::Dictionary& options);
  void isAppInstalled(base::Array& arguments, base::Dictionary& options);
  void openInstalledApp(base::Array& arguments, base::Dictionary& options);
  void isCarrovia(base::Array& arguments, base::Dictionary& options);
  void getCarrierName(base::Array& arguments, base::Dictionary& options);
  void dial(base::Array& arguments, base::Dictionary& options);
  void getIMSI(base::Array& arguments, base::Dictionary& options);
  void getAppVersion(base::Array& arguments, base::Dictionary& options);
  void getDeviceType(base::Array& arguments, base::Dictionary& options);
  // Adds options "name" and "phonenumber" as a contact unless the number is stored: "OK",
  // "Existed", or error 9 when the address book refuses.
  void insertSingleContact(base::Array& arguments, base::Dictionary& options);
  // 0 added, 1 adding failed, 2 the number exists.
  int insertByCallKABHelperWithFirstName(std::string_view name, std::string_view number);
  void exitKeyboard(base::Array& arguments, base::Dictionary& options);
  void convertLocation(base::Array& arguments, base::Dictionary& options);
  void beep(base::Array& arguments, base::Dictionary& options);
  void getDeviceID(base::Array& arguments, base::Dictionary& options);
  // Answers the length in seconds ("%.3f") of the sound file options "audiofile", read off the
  // main thread; "0.000" for a file that is missing, no sound, larger than kAudioFileLimit, or
  // not a regular file inside the bundle's web folder, Documents or tmp (reached without links).
  void getAudioFileDuration(base::Array& arguments, base::Dictionary& options);
  static constexpr uint64_t kAudioFileLimit = uint64_t{64} << 20;
  void toggleSelectFunction(base::Array& arguments, base::Dictionary& options);
  void getScreenResolution(base::Array& arguments, base::Dictionary& options);
  void modifyDatabasePath(base::Array& arguments, base::Dictionary& options);

  // Answers success 1 "closed" to `callbackId` (the browser calls it when it closes).
  void returnWebBrowserCloseCallBack(const std::string& callbackId);

  // The callback id of the current call.
  const std::string& callbackId() const { return callbackId_; }
  // The navigation controller of the last browser opened, while it is open; null once it has
  // closed (the plug-in does not keep a closed browser, whose page would run on unseen).
  std::shared_ptr<platform::NavigationController> nvgController() const;

 private:
  void answer(bool success, int status, base::Value message);
  void answerTo(const std::string& callbackId, bool success, int status, base::Value message);
  // Runs `use` with the SIM's carrier (the device profile's, else the modem's) once the modem
  // has been looked up; never after the plug-in is gone.
  void withCarrier(std::function<void(const std::optional<platform::CarrierInfo>&)> use);
  // Opens `url` through the application routing; false when nothing could open it.
  bool openURL(std::string_view url);

  std::string callbackId_;
  std::weak_ptr<container::KWebViewController> browser_;
  // The browsers opened and not seen closed yet, each tied to the document that opened it.
  struct OpenBrowser {
    std::weak_ptr<container::KWebViewController> browser;
    container::DocumentTie tie;
  };
  std::vector<OpenBrowser> browsers_;
  // The worker that reads sound files for their length, and the folders they may lie in (the
  // bundle's web folder, Documents, tmp); made by the first request.
  std::unique_ptr<platform::OperationQueue> soundReaders_;
  std::array<std::string, 3> soundRoots_;
  // Expires with the plug-in: a browser closing later calls nothing.
  platform::WeakFactory<CommonFunctions> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::plugins
