/*
 * Answers page requests about the device, its carrier, contacts, sounds, browser windows and
 * WebKit's storage settings. The constructor ties action names to methods; an action that replies
 * stores the caller's id in callbackId_, and an immediate reply goes out through answer(). Replies
 * that can come later (carrier lookups, sound lengths, a browser closing) carry their own copy of
 * the id, because another action may have overwritten callbackId_ by then. They also check through
 * alive_ that the plug-in still exists. Where a platform service is tested for null, its absence
 * leads to a fallback answer or an error.
 */
#include "plugins/utility/CommonFunctions.h"

#include <algorithm>
#include <cstdio>

#include "base/Text.h"
#include "container/ContainerLog.h"
#include "container/ContainerResources.h"
#include "container/KWebViewController.h"
#include "container/PluginResult.h"
#include "container/ZarnUIDevice.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/SystemSound.h"
#include "platform/device/Telephony.h"
#include "platform/ipc/AppRouter.h"
#include "platform/media/AudioPlayer.h"
#include "platform/net/URL.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/webview/WebView.h"
#include "plugins/common/ConfinedFile.h"
#include "plugins/common/PTAudioFile.h"
#include "plugins/common/SandboxPaths.h"
#include "plugins/common/ScriptNumbers.h"
#include "plugins/utility/CoordinateConverter.h"
#include "plugins/utility/KABHelper.h"
#include "plugins/utility/UtilityValues.h"

namespace portico::plugins {
namespace {

using container::CommandStatus;
using container::PluginResult;

constexpr uint32_t kBeepSound = 1106;

// One row of the model table: the exact machine identifier and the text the page gets for it.
struct ModelName {
  const char* machine;
  const char* name;
};
// Identifiers are unique, so row order does not matter, but names repeat: "iPhone5,1", "iPhone5,2"
// and "iPhone5,3" all give "iPhone 5".
constexpr ModelName kModels[] = {
    {"iPhone1,1", "iPhone 1G"},   {"iPhone1,2", "iPhone 3G"},        {"iPhone2,1", "iPhone 3GS"},
    {"iPhone3,1", "iPhone 4"},    {"iPhone3,2", "Verizon iPhone 4"}, {"iPhone3,3", "iPhone 4"},
    {"iPhone4,1", "iPhone 4S"},   {"iPhone5,1", "iPhone 5"},         {"iPhone5,2", "iPhone 5"},
    {"iPhone5,3", "iPhone 5"},    {"iPod1,1", "iPod Touch 1G"},      {"iPod2,1", "iPod Touch 2G"},
    {"iPod3,1", "iPod Touch 3G"}, {"iPod4,1", "iPod Touch 4G"},      {"iPad1,1", "iPad"},
    {"iPad2,1", "iPad 2 (WiFi)"}, {"iPad2,2", "iPad 2 (GSM)"},       {"iPad2,3", "iPad 2 (CDMA)"},
    {"i386", "Simulator"},
};

}  // namespace

// Compares the whole two-character text, so the leading zero counts: "01" gives "brasselo", while
// "1" and the empty text give "unknow". The codes for "carrovia" are repeated in isCarrovia();
// change both together.
std::string CommonFunctions::carrierNameForNetworkCode(std::string_view code) {
  if (code == "00" || code == "02" || code == "07") return "quennet";
  if (code == "01" || code == "06") return "brasselo";
  if (code == "03" || code == "05") return "carrovia";
  if (code == "20") return "tavrine";
  return "unknow";
}

// Needs an exact match, with no fallback to a model family: "iPhone5,3" is found, "iPhone6,1" is
// not. The empty result means unknown, which getDeviceType() turns into its error answer.
std::string CommonFunctions::parseDeviceType(std::string_view machine) {
  for (const ModelName& model : kModels) {
    if (machine == model.machine) return model.name;
  }
  return {};
}

// Accepts one optional sign followed by at least one ASCII digit, after trimming: "+123" and " 123
// " pass; "", "+", "+-1" and "12 3" fail.
bool CommonFunctions::isDialableNumber(std::string_view number) {
  std::string_view digits = base::text::trim(number);
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

CommonFunctions::CommonFunctions(const container::PluginContext& context) : PTPlugin(context) {
  // The texts are the names the actions are registered under. Helpers such as openURL() and
  // insertByCallKABHelperWithFirstName() are left out, so they are reached only through the
  // actions that call them.
  registerAction("openBrowser", &CommonFunctions::openBrowser);
  registerAction("closeApp", &CommonFunctions::closeApp);
  registerAction("openHttpUrl", &CommonFunctions::openHttpUrl);
  registerAction("isAppInstalled", &CommonFunctions::isAppInstalled);
  registerAction("openInstalledApp", &CommonFunctions::openInstalledApp);
  registerAction("isCarrovia", &CommonFunctions::isCarrovia);
  registerAction("getCarrierName", &CommonFunctions::getCarrierName);
  registerAction("dial", &CommonFunctions::dial);
  registerAction("getIMSI", &CommonFunctions::getIMSI);
  registerAction("getAppVersion", &CommonFunctions::getAppVersion);
  registerAction("getDeviceType", &CommonFunctions::getDeviceType);
  registerAction("insertSingleContact", &CommonFunctions::insertSingleContact);
  registerAction("exitKeyboard", &CommonFunctions::exitKeyboard);
  registerAction("convertLocation", &CommonFunctions::convertLocation);
  registerAction("beep", &CommonFunctions::beep);
  registerAction("getDeviceID", &CommonFunctions::getDeviceID);
  registerAction("getAudioFileDuration", &CommonFunctions::getAudioFileDuration);
  registerAction("toggleSelectFunction", &CommonFunctions::toggleSelectFunction);
  registerAction("getScreenResolution", &CommonFunctions::getScreenResolution);
  registerAction("modifyDatabasePath", &CommonFunctions::modifyDatabasePath);
}

// Replies to whichever call last set callbackId_, so it suits only code running inside the action
// itself. Anything that may run later has to use answerTo() with an id it copied beforehand.
void CommonFunctions::answer(bool successCallback, int status, base::Value message) {
  answerTo(callbackId_, successCallback, status, std::move(message));
}

// A missing router counts as a failed opening, so callers need only test the result.
bool CommonFunctions::openURL(std::string_view url) {
  const std::shared_ptr<platform::AppRouter>& router = context().platform.appRouter;
  return router && router->openURL(url);
}

// One callback id serves two messages: "started" at once, and "closed" when the browser reports
// its end through returnWebBrowserCloseCallBack(). The browser is held only weakly here, both as
// the latest one in browser_ and in the list browsers_, so this plug-in does not keep a closed one
// in memory.
void CommonFunctions::openBrowser(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = callbackIdOf(arguments);
  callbackId_ = callbackId;
  const base::Value* url = options.find("url");
  std::optional<std::string_view> title = stringOption(options, "title");
  // Only the text "true" asks for the close answer; a boolean or anything else does not.
  std::optional<std::string_view> closeFlag = stringOption(options, "needCloseCallback");
  const bool needCloseCallback = closeFlag && *closeFlag == "true";
  std::shared_ptr<container::KWebViewController> browser = container::KWebViewController::present(
      appViewController(), url != nullptr && !url->isNull() ? descriptionOf(url) : std::string(), 1,
      context().platform);
  if (browser) {
    browser_ = browser;
    if (title) browser->setTitle(std::string(*title));
    std::weak_ptr<CommonFunctions> alive = alive_.weak();
    // The browser may outlive this plug-in, so the handler tests `alive` before it uses `this`.
    // The id comes back as the handler's argument, since callbackId_ may belong to another call by
    // then.
    browser->initWithCallbackId(callbackId, [this, alive](const std::string& id) {
      if (!alive.expired()) returnWebBrowserCloseCallBack(id);
    });
    browser->setNeedCloseCallback(needCloseCallback);
    // Entries of closed or destroyed browsers go before a new one is added, and their document
    // ties go with them. Without this the list would grow with each opened browser.
    std::erase_if(browsers_, [](const OpenBrowser& open) {
      std::shared_ptr<container::KWebViewController> shown = open.browser.lock();
      return !shown || !shown->isOpen();
    });
    std::weak_ptr<container::KWebViewController> weak = browser;
    // Closes the browser when the document that asked for it ends. The tie holds a weak reference,
    // so it does not prolong the browser's life, and the isOpen() test leaves one that has already
    // closed alone.
    container::DocumentTie tie = tieToCaller([weak] {
      std::shared_ptr<container::KWebViewController> shown = weak.lock();
      if (shown && shown->isOpen()) shown->cancel();
    });
    browsers_.push_back({std::move(weak), std::move(tie)});
  }
  PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK, base::Value("started"));
  // Keeps the page's callback registered after "started"; otherwise the later "closed" under the
  // same id would have nobody to receive it.
  result.setKeepCallbackAsBool(true);
  success(result, callbackId);
}

// Follows the most recently opened browser only, and is null once that one has been destroyed.
std::shared_ptr<platform::NavigationController> CommonFunctions::nvgController() const {
  std::shared_ptr<container::KWebViewController> browser = browser_.lock();
  return browser ? browser->nvgController() : nullptr;
}

void CommonFunctions::returnWebBrowserCloseCallBack(const std::string& callbackId) {
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value("closed")), callbackId);
}

void CommonFunctions::closeApp(base::Array&, base::Dictionary&) {
  container::containerLog("closeApp called");
}

// Replies only on failure: a page whose address was opened hears nothing. A missing or null "url"
// and a refused opening give the same error.
void CommonFunctions::openHttpUrl(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  const base::Value* url = options.find("url");
  if (url == nullptr || url->isNull()) {
    answer(false, 9, base::Value(std::string(container::statusText(CommandStatus::Error))));
    return;
  }
  // The address is percent-escaped here, whereas openInstalledApp() hands its text on unchanged.
  if (!openURL(base::text::percentEscape(descriptionOf(url)))) {
    answer(false, 9, base::Value(std::string(container::statusText(CommandStatus::Error))));
  }
}

void CommonFunctions::isAppInstalled(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  // The installed applications stand for the "User" list; no "System" applications exist here.
  std::optional<std::string_view> appId = stringOption(options, "appid");
  const std::shared_ptr<platform::AppRouter>& router = context().platform.appRouter;
  // A missing "appid" or router reads as not installed. "NO" still goes through the success
  // callback, so the page has to look at the text.
  bool installed = appId && router && router->installedApp(*appId);
  answer(true, 1, installed ? "YES" : "NO");
}

void CommonFunctions::openInstalledApp(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  const base::Value* url = options.find("url");
  std::string text = url != nullptr && !url->isNull() ? descriptionOf(url) : std::string();
  // An empty text is refused before the router is asked. As in openHttpUrl(), a successful opening
  // sends no reply.
  if (text.empty() || !openURL(text)) answer(false, 9, "URL error");
}

// Runs `use` with the carrier, or with nothing when there is none. Without a telephony service
// that happens inside this call; otherwise it happens when whenReady() reports, which may be after
// the action has returned. `use` must therefore hold copies, not references to the action's
// arguments or locals.
void CommonFunctions::withCarrier(
    std::function<void(const std::optional<platform::CarrierInfo>&)> use) {
  const std::shared_ptr<platform::Telephony>& telephony = context().platform.telephony;
  // The carrier is read when this runs, not when it is made, so the lookup sees the modem's state
  // after it became ready.
  auto read = [this, use = std::move(use)] {
    use(platform::carrierFor(context().platform.deviceProfile.get(),
                             context().platform.telephony.get()));
  };
  if (!telephony) {
    read();
    return;
  }
  // The modem is looked up when first asked for; the answer waits for that, never the page.
  std::weak_ptr<CommonFunctions> alive = alive_.weak();
  telephony->whenReady([alive, read = std::move(read)] {
    // `read` captures a plain `this`, so this test has to come before the call: the plug-in may
    // have been destroyed during the wait.
    if (!alive.expired()) read();
  });
}

// Status and callback are chosen separately and need not agree: getIMSI() sends status 1 through
// the error callback when it has no code. The status must be a CommandStatus value, as it is cast
// unchecked.
void CommonFunctions::answerTo(const std::string& callbackId, bool successCallback, int status,
                               base::Value message) {
  PluginResult result =
      PluginResult::resultWithStatus(static_cast<CommandStatus>(status), std::move(message));
  if (successCallback) {
    success(result, callbackId);
  } else {
    error(result, callbackId);
  }
}

void CommonFunctions::isCarrovia(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  // The id is copied into the callback because another action may replace callbackId_ before the
  // carrier is known.
  withCarrier([this, id = callbackId_](const std::optional<platform::CarrierInfo>& carrier) {
    if (!carrier) {
      answerTo(id, true, 1, "unknow");
      return;
    }
    // A carrier without a network code becomes the empty text and so answers "false"; "unknow" is
    // kept for having no carrier at all.
    const std::string code = carrier->mobileNetworkCode.value_or("");
    answerTo(id, true, 1, code == "03" || code == "05" ? "true" : "false");
  });
}

void CommonFunctions::getCarrierName(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  withCarrier([this, id = callbackId_](const std::optional<platform::CarrierInfo>& carrier) {
    // Without carrier information the page is told "unknow", as isCarrovia does.
    answerTo(id, true, 1,
             carrierNameForNetworkCode(carrier ? carrier->mobileNetworkCode.value_or("") : ""));
  });
}

void CommonFunctions::dial(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  const base::Value* number = options.find("number");
  std::string text = number != nullptr && !number->isNull() ? descriptionOf(number) : "";
  // The text is joined to the address below without escaping, so it is checked first: "12a" ends
  // here with "number error" and nothing is opened.
  if (!isDialableNumber(text)) {
    answer(false, 9, "number error");
    return;
  }
  if (!openURL("telprompt://" + text)) {
    answer(false, 9, base::Value(std::string(container::statusText(CommandStatus::Error))));
    return;
  }
  answer(true, 1, base::Value(std::string(container::statusText(CommandStatus::OK))));
}

// What the page receives is the carrier's mobile network code, such as "03". With no carrier, or a
// carrier without a code, it gets "Null" through the error callback.
void CommonFunctions::getIMSI(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  withCarrier([this, id = callbackId_](const std::optional<platform::CarrierInfo>& carrier) {
    if (!carrier || !carrier->mobileNetworkCode) {
      answerTo(id, false, 1, "Null");
      return;
    }
    answerTo(id, true, 1, *carrier->mobileNetworkCode);
  });
}

void CommonFunctions::getAppVersion(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  const std::shared_ptr<platform::Bundle>& bundle = context().platform.bundle;
  std::string version = bundle ? bundle->shortVersion() : std::string();
  // A missing bundle and an empty version are treated alike.
  if (version.empty()) {
    answer(false, 1, "Null");
    return;
  }
  answer(true, 1, version);
}

void CommonFunctions::getDeviceType(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  const std::shared_ptr<platform::DeviceProfile>& device = context().platform.deviceProfile;
  // A missing device profile and a machine that is not in kModels both end as the empty text,
  // hence the same "unKnown" error.
  std::string model = device ? parseDeviceType(device->machine()) : std::string();
  if (model.empty()) {
    answer(false, 1, "unKnown");
    return;
  }
  answer(true, 1, model);
}

// Looks the number up before writing, so a number already present is not added again, even under a
// different name. Returns 2 when it was found, 1 when adding it failed and 0 otherwise;
// insertSingleContact() depends on these codes.
int CommonFunctions::insertByCallKABHelperWithFirstName(std::string_view name,
                                                        std::string_view number) {
  platform::Sandbox& sandbox = context().sandbox();
  const platform::DeviceProfile* profile = context().platform.deviceProfile.get();
  int exists = KABHelper::existPhone(sandbox, profile, number);
  if (exists == KABHelper::kNotFound) {
    return KABHelper::addContactName(sandbox, profile, name, number) ? 0 : 1;
  }
  return exists == KABHelper::kFound ? 2 : 0;
}

void CommonFunctions::insertSingleContact(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  base::Value name = options.get("name");
  base::Value number = options.get("phonenumber");
  // A missing or non-text option becomes the empty text. The views passed point into `name` and
  // `number`, which is why both are kept as locals for the length of the call.
  int code = insertByCallKABHelperWithFirstName(name.asString() ? *name.asString() : "",
                                                number.asString() ? *number.asString() : "");
  // Only 1 is an error; an existing contact is a success with the text "Existed".
  if (code == 1) {
    answer(false, 9, "Error");
  } else {
    answer(true, 1, code == 2 ? "Existed" : "OK");
  }
}

void CommonFunctions::exitKeyboard(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  const std::shared_ptr<platform::Application>& application = context().platform.application;
  if (application) {
    if (std::shared_ptr<platform::Window> window = application->keyWindow()) window->endEditing();
  }
  // Sent even when there was no application or key window, so it does not prove that a keyboard
  // was closed.
  answer(true, 1, "success");
}

void CommonFunctions::convertLocation(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  // Going through text lets the page send a coordinate either as a number or as a numeric text;
  // both end as the same double.
  const double longitude = base::Value(descriptionOf(options.find("longitude"))).doubleValue();
  const double latitude = base::Value(descriptionOf(options.find("latitude"))).doubleValue();
  CoordinateConverter converter;
  std::optional<XYPoint> point = converter.getEncryXYPoint_setX(longitude, latitude);
  base::DictionaryRef reply = base::Dictionary::make();
  // When the converter gives no point, both coordinates are reported as zero through the success
  // callback, so the page sees no error.
  reply->set("longitude", scriptFixed(point ? point->x() : 0.0, 6));
  reply->set("latitude", scriptFixed(point ? point->y() : 0.0, 6));
  answer(true, 1, base::Value(reply));
}

void CommonFunctions::beep(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  if (context().platform.systemSound) context().platform.systemSound->play(kBeepSound);
  answer(true, 1, base::Value(std::string(container::statusText(CommandStatus::OK))));
}

void CommonFunctions::getDeviceID(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  answer(true, 1, "null");
}

// Works in three steps: the main thread settles the path and the allowed folders, the worker opens
// and measures the file, and a task posted back to the main loop replies.
void CommonFunctions::getAudioFileDuration(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  PTAudioFile audioFile;
  audioFile.setResourcePath(descriptionOf(options.find("audiofile")));
  audioFile.setResourceURL(
      platform::net::URL::fileURLWithPath(audioFile.resourcePath()).absoluteString());
  if (!soundReaders_) {
    // One file at a time: a page asking for many lengths waits for them in turn.
    soundReaders_ = std::make_unique<platform::OperationQueue>("CommonFunctions sound lengths");
    soundReaders_->setMaxConcurrentOperationCount(1);
    const container::PluginContext& c = context();
    // Worked out once, on the main thread, and kept for later calls. The worker gets copies, so it
    // never touches the plug-in or its context.
    soundRoots_ = {
        normalisedRoot(c.bundle().bundlePath() / container::ContainerResources::wwwFolderName()),
        normalisedRoot(c.sandbox().documentsDirectory()),
        normalisedRoot(c.sandbox().temporaryDirectory())};
  }
  // The file is opened confined to the application's sound folders, without following links,
  // and read on the worker, so a FIFO, a device or a slow disk never holds the main loop. A file
  // that is refused, missing or no sound has no player and answers the length 0, so a page
  // cannot tell a refused file from a missing one.
  platform::RunLoop* loop = &context().mainRunLoop();
  // Binding through alive_ drops the reply if the plug-in is gone by then. The id is copied
  // because further calls may queue up and change callbackId_ while this file waits.
  auto answer = alive_.bind([callbackId = callbackId_](CommonFunctions& self, double duration) {
    self.answerTo(callbackId, true, 1, scriptFixed(duration, 3));
  });
  soundReaders_->addOperationWithBlock(
      [path = audioFile.resourcePath(), roots = soundRoots_, loop, answer] {
        // Each failure below leaves this 0 in place, so a single reply at the end covers all
        // outcomes.
        double duration = 0;
        // `file` has to live until the duration has been read: the player opens it through the
        // name of its descriptor, which works only while that descriptor is open.
        ConfinedFile file =
            openConfined(path, {roots[0], roots[1], roots[2]}, ConfinedAccess::kReadFile);
        // The size is tested before a player is made, so a file over the limit is never decoded
        // and reports 0.
        if (file.ok() && file.size <= kAudioFileLimit) {
          // The sound reader reaches the open file itself through its descriptor's name.
          base::Result<std::unique_ptr<platform::AudioPlayer>> player =
              platform::AudioPlayer::create(descriptorPath(file.fd.get()));
          if (player.ok()) duration = (*player)->duration();
        }
        // Posted back because the reply uses the plug-in, which belongs to the main thread.
        loop->post([answer, duration]() mutable { answer(duration); });
      });
}

void CommonFunctions::toggleSelectFunction(base::Array&, base::Dictionary& options) {
  std::optional<std::string_view> flag = stringOption(options, "openflag");
  // Anything but the text "true", a missing flag included, turns selection off. Only one of these
  // two fixed words enters the script, never the page's own text. No reply is sent.
  const char* style = flag && *flag == "true" ? "auto" : "none";
  // The selection of the calling document changes (a frame's, not the page around it).
  writeJavascriptFor(caller(),
                     std::string("document.body.style.webkitUserSelect='") + style + "';");
}

void CommonFunctions::getScreenResolution(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  const std::shared_ptr<platform::DeviceProfile>& device = context().platform.deviceProfile;
  // Without a device profile the code is 1, so the page gets "320480".
  const int64_t code = device ? container::ZarnUIDevice::currentResolution(*device) : 1;
  switch (code) {
    case 1:
      // Width and height are joined without a separator: 320 by 480 becomes "320480", and 640 by
      // 1136 below becomes "6401136".
      answer(true, 1, "320480");
      return;
    case 2:
      answer(true, 1, "640960");
      return;
    case 3:
      answer(true, 1, "6401136");
      return;
    default:
      // A code outside 1 to 3 goes to the error callback with status 0 rather than a guessed size.
      answer(false, 0, base::Value(std::string(container::statusText(CommandStatus::NoResult))));
  }
}

// Points WebKit's two database path settings at the caches directory. Repeating it is harmless:
// once both hold the target, or have no value, nothing is written and the answer is "OK" instead
// of "modify successed".
void CommonFunctions::modifyDatabasePath(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  const std::shared_ptr<platform::UserDefaults>& defaults = context().platform.userDefaults;
  const std::shared_ptr<platform::Sandbox>& sandbox = context().platform.sandbox;
  bool changed = false;
  if (defaults && sandbox) {
    const std::string target = sandbox->cachesDirectory().string();
    for (const char* key : {platform::kWebKitLocalStorageDatabasePathPreferenceKey,
                            platform::kWebDatabaseDirectoryKey}) {
      base::Value value = defaults->objectForKey(key);
      if (value.isNull()) continue;  // keys without a value are never created
      std::optional<std::string_view> current = value.asString();
      // Only a text equal to the target is skipped; a value of another type is replaced as well.
      if (current && *current == target) continue;
      defaults->setObject(key, base::Value(target));
      changed = true;
    }
  }
  // Storage is synchronised once after the loop, however many of the two keys changed, and not at
  // all when neither did.
  if (changed) {
    // A failed write keeps the values for this run; the next change writes them again.
    (void)defaults->synchronize();
    answer(true, 1, "modify successed");
  } else {
    answer(true, 1, base::Value(std::string(container::statusText(CommandStatus::OK))));
  }
}

}  // namespace portico::plugins
