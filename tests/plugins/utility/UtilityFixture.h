#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/PageCallbackId.h"
#include "platform/webview/fake/FakeWebView.h"
#include "plugins/utility/UtilityPlugins.h"
#include "tests/container/BridgeFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins::testing {

using container::testing::Answer;
using container::testing::isAnswer;

// Runs a container with the utility plug-ins (see BridgeFixture). Main (test) thread only.
class UtilityFixture : public container::testing::BridgeFixture {
 protected:
  // The settings file: the utility services mapped, plus `extra` top-level entries.
  void launch(std::initializer_list<std::pair<std::string_view, base::Value>> extra = {}) {
    launchWith(base::makeDictionary({{"com.portico.des", "DESManager"},
                                     {"com.portico.commonfunctions", "CommonFunctions"},
                                     {"com.portico.storage", "ZarnStorageManager"},
                                     {"com.portico.network", "KNetworkManager"},
                                     {"com.portico.httptransfer", "HttpTransferManager"},
                                     {"com.portico.message", "MessageManager"},
                                     {"com.portico.shake", "ShakeDetect"}}),
               registerUtilityPlugins, extra);
  }

  // A frame inside the page shown now (https://frame.test/): its document's id.
  uint64_t commitFrame() {
    return webView->commitFrameDocument(webView->pageDocument(), "https://frame.test/",
                                        "https://frame.test");
  }
  // The page shown now is left for another, whose document commits.
  void leavePage() {
    webView->navigate(bundlePage("other.html"), platform::NavigationType::LinkClicked);
    webView->finishLoad();
  }
  // Calls `action` of `plugin` as the document `document` does, with its callback id `id`.
  static void callAs(container::PTPlugin& plugin, std::string_view action, uint64_t document,
                     std::string_view id, base::DictionaryRef options = base::Dictionary::make()) {
    base::ArrayRef arguments =
        base::Array::make({base::Value(container::bindCallbackId(document, id))});
    container::PTPlugin::CallerScope scope(plugin, portico::testing::callerOf(plugin, document));
    (*plugin.action(action))(*arguments, *options);
  }
};

}  // namespace portico::plugins::testing
