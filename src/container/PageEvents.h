#pragma once

#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::container {

// What the container tells its page, apart from when it tells it: the lifecycle events, the
// "handleOpenURL" call, the push functions' calls, the device description and the page settings
// written after each load, the description text of device tokens, and the temporary folder
// emptied at termination. The objects that talk to the page decide when: AppLifecycle (the
// lifecycle events), PushEvents (remote notifications and pushed messages), PageLoadEvents (what
// a page gets when it has loaded) and PorticoDelegate (URLs the application was opened with).
// Pure functions except where said; thread-safe.
class PageEvents {
 public:
  // Every script the container sends on its own (not in answer to the page's calls) works
  // through the bridge script only where the page has it, and does nothing elsewhere: a page
  // without it (a server's page, a login page) must see no error of the container's. The events
  // (the lifecycle, the document events, the URLs and the pushed messages) are each one
  // expression whose value says whether the page took it: true once the page's function has been
  // called, false where the page has no such function (no bridge script, no handler of that
  // name), so that the event is kept for a page that has one (see PageEventQueue and
  // WebView::deliverToDocument).

  // The lifecycle scripts: "Portico.fireDocumentEvent('resume')" and "...('pause')".
  static constexpr const char* kResumeScript =
      "window.Portico && Portico.fireDocumentEvent ? "
      "(Portico.fireDocumentEvent('resume'), true) : false";
  static constexpr const char* kPauseScript =
      "window.Portico && Portico.fireDocumentEvent ? "
      "(Portico.fireDocumentEvent('pause'), true) : false";
  // "Portico.fireDocumentEvent('<type>')" for an event type of the container's own (a plain
  // name, written as it is).
  static std::string documentEventScript(std::string_view type);

  // The call of the page function "handleOpenURL" with the URL text `url` as one escaped string
  // (it comes from another application).
  static std::string handleOpenURLScript(std::string_view url);
  // A call of the page's push function `function` (a name, or a path of names, from the
  // settings) with `argument` (script text); with no function named, `argument` alone, which
  // every page takes (there is nothing to keep it for).
  static std::string pushScript(std::string_view function, std::string_view argument);
  // An object literal of the notification's entries, every value as a quoted text; keys and
  // values are escaped, and a key that is not a plain name is written as a quoted text.
  static std::string notificationLiteral(const base::DictionaryRef& notification);
  // "Portico.sessionKey = "<key>";" (the key is the container's own number).
  static std::string sessionKeyScript(std::string_view sessionKey);
  // "DeviceInfo = <json>;" and, when `pageSettings` can be written as JSON,
  // "\nwindow.Settings = <json>;" (a list the JSON writer cannot take is logged and left out, so
  // that DeviceInfo still reaches the page).
  static std::string pageLoadScript(const base::DictionaryRef& deviceInfo,
                                    const base::DictionaryRef& pageSettings);
  // The push token without its description's brackets and spaces.
  static std::string compactToken(std::string_view description);
  // `script` without carriage returns and line feeds.
  static std::string withoutLineBreaks(std::string_view script);

  // The description text of device-token bytes: "<" + hex in groups of four bytes, separated by
  // spaces, + ">".
  static std::string dataDescription(const base::Bytes& data);
  // The JSON text of `value`, or empty (logged) when it cannot be written.
  static std::string jsonText(const base::Value& value);
};

}  // namespace portico::container
