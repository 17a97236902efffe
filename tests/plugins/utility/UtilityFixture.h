#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/Value.h"
#include "plugins/utility/UtilityPlugins.h"
#include "tests/container/BridgeFixture.h"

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
};

}  // namespace portico::plugins::testing
